// A wall-clock step in the middle of a session (NTP setting the clock after a laptop wakes) must
// move only what is shown as a date: the firing gap, the challenge's time and its splits run on
// the steady clock.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "session/live_fixture.h"
#include "session/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vision/detector.h"
#include "vision/spot_finder.h"

namespace {

constexpr int kSide = 200;  // the camera picture; the paper calibration spans all of it

// A camera that shows dark frames until asked for a flash, then two lit frames at the target's
// centre. Frames are stamped with the fixture's steady clock, as a live camera stamps its own.
struct FlashOnRequest : vision::FrameSource {
  std::atomic<double>& steady;
  std::atomic<int>& wanted;  // flashes asked for
  std::atomic<long>& reads;  // frames delivered: a read follows the previous frame's processing
  int shown = 0, lit = 0;
  FlashOnRequest(std::atomic<double>& s, std::atomic<int>& w, std::atomic<long>& r) : steady(s), wanted(w), reads(r) {}

  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    frame = cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar(20, 20, 20));
    if (lit == 0 && shown < wanted.load()) {
      ++shown;
      lit = 2;
    }
    if (lit > 0) {
      cv::circle(frame, {kSide / 2, kSide / 2}, 3, cv::Scalar(255, 255, 255), cv::FILLED);
      --lit;
    }
    t = steady.load();
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return vision::ReadStatus::Frame;
  }
};

}  // namespace

TEST(ClockStep, WallClockStepsMidChallengeMoveOnlyDates) {
  testsupport::LiveFixture f;
  testsupport::write_file(f.dir / "paper_calib.json",
                          nlohmann::json{{"points", {{0, 0}, {kSide, 0}, {kSide, kSide}, {0, kSide}}}}.dump());
  std::atomic<int> wanted{0};
  std::atomic<long> reads{0};
  f.detector.set_source_opener([&](const vision::SourceSpec&, vision::OpenContext&) {
    return vision::Opened{std::make_unique<FlashOnRequest>(f.clock, wanted, reads)};
  });
  session::StartForm form;
  form.target = "kertas";
  form.tipe = "challenge";
  form.challenge_kind = "shot_count";
  form.target_tembakan = "4";
  ASSERT_EQ(f.live.start(form), "/sesi/live");
  // Past the warm-up in which nothing fires (the run uses the standard detection).
  const int warm_up = vision::StandardSpotFinder().warm_up_frames();
  ASSERT_TRUE(testsupport::wait_until([&] { return reads.load() > 2 * warm_up; }, std::chrono::seconds(10)));

  // One flash after `dt` seconds on the steady clock, with the wall clock set `step` seconds
  // away from it; answers whether it scored.
  auto flash = [&](double dt, double step) {
    f.wall_step = step;
    f.clock = f.clock + dt;
    const auto before = f.state()["jumlah"].get<int>();
    ++wanted;
    const long mark = reads.load();
    // Both lit frames and a dark one after them have been through the stage (and a shot they
    // fired has reached the session) once the camera is asked for a fourth frame. The shot that
    // completes the challenge stops the camera, maybe before that frame.
    EXPECT_TRUE(
        testsupport::wait_until([&] { return reads.load() >= mark + 4 || f.detector.status() == vision::STATUS_IDLE; },
                                std::chrono::seconds(10)));
    return f.state()["jumlah"].get<int>() > before;
  };

  constexpr double kHour = 3600.0;
  EXPECT_TRUE(flash(1.0, 0.0));
  // An hour forward: 0.5 s after a shot is still inside the firing gap, 1.0 s is not.
  EXPECT_FALSE(flash(0.5, +kHour));
  EXPECT_TRUE(flash(0.5, +kHour));
  EXPECT_EQ(f.state()["server_ms"], std::llround((f.clock.load() + kHour) * 1000.0));  // dates follow it
  // A trigger click the page heard 100 ms before that flash, in server epoch ms of the new time.
  EXPECT_EQ(f.live.on_clicks({std::llround((f.clock.load() + kHour - 0.1) * 1000.0)}), 1u);
  // An hour back: the next shot is not held for an hour.
  EXPECT_TRUE(flash(0.9, -kHour));
  auto st = f.state();
  EXPECT_EQ(st["split"], nlohmann::json::parse("[1.0, 1.0, 0.9]"));
  EXPECT_NEAR(st["timer"].get<double>(), 1.9, 1e-9);

  EXPECT_TRUE(flash(1.2, +kHour));  // completes the challenge
  const double finished_wall = f.clock.load() + kHour;
  const auto rows = f.wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0]["durasi_challenge"].get<double>(), 3.1, 1e-9);
  EXPECT_EQ(rows[0]["jumlah_tembakan"], 4);
  const auto shots = nlohmann::json::parse(rows[0]["shots"].get<std::string>());
  std::vector<double> t;
  for (const auto& s : shots) t.push_back(s["t"]);
  EXPECT_EQ(t, (std::vector<double>{0.0, 1.0, 1.9, 3.1}));
  EXPECT_EQ(rows[0]["waktu"], session::local_time_text(finished_wall));
  EXPECT_EQ(nlohmann::json::parse(rows[0]["saksi"].get<std::string>())["cocok"], 1);
}
