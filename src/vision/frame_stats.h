// How the camera and the frame worker are doing, for the health figures the calibration page
// shows: frames per second as the camera stamps them and as the worker finishes them, the cost
// of a frame (median and 99th percentile), and frames the camera skipped. The worker records one
// line per frame; readers get a summary. A small window of recent frames, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace vision {

struct Health {
  double fps_kamera = 0;  // by the frames' own times
  double fps_olah = 0;    // frames finished per second (monotonic clock)
  double biaya_ms_p50 = 0;
  double biaya_ms_p99 = 0;
  std::uint64_t frame_hilang = 0;  // frames missing between those that came, since the run began
};

class FrameStats {
 public:
  using Clock = std::chrono::steady_clock;

  // A new run: nothing recorded yet.
  void reset();
  // One finished frame: its time from the source (seconds), when it was finished, what it cost.
  void record(double frame_t, Clock::time_point done, std::chrono::nanoseconds cost);
  // None before two frames of the current run.
  std::optional<Health> summary() const;

 private:
  struct Line {
    double frame_t;
    Clock::time_point done;
    double cost_ms;
  };
  static constexpr std::size_t kWindow = 300;  // about 10 s at 30 fps

  mutable std::mutex m_;  // guards the fields below
  std::deque<Line> lines_;
  std::uint64_t missing_ = 0;
};

}  // namespace vision
