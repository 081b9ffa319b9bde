/*
 * Turns stored or requested values into the enums and offset that a Tuning holds. Texts that match
 * no known word still map to a defined value, while an unusable offset comes back empty.
 */
#include "vision/tuning.h"

#include <cmath>

#include "vision/target_geometry.h"

namespace vision {

std::optional<cv::Point2d> koreksi_from(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) return std::nullopt;
  const cv::Point2d offset{value[0].get<double>(), value[1].get<double>()};
  // The finite checks are needed because a NaN distance compares false and would pass the limit.
  // The limit is on the length, not on each axis: [60, 60] is about 84.9 mm out and is refused at
  // 83.7.
  if (!std::isfinite(offset.x) || !std::isfinite(offset.y) || std::hypot(offset.x, offset.y) > target::OUTER_R_MM)
    return std::nullopt;
  return offset;
}

Target target_from(std::string_view text) {
  if (text == "baja") return Target::Baja;
  if (text == "kertas") return Target::Kertas;
  if (text == "campuran") return Target::Campuran;
  return Target::Other;
}

LaserMode laser_mode_from(std::string_view text) {
  if (text == "auto") return LaserMode::Auto;
  if (text == "hijau") return LaserMode::Hijau;
  return LaserMode::Ir;
}

const char* laser_mode_name(LaserMode mode) {
  switch (mode) {
    case LaserMode::Auto:
      return "auto";
    case LaserMode::Hijau:
      return "hijau";
    case LaserMode::Ir:
      break;
  }
  return "ir";
}

Laser resolve_laser(LaserMode mode, const SourceSpec& source) {
  if (mode == LaserMode::Auto) return source.webcam() ? Laser::Hijau : Laser::Ir;
  return mode == LaserMode::Hijau ? Laser::Hijau : Laser::Ir;
}

Editing editing_from(std::optional<std::string_view> text) {
  // No text and unknown text differ: a missing value means nothing is being edited, while an empty
  // string gives Other.
  if (!text) return Editing::None;
  if (*text == "baja") return Editing::Baja;
  if (*text == "kertas") return Editing::Kertas;
  return Editing::Other;
}

}  // namespace vision
