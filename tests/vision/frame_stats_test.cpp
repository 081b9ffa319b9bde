// The health figures from the frames a run records: rates by the frames' own times and by the
// worker's clock, cost percentiles, and frames the camera skipped.
#include "vision/frame_stats.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(FrameStats, RatesCostsAndMissingFramesFromTheRecordedFrames) {
  const struct {
    const char* what;
    std::vector<int> skipped_after;  // frame numbers after which the camera skipped frames
    int skip;                        // how many each time
    std::uint64_t missing;
  } cases[] = {
      {"steady camera", {}, 0, 0},
      {"one frame lost twice", {20, 40}, 1, 2},
      {"three lost at once", {30}, 3, 3},
      {"a stall of seconds is no lost frames", {30}, 200, 0},
  };
  for (const auto& c : cases) {
    vision::FrameStats stats;
    EXPECT_FALSE(stats.summary()) << c.what;
    const auto start = vision::FrameStats::Clock::now();
    double t = 1000.0;  // the camera's own clock, 30 fps
    for (int i = 0; i < 60; ++i) {
      // Costs 1..60 ms, so the median and the 99th percentile are known.
      stats.record(t, start + i * 20ms, std::chrono::milliseconds(i + 1));
      t += 1.0 / 30.0;
      for (int after : c.skipped_after)
        if (i == after) t += c.skip / 30.0;
    }
    auto h = stats.summary();
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->frame_hilang, c.missing) << c.what;
    EXPECT_NEAR(h->fps_olah, 50.0, 0.01) << c.what;  // one finished every 20 ms
    if (c.skipped_after.empty()) {
      EXPECT_NEAR(h->fps_kamera, 30.0, 0.01) << c.what;
    }
    EXPECT_DOUBLE_EQ(h->biaya_ms_p50, 30.0) << c.what;
    EXPECT_DOUBLE_EQ(h->biaya_ms_p99, 60.0) << c.what;
  }

  vision::FrameStats stats;
  const auto now = vision::FrameStats::Clock::now();
  stats.record(1.0, now, 1ms);
  stats.record(2.0, now + 1s, 1ms);
  stats.reset();  // a new run starts without the last one's figures
  EXPECT_FALSE(stats.summary());
}
