/*
 * Opens a camera by index, tries to fix its exposure and wraps it as a frame source. The
 * configured capture is moved into CaptureSource, whose reads then use the time of the last good
 * frame to tell a short gap from a lost camera.
 */
#include "vision/webcam.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vision {

namespace {

// The steady clock never jumps when the system time is changed, so differences between stamps stay
// valid.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The camera backend of this platform that names devices the way the camera list does.
int native_camera_backend() {
#if defined(__APPLE__)
  return cv::CAP_AVFOUNDATION;
#else
  return cv::CAP_V4L2;
#endif
}

}  // namespace

// Starting the stamp at construction gives a camera that has not delivered yet the full LOST_AFTER
// before it counts as lost.
CaptureSource::CaptureSource(cv::VideoCapture cap) : cap_(std::move(cap)), last_frame_at_(steady_seconds()) {}

ReadStatus CaptureSource::read(cv::Mat& frame, double& t) {
  bool ok = false;
  try {
    ok = cap_.read(frame) && !frame.empty();
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (ok) {
    // The firing gap and the re-arm delay are measured between these stamps.
    t = steady_seconds();
    last_frame_at_ = t;
    return ReadStatus::Frame;
  }
  // With the last frame at 10.0, a failed read at 11.5 is NotYet and one at 12.1 is Lost.
  return steady_seconds() - last_frame_at_ > LOST_AFTER ? ReadStatus::Lost : ReadStatus::NotYet;
}

ExposureInfo lock_exposure(cv::VideoCapture& cap) {
  try {
    cap.set(cv::CAP_PROP_AUTO_EXPOSURE, 0.25);
    cap.set(cv::CAP_PROP_EXPOSURE, 50);
    double ae = cap.get(cv::CAP_PROP_AUTO_EXPOSURE);
    double exp = cap.get(cv::CAP_PROP_EXPOSURE);
    // A driver may ignore a set, so the lock is judged by the mode read back. The exposure value
    // is only reported in the note.
    if (std::fabs(ae - 0.25) < 0.1) {
      char note[96];
      std::snprintf(note, sizeof note, "exposure terkunci (AE=%.2f, exp=%.0f)", ae, exp);
      return {true, note};
    }
    return {false,
            "exposure webcam tak bisa dikunci di kamera ini \u2014 andalkan deteksi warna hijau & sesuaikan "
            "threshold"};
  } catch (const cv::Exception&) {
    return {false, "exposure webcam tak bisa dikunci di kamera ini"};
  }
}

Opened open_webcam(const SourceSpec& spec, OpenContext& ctx) {
  const int index = spec.webcam_index();
  ctx.set_status("membuka webcam #" + std::to_string(index) + "...");

  cv::VideoCapture cap;
  try {
    cap.open(index, native_camera_backend());
    if (!cap.isOpened()) {
      cap.release();
      cap.open(index, cv::CAP_ANY);
    }
  } catch (const cv::Exception&) {
    cap.release();
  }
  if (!cap.isOpened()) {
    cap.release();
    return {};
  }
  cap.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
  cap.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
  // Must come before the move below, which hands the capture to the source.
  ExposureInfo exposure = lock_exposure(cap);
  return {std::make_unique<CaptureSource>(std::move(cap)), std::move(exposure)};
}

}  // namespace vision
