// Geometry of the printed paper target in print space (1000x1000 canvas pixels, origin top-left).
// Shared by the scoring in the frame loop and by the target printer, so a printed sheet and the
// scoring can never disagree.
#pragma once

#include <array>
#include <map>
#include <optional>

#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>

namespace vision::target {

inline constexpr int CANVAS = 1000;
inline constexpr int CENTER_XY = CANVAS / 2;
inline const cv::Point2d CENTER{CENTER_XY, CENTER_XY};
inline constexpr int N_RINGS = 10;
inline constexpr int OUTER_R = 450;
inline constexpr double RING_W = static_cast<double>(OUTER_R) / N_RINGS;  // 45.0
inline constexpr std::array<int, 4> MARKER_IDS{0, 1, 2, 3};  // top-left, top-right, bottom-right, bottom-left
inline constexpr int MARKER_SIZE = 140;
inline constexpr int MARKER_MARGIN = 20;
inline constexpr cv::aruco::PREDEFINED_DICTIONARY_NAME ARUCO_DICT = cv::aruco::DICT_4X4_50;
// The canvas side on the A4 sheet the app hands out (the print tool's largest whole-millimetre
// square that fits A4 beside its notes): what a shooter measures on paper, and the scale of the
// positions kept with every shot. A Letter print is 191 mm, 3 % larger.
inline constexpr double SIDE_MM = 186.0;
inline constexpr double MM_PER_UNIT = SIDE_MM / CANVAS;
// The outer ring's radius on that sheet: no aim correction may move a shot further than this.
inline constexpr double OUTER_R_MM = OUTER_R * MM_PER_UNIT;

// Print space -> millimetres from the target centre on the printed sheet, x right, y up; and back.
cv::Point2d to_mm(cv::Point2d print);
cv::Point2d from_mm(cv::Point2d mm);

// Marker id -> print-space centre: (90, 90), (910, 90), (910, 910), (90, 910).
std::map<int, cv::Point2d> marker_centers();
// The print-space corners of marker `id`'s square, clockwise from its top-left: the order in
// which the marker detector reports the corners of an upright marker. Empty for an unknown id.
std::optional<std::array<cv::Point2d, 4>> marker_square(int id);
// The canvas corners in the order of paper_calib.json's points.
std::array<cv::Point2d, 4> canvas_corners();

}  // namespace vision::target
