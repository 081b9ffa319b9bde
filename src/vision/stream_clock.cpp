#include "vision/stream_clock.h"

#include <algorithm>

namespace vision {

double StreamClock::stamp(double now, std::optional<double> stream_time) {
  double t = now;
  if (stream_time && last_stream_time_ && last_t_) {
    const double step = *stream_time - *last_stream_time_;
    if (step > 0 && step <= MAX_STEP) {
      const double filmed = *last_t_ + step;
      const double lag = now - filmed;
      // Never in the future: a stream clock running fast is held to the reading times.
      if (lag > DRIFT_WINDOW) t = filmed;
      else if (lag > 0) t = filmed + CATCH_UP * lag;
    }
  }
  // Equal or backward stream times (a restart, a damaged stamp) are read as they come.
  if (last_t_) t = std::max(t, *last_t_);
  last_t_ = t;
  last_stream_time_ = stream_time;
  return t;
}

}  // namespace vision
