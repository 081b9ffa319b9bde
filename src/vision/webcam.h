// The webcam source: an ordinary camera opened by index through OpenCV, with a best-effort
// exposure lock.
#pragma once

#include <opencv2/videoio.hpp>

#include "vision/frame_source.h"

namespace vision {

// A VideoCapture whose frames are stamped with steady-clock time as they are read. Failed reads
// count as "not yet" for a moment; a camera that has delivered nothing for LOST_AFTER seconds
// (unplugged, taken by another program) is reported lost.
class CaptureSource : public FrameSource {
 public:
  static constexpr double LOST_AFTER = 2.0;
  explicit CaptureSource(cv::VideoCapture cap);
  ~CaptureSource() override { cap_.release(); }
  ReadStatus read(cv::Mat& frame, double& t) override;

 private:
  cv::VideoCapture cap_;
  double last_frame_at_;
};

// Opens webcam `spec.webcam_index()`: the platform's native camera backend first, then OpenCV's
// default choice; asks for 1280x720 and tries to lock the exposure.
Opened open_webcam(const SourceSpec& spec, OpenContext& ctx);

// Best effort; says whether the lock held, with a note for the camera list.
ExposureInfo lock_exposure(cv::VideoCapture& cap);

}  // namespace vision
