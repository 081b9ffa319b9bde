#include "vision/spots.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace vision {

namespace {

// The 3x3 rectangle of ones used by both masks; built once, read by every frame.
const cv::Mat& opening_kernel() {
  static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  return kernel;
}

void open_in_place(cv::Mat& mask) { cv::morphologyEx(mask, mask, cv::MORPH_OPEN, opening_kernel(), {-1, -1}, 1); }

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
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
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

  // Counting happens before the test, so a pixel lit for the first time already counts 1. Adding
  // everywhere and then zeroing the unlit pixels gives the same map as a masked add, faster.
  cv::compare(mask, 0, unset_, cv::CMP_EQ);
  cv::add(map_, cv::Scalar(1.0), map_);
  map_.setTo(0.0f, unset_);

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
