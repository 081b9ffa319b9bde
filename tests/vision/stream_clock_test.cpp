// Stamps for a stream that backs up: as far apart as filmed, never later than read, and back on
// the steady clock soon after a backlog.
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vision/stream_clock.h"

namespace {

constexpr double kPeriod = 1.0 / 30;

struct Read {
  double now;
  std::optional<double> stream_time;
};

std::vector<double> stamps(const std::vector<Read>& reads) {
  vision::StreamClock clock;
  std::vector<double> out;
  for (const auto& r : reads) out.push_back(clock.stamp(r.now, r.stream_time));
  return out;
}

// Frames filmed every `step` of stream time, read at `read_at(i)`.
template <class ReadAt>
std::vector<Read> stream(int frames, double step, ReadAt read_at) {
  std::vector<Read> reads;
  for (int i = 0; i < frames; ++i) reads.push_back({read_at(i), i * step});
  return reads;
}

}  // namespace

TEST(StreamClock, ABacklogReadAtOnceKeepsTheFilmedSpacingAndCatchesUp) {
  // A second on time, a second-long stall, its 30 frames read 1 ms apart, then on time again.
  const auto reads = stream(120, kPeriod, [](int i) {
    const double filmed = 100.0 + i * kPeriod + 0.010;
    if (i < 30) return filmed;
    if (i < 60) return 101.98 + (i - 30) * 0.001;
    return filmed;
  });
  const auto t = stamps(reads);
  // (Less the few milliseconds a frame read early gives away, as with any read.)
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_GE(t[i] - t[i - 1], kPeriod - 0.01) << "frames " << i - 1 << " and " << i << " squeezed together";
    EXPECT_LE(t[i], reads[i].now) << i;
  }
  // Two flashes filmed 0.9 s apart inside the backlog stay 0.9 s apart or more, so the gate
  // between fired shots lets both through.
  EXPECT_GE(t[58] - t[31], 27 * kPeriod - 1e-9);
  // A second after the backlog the stamps are back within a frame of the reading times.
  EXPECT_LT(reads[119].now - t[119], 0.035);
  EXPECT_LT(reads[29].now - t[29], 1e-9);  // nothing is moved while the stream keeps up
}

TEST(StreamClock, StampsStayOnTheSteadyClockWhatever) {
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  const std::vector<Case> cases{
      {"stream clock slow by 1 %", stream(300, kPeriod * 0.99, [](int i) { return 5.0 + i * kPeriod; })},
      {"stream clock fast by 1 %", stream(300, kPeriod * 1.01, [](int i) { return 5.0 + i * kPeriod; })},
      {"no stream times", [] {
         auto r = stream(10, kPeriod, [](int i) { return 5.0 + i * 0.05; });
         for (auto& read : r) read.stream_time.reset();
         return r;
       }()},
      {"stream restarts from zero", [] {
         auto r = stream(40, kPeriod, [](int i) { return 5.0 + i * kPeriod; });
         for (int i = 20; i < 40; ++i) r[i].stream_time = (i - 20) * kPeriod;
         return r;
       }()},
      {"a break of two seconds", [] {
         auto r = stream(40, kPeriod, [](int i) { return 5.0 + i * kPeriod + (i >= 20 ? 2.0 : 0.0); });
         for (int i = 20; i < 40; ++i) *r[i].stream_time += 2.0;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    const auto t = stamps(c.reads);
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_LE(t[i], c.reads[i].now + 1e-9) << c.name << ", frame " << i << " stamped in the future";
      EXPECT_LT(c.reads[i].now - t[i], 0.02) << c.name << ", frame " << i << " left behind";
      if (i > 0) {
        EXPECT_GE(t[i], t[i - 1]) << c.name << ", frame " << i;
      }
    }
  }
}
