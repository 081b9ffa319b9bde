#include "session/group.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace session {

namespace {

// Dividing by the power of ten (not multiplying by 0.1) gives the double a reader expects.
double round_places(double x, double scale) { return std::round(x * scale) / scale; }

double distance(PointMm a, PointMm b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

double moa_of(double size_mm, double distance_m) {
  // The exact angle, not the "1 inch at 100 yards" rule of thumb: the figure is compared with
  // published groups, which use true minutes.
  const double radians = 2.0 * std::atan(size_mm / 2.0 / (distance_m * 1000.0));
  return radians * 180.0 / std::numbers::pi * 60.0;
}

std::optional<Group> group_of(const std::vector<PointMm>& shots, std::optional<double> distance_m) {
  if (shots.empty()) return std::nullopt;
  Group g;
  g.jumlah = shots.size();
  for (const auto& p : shots) {
    g.pusat.x += p.x;
    g.pusat.y += p.y;
  }
  g.pusat.x /= static_cast<double>(shots.size());
  g.pusat.y /= static_cast<double>(shots.size());
  // A session holds tens of shots: every pair is cheap enough.
  for (std::size_t i = 0; i < shots.size(); ++i) {
    for (std::size_t j = i + 1; j < shots.size(); ++j)
      g.sebaran_mm = std::max(g.sebaran_mm, distance(shots[i], shots[j]));
    g.radius_rata_mm += distance(shots[i], g.pusat);
  }
  g.radius_rata_mm /= static_cast<double>(shots.size());
  if (distance_m && *distance_m > 0) {
    g.moa = moa_of(g.sebaran_mm, *distance_m);
    g.moa_radius_rata = moa_of(g.radius_rata_mm, *distance_m);
  }
  return g;
}

nlohmann::ordered_json group_json(const std::optional<Group>& group) {
  using ojson = nlohmann::ordered_json;
  if (!group)
    return {{"jumlah", 0},    {"pusat_mm", nullptr},       {"sebaran_mm", nullptr}, {"radius_rata_mm", nullptr},
            {"moa", nullptr}, {"moa_radius_rata", nullptr}};
  const auto mm = [](double v) { return round_places(v, 10.0); };
  const auto moa = [](const std::optional<double>& v) { return v ? ojson(round_places(*v, 100.0)) : ojson(nullptr); };
  return {{"jumlah", group->jumlah},
          {"pusat_mm", ojson::array({mm(group->pusat.x), mm(group->pusat.y)})},
          {"sebaran_mm", mm(group->sebaran_mm)},
          {"radius_rata_mm", mm(group->radius_rata_mm)},
          {"moa", moa(group->moa)},
          {"moa_radius_rata", moa(group->moa_radius_rata)}};
}

}  // namespace session
