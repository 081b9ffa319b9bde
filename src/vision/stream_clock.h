// Steady-clock times for the frames of a stream that can back up, like the tablet's pipe.
// Stamping a frame when it is read squeezes the frames of a backlog together as it is read out
// after a stall, and two shots filmed a second apart could then fall inside the gate between
// fired shots. The stream's own timestamps say how far apart the frames were filmed: a frame is
// stamped that far after the one before, never later than it was read. Where the stamps lag the
// reading times by only a little, the stream's clock runs slow against ours: a part of that lag
// is made up on every frame, so the stamps stay on the steady clock. A larger lag is a backlog,
// which the reading makes up by itself.
#pragma once

#include <optional>

namespace vision {

class StreamClock {
 public:
  static constexpr double CATCH_UP = 0.05;      // of a drift's lag, made up per frame
  static constexpr double DRIFT_WINDOW = 0.1;   // seconds; a larger lag is a backlog
  static constexpr double MAX_STEP = 1.0;   // seconds; a longer step is a break in the stream

  // `now`: steady seconds when the frame was read; `stream_time`: its time in the stream, when
  // the stream has one.
  double stamp(double now, std::optional<double> stream_time);

 private:
  std::optional<double> last_t_;
  std::optional<double> last_stream_time_;
};

}  // namespace vision
