#include "vision/target_sheet.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/aruco.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/target_geometry.h"

namespace vision::target {

namespace {

const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);

// The black aiming area covers the rings worth 7 and more, as on the usual pistol targets.
constexpr int BLACK_FROM_VALUE = 7;
constexpr double BLACK_R = (N_RINGS + 1 - BLACK_FROM_VALUE) * RING_W;

// Corner ticks: arms one ring width long, thin enough to leave most of the margin before the
// markers white (their quiet zone).
constexpr double TICK_LEN = RING_W;
constexpr double TICK_W = 3.0;
static_assert(TICK_W * 4 < MARKER_MARGIN, "corner ticks must leave the markers' quiet zone white");

// Canvas drawing at an arbitrary sheet size: every length is given in canvas pixels.
struct Canvas {
  cv::Mat img;
  double s;  // sheet pixels per canvas pixel

  int px(double canvas_len) const { return static_cast<int>(std::lround(canvas_len * s)); }
  cv::Point at(double x, double y) const { return {px(x), px(y)}; }
  // Sub-pixel centre and radius, so thin rings stay concentric on small sheets.
  void ring(double r, const cv::Scalar& colour, double width) const {
    constexpr int shift = 4;
    const double f = 1 << shift;
    const cv::Point c(static_cast<int>(std::lround(CENTER.x * s * f)), static_cast<int>(std::lround(CENTER.y * s * f)));
    cv::circle(img, c, static_cast<int>(std::lround(r * s * f)), colour, std::max(1, px(width)), cv::LINE_AA, shift);
  }
  void text_centred(const std::string& text, cv::Point2d centre, double height, const cv::Scalar& colour) const {
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const int thickness = std::max(1, px(height / 8));
    int baseline = 0;
    const double scale = height * s / cv::getTextSize("0", font, 1.0, thickness, &baseline).height;
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    const cv::Point origin(px(centre.x) - size.width / 2, px(centre.y) + size.height / 2);
    cv::putText(img, text, origin, font, scale, colour, thickness, cv::LINE_AA);
  }
};

}  // namespace

cv::Mat render_sheet(int px) {
  if (px < SHEET_MIN_PX) return {};
  Canvas c{cv::Mat(px, px, CV_8UC3, kWhite), static_cast<double>(px) / CANVAS};

  cv::circle(c.img, c.at(CENTER.x, CENTER.y), c.px(BLACK_R), kBlack, cv::FILLED, cv::LINE_AA);
  constexpr double line_w = 2.0;
  for (int i = 1; i <= N_RINGS; ++i) {
    const double r = i * RING_W;
    c.ring(r, r < BLACK_R ? kWhite : kBlack, line_w);
  }

  // Each value on the four axes, in the middle of its band; the 10 is left bare for aiming.
  constexpr double digit_h = 18.0;
  for (int value = 1; value < N_RINGS; ++value) {
    const double mid = (N_RINGS - value + 0.5) * RING_W;
    const cv::Scalar& colour = value >= BLACK_FROM_VALUE ? kWhite : kBlack;
    const std::string text = std::to_string(value);
    for (cv::Point2d dir : {cv::Point2d(-1, 0), cv::Point2d(1, 0), cv::Point2d(0, -1), cv::Point2d(0, 1)})
      c.text_centred(text, CENTER + dir * mid, digit_h, colour);
  }

  // The target square's own corners, the points a hand calibration clicks: on a white page the
  // canvas edge is invisible, and the paper's corners are not the target's. Thin L-shaped ticks
  // with their outer corner exactly on the canvas corner, kept inside the margin before the
  // markers.
  const int tick_len = c.px(TICK_LEN), tick_w = std::max(1, c.px(TICK_W));
  for (const cv::Point2d corner : canvas_corners()) {
    const int x = std::min(c.px(corner.x), px), y = std::min(c.px(corner.y), px);
    const int dx = x == 0 ? 0 : -tick_len, dy = y == 0 ? 0 : -tick_len;  // arm along x, inwards
    const int wx = x == 0 ? 0 : -tick_w, wy = y == 0 ? 0 : -tick_w;      // arm width, inwards
    cv::rectangle(c.img, cv::Rect(x + dx, y + wy, tick_len, tick_w), kBlack, cv::FILLED);
    cv::rectangle(c.img, cv::Rect(x + wx, y + dy, tick_w, tick_len), kBlack, cv::FILLED);
  }

  // Markers are drawn last so nothing can spill onto them; the margin around each stays white,
  // which is the quiet zone the detector needs to find the black border.
  const auto dict = cv::aruco::getPredefinedDictionary(ARUCO_DICT);
  const double far = CANVAS - MARKER_MARGIN - MARKER_SIZE;
  const cv::Point2d origins[] = {
      {MARKER_MARGIN, MARKER_MARGIN}, {far, MARKER_MARGIN}, {far, far}, {MARKER_MARGIN, far}};
  for (std::size_t k = 0; k < MARKER_IDS.size(); ++k) {
    const int side = c.px(MARKER_SIZE);
    cv::Mat marker, roi = c.img(cv::Rect(c.at(origins[k].x, origins[k].y), cv::Size(side, side)));
    cv::aruco::drawMarker(dict, MARKER_IDS[k], side, marker, 1);
    cv::cvtColor(marker, roi, cv::COLOR_GRAY2BGR);
  }
  return c.img;
}

}  // namespace vision::target
