/*
 * Plays a recording as a FrameSource: open() hands out a source only for a capture that opened,
 * and read() stamps each frame with clock_start plus its time in the video.
 */
#include "vision/file_source.h"

namespace vision {

FileSource::FileSource(cv::VideoCapture cap, double clock_start)
    : cap_(std::move(cap)), clock_start_(clock_start), fps_(cap_.get(cv::CAP_PROP_FPS)) {
  // Negated so that NaN falls back too; read() divides by this.
  if (!(fps_ > 0)) fps_ = 30.0;
}

std::unique_ptr<FileSource> FileSource::open(const std::filesystem::path& file, double clock_start) {
  cv::VideoCapture cap;
  try {
    cap.open(file.string(), cv::CAP_FFMPEG);
  } catch (const cv::Exception&) {
    return nullptr;
  }
  if (!cap.isOpened()) return nullptr;
  return std::unique_ptr<FileSource>(new FileSource(std::move(cap), clock_start));
}

ReadStatus FileSource::read(cv::Mat& frame, double& t) {
  if (!cap_.read(frame) || frame.empty()) return ReadStatus::Lost;
  ++index_;
  // The container's timestamp where it has one; otherwise the nominal frame rate.
  double msec = cap_.get(cv::CAP_PROP_POS_MSEC);
  // Frame 45 without a timestamp at 30 fps gets 1.5 s.
  video_time_ = msec > 0 || index_ == 0 ? msec / 1000.0 : index_ / fps_;
  t = clock_start_ + video_time_;
  return ReadStatus::Frame;
}

}  // namespace vision
