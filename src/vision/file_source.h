// Frames from a recorded video, stamped with the recording's own times shifted to start at a
// chosen clock value. Lets a recording drive the frame loop exactly as it would have run live:
// the 0.8 s gate and the re-arm delay act on the times the frames were filmed at.
#pragma once

#include <filesystem>
#include <memory>

#include <opencv2/videoio.hpp>

#include "vision/frame_source.h"

namespace vision {

class FileSource : public FrameSource {
 public:
  // None when the file cannot be opened through OpenCV's FFmpeg backend.
  static std::unique_ptr<FileSource> open(const std::filesystem::path& file, double clock_start);
  // Lost once the recording has ended.
  ReadStatus read(cv::Mat& frame, double& t) override;
  // Index of the frame read last (from 0) and its time within the video.
  int index() const { return index_; }
  double video_time() const { return video_time_; }
  double fps() const { return fps_; }

 private:
  FileSource(cv::VideoCapture cap, double clock_start);
  cv::VideoCapture cap_;
  double clock_start_;
  double fps_;
  int index_ = -1;
  double video_time_ = 0.0;
};

}  // namespace vision
