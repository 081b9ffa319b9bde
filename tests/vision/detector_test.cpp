// The detector's control surface: runs, settings, trial shots, the status texts.
#include "vision/detector.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "vision/settings.h"

using namespace std::chrono_literals;

namespace {

// Frames from memory, stamped with a clock the test controls.
class MemorySource : public vision::FrameSource {
 public:
  explicit MemorySource(std::atomic<int>* reads) : reads_(reads) {}
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    ++*reads_;
    frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 10, 10));
    t = 0.0;
    std::this_thread::sleep_for(2ms);
    return vision::ReadStatus::Frame;
  }

 private:
  std::atomic<int>* reads_;
};

struct Fixture {
  testsupport::TempDir dir;
  std::vector<std::vector<std::string>> commands;
  std::mutex m;
  std::atomic<int> reads{0};  // frames the memory camera gave; before the detector, which reads it
  vision::Detector d{dir.path()};
  Fixture() {
    d.set_command_runner([this](const std::vector<std::string>& argv) {
      std::lock_guard lk(m);
      commands.push_back(argv);
    });
  }
  // The next runs take their frames from memory.
  void use_memory_camera() {
    d.set_source_opener([this](const vision::SourceSpec&, vision::OpenContext&) {
      return vision::Opened{std::make_unique<MemorySource>(&reads)};
    });
  }
  bool wait_status(const std::string& want) {
    return testsupport::wait_until([&] { return d.status() == want; }, 10s);
  }
};

}  // namespace

TEST(Detector, StartResetsTheRunAndStopAlwaysCleansUp) {
  Fixture f;
  f.d.stop();  // nothing runs: still the pkill step and "idle"
  EXPECT_EQ(f.commands, (std::vector<std::vector<std::string>>{{"pkill", "-f", "vorelin_ir_web"}}));
  EXPECT_EQ(f.d.status(), "idle");

  f.use_memory_camera();
  f.d.start("kertas", nullptr, false);
  f.d._emit(4);
  f.d.set_auto_rearm(true);
  f.d.set_editing(vision::Editing::Kertas);
  ASSERT_TRUE(f.wait_status("berjalan"));
  EXPECT_TRUE(f.d.running());
  EXPECT_EQ(f.d.trial_shots(), (std::vector<std::int64_t>{4}));

  // A start while running stops the old run first and begins empty.
  f.d.start("baja", nullptr, true);
  EXPECT_TRUE(f.d.trial_shots().empty());
  EXPECT_FALSE(f.d.auto_rearm());
  EXPECT_EQ(f.d.editing(), vision::Editing::None);
  EXPECT_FALSE(f.d.popper_down());
  EXPECT_EQ(f.d.mode(), vision::Target::Baja);
  ASSERT_TRUE(f.wait_status("berjalan"));
  int before = f.reads.load();
  // The new worker keeps reading frames (polled: a loaded sanitizer build can be slow).
  testsupport::wait_until([&] { return f.reads.load() > before + 2; }, 5s);
  EXPECT_GT(f.reads.load(), before + 2);

  f.d.stop();
  EXPECT_FALSE(f.d.running());
  EXPECT_EQ(f.d.status(), "idle");
  EXPECT_EQ(f.d.live_workers(), 0);  // the worker has ended and been joined with the stop
  // The last frame of the run stays available for the video.
  EXPECT_TRUE(f.d.get_jpeg());
}

TEST(Detector, FailedOpeningsShowTheirSourcesFailureText) {
  Fixture f;
  f.d.set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
  f.d.start("baja", nullptr);
  EXPECT_TRUE(f.wait_status("gagal buka kamera IR \u2014 pastikan tablet MENYALA & coba lagi"));
  EXPECT_TRUE(f.d.running());  // until stopped

  // A webcam index that does not exist fails through the real opening path.
  f.d.set_source_opener(nullptr);
  testsupport::write_file(f.dir / "settings.json", R"({"source": {"type": "webcam", "id": 97}})");
  f.d.start("baja", nullptr);  // a run starts with the stored settings
  EXPECT_TRUE(f.wait_status("gagal buka webcam \u2014 cek izin kamera / pilih kamera lain")) << f.d.status();
  f.d.stop();
}

TEST(Detector, StopGivesUpWaitingAfterThreeSecondsAndTheOldWorkerCannotRevive) {
  Fixture f;
  std::atomic<bool> release{false};
  std::atomic<int> opened{0};
  f.d.set_source_opener([&](const vision::SourceSpec&, vision::OpenContext& ctx) {
    ++opened;
    ctx.set_status("membuka...");
    while (!release) std::this_thread::sleep_for(5ms);  // an opening that ignores the stop signal
    return vision::Opened{};
  });
  f.d.start("baja", nullptr);
  auto t0 = std::chrono::steady_clock::now();
  f.d.stop();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(f.d.status(), "idle");

  f.d.set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
  f.d.start("baja", nullptr);
  ASSERT_TRUE(f.wait_status("gagal buka kamera IR \u2014 pastikan tablet MENYALA & coba lagi"));
  // The new run's worker ends just after it shows its failure; the abandoned one is still opening.
  testsupport::wait_until([&] { return f.d.live_workers() <= 1; }, 5s);
  EXPECT_EQ(f.d.live_workers(), 1);
  release = true;  // the abandoned worker finishes now; its failure must not overwrite anything
  testsupport::wait_until([&] { return f.d.live_workers() <= 0; }, 5s);
  EXPECT_EQ(f.d.live_workers(), 0);
  EXPECT_EQ(f.d.status(), "gagal buka kamera IR \u2014 pastikan tablet MENYALA & coba lagi");
  f.d.stop();
}

// A camera that delivers a few frames and is then gone (unplugged, the stream ended).
class VanishingSource : public vision::FrameSource {
 public:
  VanishingSource(std::atomic<int>* reads, int frames) : reads_(reads), left_(frames) {}
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    if (left_-- <= 0) return vision::ReadStatus::Lost;
    ++*reads_;
    frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 10, 10));
    t = 0.0;
    return vision::ReadStatus::Frame;
  }

 private:
  std::atomic<int>* reads_;
  int left_;
};

TEST(Detector, ALostCameraIsShownAndOpenedAgainUntilItReturns) {
  Fixture f;
  std::atomic<int> reads{0}, openings{0};
  std::atomic<bool> back{false};
  testsupport::write_file(f.dir / "settings.json", R"({"source": {"type": "webcam", "id": 0}})");
  f.d.set_source_opener([&](const vision::SourceSpec&, vision::OpenContext&) {
    vision::Opened o;
    const int n = ++openings;
    if (n == 1)
      o.source = std::make_unique<VanishingSource>(&reads, 5);
    else if (back)
      o.source = std::make_unique<VanishingSource>(&reads, 1'000'000);
    return o;
  });
  f.d.start("baja", nullptr);
  ASSERT_TRUE(f.wait_status(vision::STATUS_WEBCAM_LOST)) << f.d.status();
  EXPECT_TRUE(f.d.running());
  // It keeps trying while the camera is away...
  testsupport::wait_until([&] { return openings.load() >= 3; }, 5s);
  EXPECT_GE(openings.load(), 3);
  EXPECT_EQ(f.d.status(), vision::STATUS_WEBCAM_LOST);
  // ...and carries on when it is back.
  back = true;
  ASSERT_TRUE(f.wait_status(vision::STATUS_RUNNING));
  const int before = reads.load();
  testsupport::wait_until([&] { return reads.load() > before + 3; }, 5s);
  EXPECT_GT(reads.load(), before + 3);
  f.d.stop();
  EXPECT_EQ(f.d.live_workers(), 0);
}

TEST(Detector, AStopWhileReconnectingEndsTheRunAtOnce) {
  Fixture f;
  std::atomic<int> reads{0};
  f.d.set_source_opener([&](const vision::SourceSpec&, vision::OpenContext&) {
    return vision::Opened{reads.load() == 0 ? std::make_unique<VanishingSource>(&reads, 2) : nullptr};
  });
  f.d.start("baja", nullptr);
  ASSERT_TRUE(f.wait_status(vision::STATUS_TABLET_LOST));
  auto t0 = std::chrono::steady_clock::now();
  f.d.stop();
  // Well under the stop's own 3 s wait: the pause between attempts ends with the stop signal.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(f.d.live_workers(), 0);
  EXPECT_EQ(f.d.status(), vision::STATUS_IDLE);
}

TEST(Detector, EmitGoesToTheCallbackOrTheTrialShots) {
  Fixture f;
  f.d.set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
  std::vector<std::int64_t> got;
  f.d.start("baja", [&](std::int64_t v) {
    got.push_back(v);
    if (v == 13) throw std::runtime_error("a failing callback");
  });
  f.d._emit(7);
  f.d._emit(13);  // swallowed
  f.d._emit(1);
  EXPECT_EQ(got, (std::vector<std::int64_t>{7, 13, 1}));
  EXPECT_TRUE(f.d.trial_shots().empty());

  f.d.start("campuran", nullptr, false);
  for (int v : {3, 0, 9}) f.d._emit(v);
  EXPECT_EQ(f.d.trial_shots(), (std::vector<std::int64_t>{3, 0, 9}));
  f.d.reset_trial();
  EXPECT_TRUE(f.d.trial_shots().empty());
  f.d.stop();
}

TEST(DetectorSettings, ReloadTakesWhatIsPresentAndKeepsTheRest) {
  Fixture f;
  EXPECT_EQ(f.d.threshold(), 200);
  EXPECT_EQ(f.d.source(), nlohmann::json({{"type", "tablet"}, {"id", 3}}));
  EXPECT_EQ(f.d.laser_mode(), vision::LaserMode::Auto);
  EXPECT_EQ(f.d.green_hsv(), (vision::GreenHsv{35, 90, 60}));

  testsupport::write_file(f.dir / "settings.json",
                          R"({"threshold": 180, "source": {"type": "webcam"}, "laser_mode": "hijau",
                              "green_hsv": {"h_max": 80, "s_min": "x"}})");
  f.d.tuning_store().reload();
  EXPECT_EQ(f.d.threshold(), 180);
  EXPECT_EQ(f.d.source(), nlohmann::json({{"type", "webcam"}}));
  EXPECT_EQ(f.d.laser_mode(), vision::LaserMode::Hijau);
  EXPECT_EQ(f.d.green_hsv(), (vision::GreenHsv{35, 80, 60}));

  // Keys that disappear, empty modes and broken files leave the last values.
  testsupport::write_file(f.dir / "settings.json", R"({"laser_mode": ""})");
  f.d.tuning_store().reload();
  EXPECT_EQ(f.d.threshold(), 180);
  EXPECT_EQ(f.d.laser_mode(), vision::LaserMode::Hijau);
  testsupport::write_file(f.dir / "settings.json", "{not json");
  f.d.tuning_store().reload();
  EXPECT_EQ(f.d.threshold(), 180);
}

TEST(DetectorSettings, SavingMergesAndKeepsUnknownKeys) {
  testsupport::TempDir dir;
  auto file = dir / "sub" / "settings.json";
  testsupport::write_file(file, R"({"tablet_device": "10.0.0.5:5555", "threshold": 200, "future": [1, 2]})");
  vision::save_settings(file, {{"threshold", 150}, {"green_hsv", {{"h_min", 40}, {"h_max", 85}, {"s_min", 70}}}});
  auto saved = testsupport::read_file(file);
  EXPECT_EQ(saved.find('\n'), std::string::npos);  // one compact line
  EXPECT_EQ(nlohmann::json::parse(saved),
            nlohmann::json::parse(R"({"tablet_device": "10.0.0.5:5555", "threshold": 150, "future": [1, 2],
                                      "green_hsv": {"h_min": 40, "h_max": 85, "s_min": 70}})"));

  testsupport::write_file(file, "[broken");
  vision::save_settings(file, {{"laser_mode", "ir"}});
  EXPECT_EQ(nlohmann::json::parse(testsupport::read_file(file)), nlohmann::json({{"laser_mode", "ir"}}));

  // A settings file that cannot be written is an error for the caller.
  std::filesystem::create_directories(dir / "blocked" / "settings.json");
  EXPECT_THROW(vision::save_settings(dir / "blocked" / "settings.json", {{"threshold", 1}}), std::exception);
}

// Nobody watching: the run processes frames (and measures them) but encodes none. A route that wants the picture
// gets it encoded then, once, however often it asks for the same frame.
TEST(Detector, FramesAreEncodedOnlyWhenSomebodyAsks) {
  Fixture f;
  f.use_memory_camera();
  f.d.start("kertas", nullptr, false);
  ASSERT_TRUE(f.wait_status("berjalan"));
  testsupport::wait_until([&] { return f.reads.load() >= 10; }, 5s);
  ASSERT_GE(f.reads.load(), 10);
  EXPECT_TRUE(f.d.feed().has_frame());
  EXPECT_EQ(f.d.feed().encodes(), 0u);
  // Meanwhile the run measures itself; nothing is measured once no camera runs.
  auto health = f.d.health();
  ASSERT_TRUE(health);
  EXPECT_GT(health->fps_olah, 0.0);
  EXPECT_GT(health->biaya_ms_p99, 0.0);

  f.d.stop();
  EXPECT_FALSE(f.d.health());
  auto first = f.d.get_jpeg();
  auto again = f.d.get_jpeg();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);  // the same shared bytes
  EXPECT_EQ(f.d.feed().encodes(), 1u);
}

TEST(Detector, TrialResetsFromTwoTabsWhileFramesFlowKeepTheRunGoing) {
  Fixture f;
  f.use_memory_camera();
  f.d.start("campuran", nullptr, false);
  ASSERT_TRUE(f.wait_status("berjalan"));
  f.d._emit(5);
  // Two resets at once, each twice, while the worker is taking frames: the worker applies them
  // between frames and carries on.
  std::vector<std::thread> tabs;
  for (int i = 0; i < 2; ++i)
    tabs.emplace_back([&] {
      for (int k = 0; k < 2; ++k) f.d.reset_trial();
    });
  for (auto& t : tabs) t.join();
  EXPECT_TRUE(f.d.trial_shots().empty());
  const int before = f.reads.load();
  EXPECT_TRUE(testsupport::wait_until([&] { return f.reads.load() > before + 5; }, 5s));
  EXPECT_EQ(f.d.status(), "berjalan");
  f.d.stop();
  EXPECT_EQ(f.d.live_workers(), 0);
}
