// The printed paper target as an image: ring artwork and the four corner markers laid out on the
// print-space canvas. The target printer writes it to paper; the test scenes film it. Drawing it
// from the same geometry constants as the scoring keeps a printed ring and a scored ring equal.
#pragma once

#include <opencv2/core.hpp>

namespace vision::target {

// Smallest side at which every marker cell still gets whole pixels of its own.
inline constexpr int SHEET_MIN_PX = 200;

// The canvas drawn at px x px (8-bit BGR): white sheet, ten rings with their values, the black
// aiming area over rings 7-10, markers 0-3 in the corners with white quiet zones around them, and
// thin corner ticks marking the four canvas corners (the target square's corners).
// Empty when px is below SHEET_MIN_PX.
cv::Mat render_sheet(int px);

}  // namespace vision::target
