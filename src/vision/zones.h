// Popper zones: circles in camera pixels tied to a board channel, stored in zone.json (this module
// owns the file). `ZoneSet` is the detector's live list, shared by the frame worker (hit test,
// re-arm, drawing) and request threads (trial reset, a board's manual reset, the live state); it
// answers what changed so the caller can send the board commands without holding its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace vision {

struct Zone {
  std::int64_t cx = 0, cy = 0, r = 0;
  std::int64_t device_id = 1, channel = 1;
  std::string label;
  bool down = false;
  double down_at = 0.0;
};

// zone.json as stored, for the calibration status and the calibration page: a version-2 file
// gives its `zones` list untouched; a legacy single circle gives one entry on channel 1.
nlohmann::json read_zones(const std::filesystem::path& zone_file);

// The zone records from zone.json: version-2 entries coerced one by one (bad entries skipped),
// or the legacy single circle on channel 1. Every zone starts up.
std::vector<Zone> load_zones(const std::filesystem::path& zone_file);

// Replaces zone.json with the version-2 object holding `zones` in order (keys cx, cy, r,
// device_id, channel, label; indented by two, non-ASCII as \u escapes), through a temporary file
// and a rename: a failed or concurrent save never leaves half a list. The error text on failure.
std::optional<std::string> save_zones(const std::filesystem::path& zone_file, const std::vector<Zone>& zones);

// {label, device_id, channel, down} with "CH<n>" for an empty label.
nlohmann::ordered_json zone_state(const Zone& z);

class ZoneSet {
 public:
  // A new list, every zone up (a reload).
  void replace(std::vector<Zone> zones);
  // The first upright zone whose circle holds (x, y), border included, falls at `now`; that
  // zone as it was hit, or none when no upright zone holds the point.
  std::optional<Zone> fire_at(double x, double y, double now);
  // Zones down for strictly longer than `delay` stand up again; those zones.
  std::vector<Zone> rearm(double now, double delay);
  void raise_all();
  // Zones of one board (one channel of it, when given) stand up.
  void raise(std::int64_t device_id, std::optional<std::int64_t> channel);
  bool any_down() const;
  std::vector<Zone> snapshot() const;
  nlohmann::ordered_json states() const;

 private:
  mutable std::mutex m_;  // guards zones_; held for list work only
  std::vector<Zone> zones_;
};

// Circle, centre cross and "TEGAK"/"ROBOH" label per zone, red when down, light blue when up.
void draw_zones(cv::Mat& frame, const std::vector<Zone>& zones);

}  // namespace vision
