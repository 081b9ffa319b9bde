// Decodes the tablet's video stream from the capture pipe with FFmpeg's own libraries.
// OpenCV's FFmpeg backend decodes with frame threads on every core, which holds each frame back
// until the next one has arrived (a frame period of delay on two cores, more on larger machines)
// and cannot be configured in the OpenCV we build against. Here only slice threads are used, so
// a frame is handed over as soon as its packet has been read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace vision::tablet {

class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Opens `path` (a pipe blocks here until a writer comes) and the first video stream in it.
  // On failure the decoder stays closed and the reason is kept in error().
  bool open(const std::string& path);
  bool is_open() const;
  const std::string& error() const { return error_; }
  // The next frame, as 8-bit BGR, and its time in the stream in seconds (none when the stream
  // gives it none). False at the end of the stream or when it cannot be read any further; a
  // damaged packet is skipped.
  bool read(cv::Mat& frame, std::optional<double>& stream_time);
  void release();

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::string error_;
};

}  // namespace vision::tablet
