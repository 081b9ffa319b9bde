// Group figures of a string of shots on paper: where the group sits against the aim point and how
// big it is. Pure functions over positions in millimetres from the target centre; the history
// pages and the export call them on a stored session's shots.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace session {

struct PointMm {
  double x = 0.0, y = 0.0;
};

struct Group {
  std::size_t jumlah = 0;                 // shots with a position
  PointMm pusat;                          // mean position
  double sebaran_mm = 0.0;                // extreme spread: largest centre-to-centre distance
  double radius_rata_mm = 0.0;            // mean distance of the shots from the group centre
  std::optional<double> moa;              // extreme spread in minutes of angle, with a distance
  std::optional<double> moa_radius_rata;  // mean radius in minutes of angle, with a distance
};

// Minutes of angle that `size_mm` spans at `distance_m`.
double moa_of(double size_mm, double distance_m);

// None without a shot.
std::optional<Group> group_of(const std::vector<PointMm>& shots, std::optional<double> distance_m);

// {"jumlah", "pusat_mm": [x, y], "sebaran_mm", "radius_rata_mm", "moa", "moa_radius_rata"}, figures
// rounded to 0.1 mm and 0.01 MOA; with no shot `jumlah` 0 and every figure null.
nlohmann::ordered_json group_json(const std::optional<Group>& group);

}  // namespace session
