// HTTP face of the calibration page: the page itself (which starts the camera preview), the
// camera list and choice, the detection settings (threshold, laser mode, green colour, detector
// choice), saving the popper zones and the paper corners, and the detection test.
//
// Vision knows nothing of sessions: whether one exists is asked through `session_exists`. The
// preview is a detector run of its own; the routes remember its id so that stopping it, or
// switching its test on, can never reach the run of a session started in the meantime.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vision/detector.h"
#include "vision/tablet.h"
#include "web/server.h"

namespace vision {

struct CalibrationOptions {
  std::function<bool()> session_exists;  // a session record is set (live or finished, not closed)
  // Device names for the webcam list; the platform's by default.
  std::function<std::optional<std::vector<std::string>>()> webcam_names;
  // The tablet's cameras; list_tablet_cameras by default (up to 21 s, no lock held meanwhile).
  std::function<std::vector<TabletCamera>(const TabletConfig&)> tablet_cameras;
};

void register_calibration_routes(web::Server& server, Detector& detector, CalibrationOptions options);

// The calibration page, and the same page asked to say what `target` still needs calibrated.
inline constexpr const char* CALIBRATION_PAGE = "/kalibrasi";
std::string calibration_page_needing(std::string_view target);

// The keys of the calibration status: the popper zones, the paper corners.
inline constexpr const char* CALIB_BAJA = "baja";
inline constexpr const char* CALIB_KERTAS = "kertas";
// {"baja": bool, "kertas": bool}: at least one stored zone; a paper file with exactly 4 points.
nlohmann::ordered_json calib_status(const std::filesystem::path& data_dir);

// Webcam entries {id, label "Webcam #i"}: one per name, or four guesses when the system cannot
// list its cameras at all.
nlohmann::ordered_json webcam_entries(const std::optional<std::vector<std::string>>& names);

}  // namespace vision
