// The tablet camera with stand-ins for adb and scrcpy: the commands sent to the tablet, the
// capture opened from the pipe by the stream decoder, the watchdog, the retries, and
// stops at every step. No test leaves a process behind.
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "scene/scene.h"
#include "support/child.h"
#include "support/tablet_standins.h"
#include "support/test_app.h"
#include "vision/detector.h"
#include "vision/tablet.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// open_tablet on a thread of its own, as a run's frame worker calls it, noting the status texts.
class Acquisition {
 public:
  Acquisition(vision::TabletConfig config, nlohmann::json source) {
    thread_.start([this, config, source](common::StopSignal& stop) {
      vision::OpenContext ctx{stop, [this](const std::string& text) {
                                std::lock_guard lk(m_);
                                statuses_.push_back(text);
                              }};
      vision::Opened opened = vision::open_tablet(config, vision::SourceSpec::from_json(source), ctx);
      opened_ = opened.source != nullptr;
    });
  }
  void stop() { thread_.request_stop(); }
  bool finished_within(std::chrono::milliseconds limit) {
    return thread_.wait_finished(std::chrono::duration<double>(limit).count());
  }
  bool opened() const { return opened_; }
  std::vector<std::string> statuses() const {
    std::lock_guard lk(m_);
    return statuses_;
  }
  bool saw(const std::string& status) const {
    auto s = statuses();
    return std::find(s.begin(), s.end(), status) != s.end();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> statuses_;
  std::atomic<bool> opened_{false};
  common::OwnedThread thread_;
};

std::vector<pid_t> all_pids(const testsupport::TabletStandins& s) {
  auto pids = s.pids("adb");
  auto more = s.pids("scrcpy");
  pids.insert(pids.end(), more.begin(), more.end());
  return pids;
}

// Every stand-in and whatever it started has ended and been collected.
bool nothing_left(const testsupport::TabletStandins& s) {
  return wait_until([&] { return testsupport::processes_in_groups(all_pids(s)).empty(); }, 10s);
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

struct DetectorFixture {
  testsupport::TempDir dir;
  std::mutex m;  // before the detector: its last stop still records a command
  std::vector<std::vector<std::string>> commands;
  vision::Detector d{dir.path()};
  explicit DetectorFixture(const vision::TabletConfig& config) {
    d.set_tablet_config(config);
    d.set_command_runner([this](const std::vector<std::string>& argv) {
      std::lock_guard lk(m);
      commands.push_back(argv);
    });
  }
  bool wait_status(const std::string& want, std::chrono::milliseconds limit) {
    return wait_until([&] { return d.status() == want; }, limit);
  }
};

// Text, always the same: random bytes now and then pass FFmpeg's format probe as some raw codec.
// Then it waits to be ended, as scrcpy does, so every failed attempt logs "scrcpy ended" once
// its streamer is ended and the pause before the next attempt begins. It notes that it writes
// before it does: the capture may refuse the stream and end it mid-write, and a line after the
// write would then never come.
const std::string kGarbage = testsupport::scrcpy_notes_its_end() +
                             "echo 'scrcpy writes' >> \"$(dirname \"$0\")/calls.log\"\n"
                             "yes 'bukan video' | head -c 200000 > \"$out\"\n"
                             "sleep 600 & wait\n";

}  // namespace

TEST(TabletStream, WakesTheTabletAndStartsScrcpyWithItsExactArguments) {
  testsupport::TempDir t;
  testsupport::TabletStandins s(t / "tools", "", testsupport::scrcpy_never_opens());
  Acquisition a(s.config(), {{"type", "tablet"}, {"id", " 5 "}});
  ASSERT_TRUE(wait_until([&] { return testsupport::read_lines(s.dir() / "scrcpy.waiting").size() == 1; }, 30s));

  EXPECT_EQ(s.arguments("adb"), (std::vector<std::string>{
                                    "[connect][127.0.0.1:5555]",
                                    "[-s][127.0.0.1:5555][shell][svc][power][stayon][true]",
                                    "[-s][127.0.0.1:5555][shell][settings][put][system][screen_off_timeout][1800000]",
                                    "[-s][127.0.0.1:5555][shell][input][keyevent][KEYCODE_WAKEUP]",
                                    "[-s][127.0.0.1:5555][shell][input][keyevent][KEYCODE_WAKEUP]",
                                    "[-s][127.0.0.1:5555][shell][input][keyevent][82]",
                                    "[-s][127.0.0.1:5555][shell][am][force-stop][com.mediatek.camera]",
                                }));
  EXPECT_EQ(s.arguments("scrcpy")[0],
            "[-s][127.0.0.1:5555][--video-source=camera][--camera-id=5][--no-audio][--no-window][--max-size=800]"
            "[--camera-fps=30][--video-bit-rate=4M][--record-format=mkv][--record=" +
                s.pipe().string() + "]");
  // scrcpy was found in adb's folder, which leads its PATH, and records into a fresh named pipe.
  const auto paths = testsupport::read_lines(s.dir() / "scrcpy.env");
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0].rfind(s.dir().string() + ":", 0), 0u) << paths[0];
  struct stat st {};
  ASSERT_EQ(::stat(s.pipe().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(a.statuses(), (std::vector<std::string>{"menyalakan kamera IR (coba 1/4)..."}));

  // A stop while the capture waits for the stream ends everything at once.
  a.stop();
  EXPECT_TRUE(a.finished_within(5s));
  EXPECT_FALSE(a.opened());
  EXPECT_TRUE(nothing_left(s));
  EXPECT_EQ(count(s.calls(), "scrcpy ended"), 1u);  // it was asked to end
}

TEST(TabletStream, AScrcpyThatNeverOpensThePipeFailsTheAttemptAfterTheWatchdog) {
  testsupport::TempDir t;
  testsupport::TabletStandins s(
      t / "tools", "",
      "[ -p \"$out\" ] && stat -c %i \"$out\" >> \"$(dirname \"$0\")/inodes\"\n" + testsupport::scrcpy_never_opens());
  vision::TabletConfig config = s.config();
  config.open_timeout = 3s;  // the product waits 15 s; the rule is the same
  Acquisition a(config, {{"type", "tablet"}});
  auto inodes = [&] { return testsupport::read_lines(s.dir() / "inodes"); };
  ASSERT_TRUE(wait_until([&] { return inodes().size() == 1; }, 30s));
  const auto launched = std::chrono::steady_clock::now();
  // A second name keeps this pipe's inode number from being reused by the next one.
  std::filesystem::create_hard_link(s.pipe(), s.dir() / "first-pipe");
  ASSERT_TRUE(wait_until([&] { return a.saw("menyalakan kamera IR (coba 2/4)..."); }, 60s));
  const auto retried = std::chrono::steady_clock::now();
  // 3 s for the capture to open, then the 2 s pause after the failed attempt.
  EXPECT_GE(retried - launched, 4s);
  EXPECT_EQ(count(s.calls(), "scrcpy ended"), 1u);                                 // the watchdog ended the streamer
  EXPECT_NE(s.arguments("scrcpy")[0].find("[--camera-id=3]"), std::string::npos);  // no id: camera 3

  // The next attempt starts from the wake-up again, with the pipe made anew.
  ASSERT_TRUE(wait_until([&] { return inodes().size() == 2; }, 30s));
  EXPECT_NE(inodes()[0], inodes()[1]);
  EXPECT_EQ(count(s.calls(), "adb connect 127.0.0.1:5555"), 2u);

  a.stop();
  EXPECT_TRUE(a.finished_within(5s));
  EXPECT_FALSE(a.opened());
  EXPECT_TRUE(nothing_left(s));
}

TEST(TabletStream, ASilentTabletIsNamedWithWhereToChangeItWhileTheAttemptsGoOn) {
  testsupport::TempDir t;
  testsupport::TabletStandins s(t / "tools", "", testsupport::scrcpy_never_opens());
  vision::TabletConfig config = s.config();
  config.notice_after = 300ms;
  Acquisition a(config, {{"type", "tablet"}});
  const std::string notice = vision::tablet_silent_status(1, "127.0.0.1:5555");
  ASSERT_TRUE(wait_until([&] { return a.saw(notice); }, 10s));
  EXPECT_NE(notice.find("127.0.0.1:5555"), std::string::npos);
  EXPECT_NE(notice.find("Kalibrasi, panel Tablet"), std::string::npos);
  EXPECT_EQ(a.statuses().front(), vision::tablet_attempt_status(1));
  EXPECT_FALSE(a.finished_within(0ms));  // the watchdog's attempts carry on behind the notice

  a.stop();
  EXPECT_TRUE(a.finished_within(5s));
  EXPECT_FALSE(a.opened());
  EXPECT_TRUE(nothing_left(s));
}

TEST(TabletStream, APipeOfGarbageFailsTheAttemptAndAStopInThePauseEndsAtOnce) {
  testsupport::TempDir t;
  testsupport::TabletStandins s(t / "tools", "", kGarbage);
  vision::TabletConfig config = s.config();
  config.open_timeout = std::chrono::minutes(10);  // only the refusal can end an attempt
  Acquisition a(config, {{"type", "tablet"}});
  // The capture cannot make sense of the stream: the attempt fails and the next one begins.
  ASSERT_TRUE(wait_until([&] { return a.saw("menyalakan kamera IR (coba 2/4)..."); }, 60s));
  // The second streamer wrote its garbage and was ended when the capture refused it; the 2 s
  // pause follows at once. Aim into it.
  ASSERT_TRUE(wait_until([&] { return count(s.calls(), "scrcpy ended") == 2; }, 30s));
  EXPECT_EQ(count(s.calls(), "scrcpy writes"), 2u);
  std::this_thread::sleep_for(600ms);
  a.stop();
  EXPECT_TRUE(a.finished_within(1s));  // the pause would have lasted longer
  EXPECT_FALSE(a.opened());
  EXPECT_EQ(count(s.calls(), "adb connect 127.0.0.1:5555"), 2u);  // no further attempt
  EXPECT_EQ(a.statuses().size(), 2u);
  EXPECT_TRUE(nothing_left(s));
}

TEST(TabletStream, AnAdbThatHangsIsCutOffAndTheRunRetriesAndStops) {
  testsupport::TempDir t;
  testsupport::TabletStandins s(t / "tools", "case \"$1\" in connect) exec sleep 600;; esac\n", kGarbage);
  DetectorFixture f(s.config());
  f.d.start("baja", nullptr, false);
  // The hanging connect is ended at its limit; the attempt goes on, fails and is retried.
  ASSERT_TRUE(f.wait_status("menyalakan kamera IR (coba 2/4)...", 90s)) << f.d.status();
  EXPECT_TRUE(testsupport::process_gone(s.pids("adb")[0]));
  ASSERT_TRUE(wait_until([&] { return count(s.calls(), "adb connect 127.0.0.1:5555") == 2; }, 30s));

  // Stopped while adb hangs again: the worker ends within the stop's wait, nothing is left.
  f.d.stop();
  EXPECT_EQ(f.d.live_workers(), 0);
  EXPECT_EQ(f.d.status(), vision::STATUS_IDLE);
  EXPECT_TRUE(nothing_left(s));
  std::lock_guard lk(f.m);
  EXPECT_EQ(f.commands.back(), (std::vector<std::string>{"pkill", "-f", vision::streamer_pattern(s.config())}));
}

TEST(TabletStream, AStreamThatTurnsToGarbageIsLostAndOpenedAgain) {
  testsupport::TempDir t;
  scene::SceneConfig config = scene::standard_config(scene::Laser::ir);
  config.frames = 60;
  scene::Scene scene(config);
  ASSERT_TRUE(scene::write_mkv(scene, t / "clip.mkv").ok);
  // Two seconds of picture, then noise while the pipe stays open: a tablet that dropped off the
  // network while scrcpy holds on.
  testsupport::TabletStandins s(t / "tools", "",
                                "if [ \"$n\" = 1 ]; then\n"
                                "  { ffmpeg -hide_banner -loglevel error -nostdin -re -i '" +
                                    (t / "clip.mkv").string() +
                                    "' -c copy -f matroska -\n"
                                    "    while :; do head -c 4096 /dev/urandom; sleep 0.1; done; } > \"$out\"\n"
                                    "fi\n" +
                                    testsupport::scrcpy_never_opens());
  DetectorFixture f(s.config());
  f.d.start("baja", nullptr, false);
  ASSERT_TRUE(f.wait_status(vision::STATUS_RUNNING, 60s)) << f.d.status();
  ASSERT_TRUE(f.wait_status(vision::STATUS_TABLET_LOST, 30s)) << f.d.status();
  EXPECT_TRUE(f.d.get_jpeg());  // the picture arrived before the noise
  // The first streamer held its pipe open, so it had to be ended for the read to return.
  EXPECT_TRUE(wait_until([&] { return testsupport::processes_in_groups({s.pids("scrcpy")[0]}).empty(); }, 10s));
  ASSERT_TRUE(wait_until([&] { return s.calls_of("scrcpy").size() == 2; }, 30s));  // opened again

  f.d.stop();
  EXPECT_EQ(f.d.live_workers(), 0);
  EXPECT_TRUE(nothing_left(s));
}

TEST(TabletStream, ASessionScoresTheFlashesStreamedThroughThePipe) {
  testsupport::TempDir clips;
  scene::Scene scene(scene::standard_config(scene::Laser::ir));
  auto written = scene::write_mkv(scene, clips / "clip.mkv");
  ASSERT_TRUE(written.ok) << written.error;
  testsupport::TabletStandins s(clips / "tools", "", testsupport::scrcpy_streams_once(clips / "clip.mkv"));

  testsupport::TestApp app;
  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : scene.config().sheet_corners) points.push_back({c.x, c.y});
  testsupport::write_file(app.data_dir() / "paper_calib.json", nlohmann::json{{"points", points}}.dump());
  app.detector().set_tablet_config(s.config());
  app.detector().set_source_opener(nullptr);  // the real opener: the tablet

  auto c = app.client();
  auto start = c.Post("/sesi/mulai", "nama=Tablet&target=kertas&tipe=free_fire", "application/x-www-form-urlencoded");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->get_header_value("Location"), "/sesi/live");

  std::vector<std::int64_t> want;
  for (const auto& flash : scene.flashes()) want.push_back(flash.value);
  // scrcpy plays the clip once at its own pace; when it has ended the camera counts as lost.
  nlohmann::json state;
  bool ran = false;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = c.Get("/api/state");
        if (!r) return false;
        state = nlohmann::json::parse(r->body);
        ran = ran || state["cam"] == vision::STATUS_RUNNING;
        return state["cam"] == vision::STATUS_TABLET_LOST;
      },
      120s))
      << state.dump();
  EXPECT_TRUE(ran);
  EXPECT_EQ(state["shots"].get<std::vector<std::int64_t>>(), want);

  // Finishing the session stops the camera while it is being opened again.
  ASSERT_EQ(c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded")->status, 302);
  EXPECT_EQ(app.detector().live_workers(), 0);
  EXPECT_TRUE(nothing_left(s));
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
}

TEST(TabletStream, TwoStartsAndTwoStopsAtOnceLeaveOneCameraAndThenNone) {
  testsupport::TempDir t;
  scene::SceneConfig config = scene::standard_config(scene::Laser::ir);
  config.frames = 150;
  ASSERT_TRUE(scene::write_mkv(scene::Scene(config), t / "clip.mkv").ok);
  // Every scrcpy streams the clip, so whichever start wins has a picture.
  testsupport::TabletStandins s(t / "tools", "",
                                "exec ffmpeg -hide_banner -loglevel error -nostdin -re -i '" +
                                    (t / "clip.mkv").string() + "' -c copy -f matroska -y \"$out\"\n");
  DetectorFixture f(s.config());
  // Two tabs press start together, then stop together: one camera runs, then none, and no
  // scrcpy or decoder is left behind.
  std::vector<std::thread> tabs;
  for (int i = 0; i < 2; ++i) tabs.emplace_back([&] { f.d.start("kertas", nullptr, false); });
  for (auto& tab : tabs) tab.join();
  ASSERT_TRUE(f.wait_status(vision::STATUS_RUNNING, 60s)) << f.d.status();
  EXPECT_TRUE(wait_until([&] { return f.d.live_workers() == 1; }, 10s)) << f.d.live_workers();
  EXPECT_TRUE(wait_until([&] { return f.d.get_jpeg().has_value(); }, 10s));

  tabs.clear();
  for (int i = 0; i < 2; ++i) tabs.emplace_back([&] { f.d.stop(); });
  for (auto& tab : tabs) tab.join();
  EXPECT_EQ(f.d.live_workers(), 0);
  EXPECT_EQ(f.d.status(), "idle");
  EXPECT_TRUE(nothing_left(s));
}
