#include "vision/webcam.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/json_rules.h"

namespace vision {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool CaptureSource::read(cv::Mat& frame, double& t) {
  bool ok = cap_.read(frame);
  t = wall_clock_seconds();
  return ok;
}

namespace {

// The camera backend of this platform that names devices the way the camera list does.
int native_camera_backend() {
#if defined(__APPLE__)
  return cv::CAP_AVFOUNDATION;
#else
  return cv::CAP_V4L2;
#endif
}

}  // namespace

void lock_exposure(Detector& d, cv::VideoCapture& cap) {
  try {
    cap.set(cv::CAP_PROP_AUTO_EXPOSURE, 0.25);
    cap.set(cv::CAP_PROP_EXPOSURE, 50);
    double ae = cap.get(cv::CAP_PROP_AUTO_EXPOSURE);
    double exp = cap.get(cv::CAP_PROP_EXPOSURE);
    bool locked = std::fabs(ae - 0.25) < 0.1;
    if (locked) {
      char note[96];
      std::snprintf(note, sizeof note, "exposure terkunci (AE=%.2f, exp=%.0f)", ae, exp);
      d.set_exposure(true, note);
    } else {
      d.set_exposure(false,
                     "exposure webcam tak bisa dikunci di kamera ini \u2014 andalkan deteksi warna hijau & "
                     "sesuaikan threshold");
    }
  } catch (const cv::Exception&) {
    d.set_exposure(false, "exposure webcam tak bisa dikunci di kamera ini");
  }
}

std::unique_ptr<FrameSource> acquire_webcam(Detector& d, RunContext& ctx) {
  nlohmann::json source = d.source();
  int index = 0;
  if (source.is_object())
    if (auto it = source.find("id"); it != source.end())
      if (auto v = common::to_int(*it)) index = static_cast<int>(std::clamp<std::int64_t>(*v, -1, 1'000'000));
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
    return nullptr;
  }
  cap.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
  cap.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
  lock_exposure(d, cap);
  return std::make_unique<CaptureSource>(std::move(cap));
}

std::unique_ptr<FrameSource> acquire_tablet(Detector&, RunContext&) { return nullptr; }

}  // namespace vision
