// The settings one frame is processed with, published whole: request threads build a new value
// and swap it in, the frame worker takes the current one once per frame, so a frame never mixes
// an old threshold with a new laser mode. Texts from outside (targets, laser modes, the editing
// overlay) are parsed into enums here, once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "vision/frame_source.h"
#include "vision/spot_finder.h"
#include "vision/spots.h"

namespace vision {

enum class Target { Baja, Kertas, Campuran, Other };
Target target_from(std::string_view text);
inline bool needs_paper(Target t) { return t == Target::Kertas || t == Target::Campuran; }
inline bool needs_baja(Target t) { return t == Target::Baja || t == Target::Campuran; }

enum class LaserMode { Auto, Ir, Hijau };
// "auto", "ir" and "hijau" as themselves; any other text reads as "ir", which is what the
// detection does with it.
LaserMode laser_mode_from(std::string_view text);
const char* laser_mode_name(LaserMode mode);
// "auto" follows the source: colour for a webcam, brightness for the tablet's infrared camera.
Laser resolve_laser(LaserMode mode, const SourceSpec& source);

// Which calibration overlay the user is editing (and so is hidden on the video).
enum class Editing { None, Baja, Kertas, Other };
Editing editing_from(std::optional<std::string_view> text);

inline constexpr double REARM_DELAY = 2.0;  // seconds before a fallen zone stands up again

// settings.json's `koreksi_mm` ([dx, dy], millimetres): none unless it is an array of two finite
// numbers no further from the centre than the outer ring.
std::optional<cv::Point2d> koreksi_from(const nlohmann::json& value);

struct Tuning {
  Target mode = Target::Baja;
  int threshold = 200;
  bool scoring = true;
  Editing editing = Editing::None;
  nlohmann::json source = {{"type", "tablet"}, {"id", CAM_ID}};  // as stored, for the camera list
  SourceSpec source_spec;
  LaserMode laser_mode = LaserMode::Auto;
  GreenHsv green_hsv;
  DetectorKind detector = DetectorKind::Standar;
  // The stored paper calibration; none means the markers are searched live.
  std::optional<cv::Matx33d> paper_H;
  bool auto_rearm = false;
  double rearm_delay = REARM_DELAY;
  // The point-of-impact offset (millimetres on the sheet, x right, y up) taken off every paper
  // position before it is scored: a laser cartridge seldom sits on the bore line. None scores
  // positions as the homography gives them.
  std::optional<cv::Point2d> koreksi_mm;

  bool paper_manual() const { return paper_H.has_value(); }
  SpotTuning spot_tuning() const { return {resolve_laser(laser_mode, source_spec), threshold, green_hsv}; }
};

}  // namespace vision
