/*
 * Converts between canvas pixels and millimetres on the sheet, and derives the marker and canvas
 * corners from the layout constants. Nothing here keeps state.
 */
#include "vision/target_geometry.h"

namespace vision::target {

// The y subtraction is reversed because canvas y grows downwards and millimetres grow upwards:
// (500, 50) becomes (0, 83.7).
cv::Point2d to_mm(cv::Point2d print) {
  return {(print.x - CENTER.x) * MM_PER_UNIT, (CENTER.y - print.y) * MM_PER_UNIT};
}

cv::Point2d from_mm(cv::Point2d mm) { return {CENTER.x + mm.x / MM_PER_UNIT, CENTER.y - mm.y / MM_PER_UNIT}; }

std::map<int, cv::Point2d> marker_centers() {
  // Each marker's centre sits half a marker inside its margin from the two nearest edges.
  constexpr double lo = MARKER_MARGIN + MARKER_SIZE / 2.0;
  constexpr double hi = CANVAS - lo;
  return {{MARKER_IDS[0], {lo, lo}}, {MARKER_IDS[1], {hi, lo}}, {MARKER_IDS[2], {hi, hi}}, {MARKER_IDS[3], {lo, hi}}};
}

std::optional<std::array<cv::Point2d, 4>> marker_square(int id) {
  constexpr double lo = MARKER_MARGIN, hi = CANVAS - MARKER_MARGIN - MARKER_SIZE;
  // Paired with MARKER_IDS by index, so both must keep the same order. These are top-left corners,
  // not centres: hi is 1000 - 20 - 140 = 840.
  const cv::Point2d origins[] = {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
  for (std::size_t k = 0; k < MARKER_IDS.size(); ++k) {
    if (MARKER_IDS[k] != id) continue;
    const cv::Point2d o = origins[k];
    return std::array<cv::Point2d, 4>{o, o + cv::Point2d(MARKER_SIZE, 0), o + cv::Point2d(MARKER_SIZE, MARKER_SIZE),
                                      o + cv::Point2d(0, MARKER_SIZE)};
  }
  return std::nullopt;
}

std::array<cv::Point2d, 4> canvas_corners() {
  return {cv::Point2d{0, 0}, cv::Point2d{CANVAS, 0}, cv::Point2d{CANVAS, CANVAS}, cv::Point2d{0, CANVAS}};
}

}  // namespace vision::target
