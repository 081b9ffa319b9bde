// Camera sources opened by the frame worker: a webcam by index, and the tablet's infrared camera.
#pragma once

#include <memory>

#include <opencv2/videoio.hpp>

#include "vision/detector.h"

namespace vision {

// A VideoCapture whose frames are stamped with wall-clock time as they are read.
class CaptureSource : public FrameSource {
 public:
  explicit CaptureSource(cv::VideoCapture cap) : cap_(std::move(cap)) {}
  ~CaptureSource() override { cap_.release(); }
  bool read(cv::Mat& frame, double& t) override;
  cv::VideoCapture& capture() { return cap_; }

 private:
  cv::VideoCapture cap_;
};

// Opens webcam `source.id` (0 when absent): the platform's native camera backend first, then
// OpenCV's default choice; asks for 1280x720 and tries to lock the exposure.
std::unique_ptr<FrameSource> acquire_webcam(Detector& d, RunContext& ctx);

// Best effort; records whether it held and a note for the camera list.
void lock_exposure(Detector& d, cv::VideoCapture& cap);

// The tablet's infrared camera streamed over adb; not available in this build yet, so opening
// it fails with the tablet failure status.
std::unique_ptr<FrameSource> acquire_tablet(Detector& d, RunContext& ctx);

double wall_clock_seconds();

}  // namespace vision
