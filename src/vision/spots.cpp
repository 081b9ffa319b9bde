#include "vision/spots.h"

#include <algorithm>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace vision {

namespace {

// The 3x3 rectangle of ones used by both masks; built once, read by every frame.
const cv::Mat& opening_kernel() {
  static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  return kernel;
}

// The part of a mask where anything is set, widened by two pixels (an empty rectangle when
// nothing is). Most of a laser mask is empty, so the opening and the contour search run on this
// part only. The results are the same as on the whole mask: the opening sets nothing more than a
// pixel beyond what was set, and the two-pixel ring of zeros keeps both operations' view of the
// border identical to what the full image gives there.
cv::Rect lit_part(const cv::Mat& mask) {
  const cv::Rect box = cv::boundingRect(mask);
  if (box.empty()) return {};
  return cv::Rect(box.x - 2, box.y - 2, box.width + 4, box.height + 4) & cv::Rect(0, 0, mask.cols, mask.rows);
}

void open_in_place(cv::Mat& mask) {
  const cv::Rect part = lit_part(mask);
  if (part.empty()) return;
  cv::Mat roi = mask(part);
  cv::morphologyEx(roi, roi, cv::MORPH_OPEN, opening_kernel(), {-1, -1}, 1);
}

// count[x] + 1 where lit[x] is set, 0 elsewhere, for one row. The compiler does not vectorise the
// byte-to-float mix by itself, so the wide part is written out: 16 mask bytes widen to four
// lane masks, and (count + 1) & mask is exactly count + 1 or +0.0.
void count_lit(const unsigned char* lit, float* count, int n) {
  int x = 0;
#if CV_SIMD128
  const cv::v_float32x4 one = cv::v_setall_f32(1.0f);
  const cv::v_uint32x4 zero = cv::v_setzero_u32();
  for (; x + 16 <= n; x += 16) {
    cv::v_uint16x8 lo, hi;
    cv::v_expand(cv::v_load(lit + x), lo, hi);
    cv::v_uint32x4 q[4];
    cv::v_expand(lo, q[0], q[1]);
    cv::v_expand(hi, q[2], q[3]);
    for (int k = 0; k < 4; ++k) {
      const cv::v_float32x4 on = cv::v_reinterpret_as_f32(q[k] != zero);
      cv::v_store(count + x + 4 * k, (cv::v_load(count + x + 4 * k) + one) & on);
    }
  }
#endif
  for (; x < n; ++x) count[x] = lit[x] ? count[x] + 1.0f : 0.0f;
}

}  // namespace

cv::Mat grey_image(const cv::Mat& frame) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, grey, {5, 5}, 0);
  return grey;
}

cv::Mat bright_mask(const cv::Mat& grey, int threshold) {
  cv::Mat mask;
  cv::threshold(grey, mask, threshold, 255, cv::THRESH_BINARY);
  open_in_place(mask);
  return mask;
}

cv::Mat green_mask(const cv::Mat& frame, int threshold, const GreenHsv& hsv) {
  // The HSV copy is scratch; keeping one per thread spares an allocation on every frame.
  thread_local cv::Mat hsv_frame;
  cv::cvtColor(frame, hsv_frame, cv::COLOR_BGR2HSV);
  // The brightness slider doubles as the green mode's value floor, kept in a range where a
  // green laser still shows on a lit sheet.
  const int value_floor = std::clamp(threshold - 40, 40, 240);
  cv::Mat mask;
  cv::inRange(hsv_frame, cv::Scalar(hsv.h_min, hsv.s_min, value_floor), cv::Scalar(hsv.h_max, 255, 255), mask);
  open_in_place(mask);
  return mask;
}

std::vector<Blob> find_blobs(const cv::Mat& mask, const cv::Mat& grey, double min_area, double max_area) {
  std::vector<std::vector<cv::Point>> contours;
  // Found in the lit part, in the same order and at the same whole-image points.
  const cv::Rect part = lit_part(mask);
  if (part.empty()) return {};
  cv::findContours(mask(part), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, part.tl());
  std::vector<Blob> blobs;
  for (const auto& contour : contours) {
    const double area = cv::contourArea(contour);
    if (area < min_area || area > max_area) continue;
    const cv::Moments m = cv::moments(contour);
    if (m.m00 == 0) continue;
    Blob b;
    b.cx = m.m10 / m.m00;
    b.cy = m.m01 / m.m00;
    b.area = area;
    const int col = std::clamp(static_cast<int>(b.cx), 0, grey.cols - 1);
    const int row = std::clamp(static_cast<int>(b.cy), 0, grey.rows - 1);
    b.brightness = grey.at<unsigned char>(row, col);
    blobs.push_back(b);
  }
  return blobs;
}

cv::Mat laser_mask(const cv::Mat& frame, const cv::Mat& grey, Laser laser, int threshold, const GreenHsv& hsv) {
  return laser == Laser::Hijau ? green_mask(frame, threshold, hsv) : bright_mask(grey, threshold);
}

std::optional<Blob> Persistence::choose_spot(const cv::Mat& mask, const cv::Mat& grey) {
  if (map_.empty() || map_.size() != grey.size()) map_ = cv::Mat::zeros(grey.size(), CV_32F);

  // Counting happens before the test, so a pixel lit for the first time already counts 1.
  // The map is updated in one pass instead of three whole-image calls (compare, add, masked
  // reset), which read and wrote the float map three times: the largest cost of a frame after
  // the grey image. Same values: a lit pixel's count plus one, anything else 0.
  CV_Assert(mask.type() == CV_8UC1 && mask.size() == map_.size());
  for (int y = 0; y < map_.rows; ++y) count_lit(mask.ptr<unsigned char>(y), map_.ptr<float>(y), map_.cols);

  std::optional<Blob> spot;
  for (const Blob& b : find_blobs(mask, grey)) {
    // A ring-shaped blob's centroid lies outside its own mask, reads 0 here and so counts as new.
    const float seen = map_.at<float>(static_cast<int>(b.cy), static_cast<int>(b.cx));
    if (seen > PERSISTENCE_LIMIT) continue;
    if (!spot || b.brightness > spot->brightness) spot = b;
  }
  return spot;
}

}  // namespace vision
