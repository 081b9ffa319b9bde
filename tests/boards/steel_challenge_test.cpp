// A hit-count challenge on steel, end to end: generated camera frames at their real pace, plates
// on a simulated board that fall when hit and stand up again 2 s later, a challenge that counts
// more hits than there are plates, and the stored row.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "boards/sim_board.h"
#include "common/sqlite.h"
#include "scene/scene.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "vision/detector.h"
#include "common/clock.h"

namespace {

// Plays a clip at the pace it was filmed, stamped with steady-clock time as a camera is, then
// stays dark.
class PacedClip : public vision::FrameSource {
 public:
  explicit PacedClip(std::shared_ptr<const scene::Scene> clip)
      : clip_(std::move(clip)), start_(common::steady_seconds()) {}
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    const int i = std::min(next_, clip_->frame_count() - 1);
    const double due = start_ + clip_->time(next_);
    const double wait = due - common::steady_seconds();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    frame = clip_->frame(i);
    t = due;
    ++next_;
    return vision::ReadStatus::Frame;
  }

 private:
  std::shared_ptr<const scene::Scene> clip_;
  double start_;
  int next_ = 0;
};

}  // namespace

TEST(SteelChallenge, PlatesFallAndStandUpOnTheBoardUntilTheHitCountIsReached) {
  // Two plates hit at 1.0 s and 2.0 s; the first is hit again at 4.33 s, after both stood up.
  auto cfg = scene::standard_config(scene::Laser::ir);
  const cv::Point2d plate_a = cfg.flashes[0].print, plate_b = cfg.flashes[3].print;
  cfg.flashes = {{plate_a, 30, 3}, {plate_b, 60, 3}, {plate_a, 130, 3}};
  cfg.frames = 150;
  auto clip = std::make_shared<const scene::Scene>(cfg);

  testsupport::SimBoard board({"--channels", "2"});
  testsupport::TestApp app;
  testsupport::write_file(app.data_dir() / "devices.json",
                          nlohmann::json{{"devices", {{{"id", 1}, {"ip", board.address()}}}}}.dump());
  const auto& truth = clip->flashes();
  nlohmann::json zones = nlohmann::json::array();
  zones.push_back({{"cx", static_cast<int>(truth[0].camera.x)},
                   {"cy", static_cast<int>(truth[0].camera.y)},
                   {"r", 20},
                   {"device_id", 1},
                   {"channel", 1},
                   {"label", "Kiri"}});
  zones.push_back({{"cx", static_cast<int>(truth[1].camera.x)},
                   {"cy", static_cast<int>(truth[1].camera.y)},
                   {"r", 20},
                   {"device_id", 1},
                   {"channel", 2},
                   {"label", "Kanan"}});
  testsupport::write_file(app.data_dir() / "zone.json", nlohmann::json{{"version", 2}, {"zones", zones}}.dump());
  app.detector().set_source_opener([clip](const vision::SourceSpec&, vision::OpenContext&) {
    return vision::Opened{std::make_unique<PacedClip>(clip)};
  });

  auto c = app.client();
  const auto started = std::chrono::steady_clock::now();
  auto start = c.Post("/sesi/mulai", "nama=Baja&target=baja&tipe=challenge&challenge_kind=hit_count&target_tembakan=3",
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->get_header_value("Location"), "/sesi/live");

  // The challenge completes itself; its finisher stores it and stops the camera. The clip lasts
  // 5 s, but every frame is processed, and a loaded sanitizer build works through them at a
  // quarter of their pace or less.
  nlohmann::json state;
  testsupport::wait_until(
      [&] {
        state = nlohmann::json::parse(c.Get("/api/state")->body);
        return state["selesai"] == true && !app.detector().running();
      },
      std::chrono::seconds(60));
  ASSERT_EQ(state["selesai"], true) << state.dump();
  const double seen_done = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(state["shots"], nlohmann::json({1, 1, 1}));
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);

  // On the board: each fall, and the stand-up of each plate 2 s after its fall, one channel each.
  ASSERT_TRUE(board.wait_for_requests(5)) << board.output();
  EXPECT_EQ(board.requests(), (std::vector<std::string>{"POST /hit?ch=1", "POST /hit?ch=2", "POST /reset?ch=1",
                                                        "POST /reset?ch=2", "POST /hit?ch=1"}));

  sql::Db db(app.data_dir() / "vorelin.db");
  auto row =
      db.prepare("SELECT mode, skor, jumlah_tembakan, akurasi, target_n, tipe, durasi_challenge, shots FROM sesi");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), "baja/challenge");
  EXPECT_EQ(row.int64(1), 3);
  EXPECT_EQ(row.int64(2), 3);
  EXPECT_EQ(row.int64(3), 100);
  EXPECT_EQ(row.int64(4), 3);
  EXPECT_EQ(row.text(5), "challenge");
  // The challenge's time runs from its first hit to the hit that completed it, as the session saw
  // them (a loaded machine may hand a flash over late, so not the clip's 3.33 s exactly): the
  // stored shots carry those times, and the span leaves out the second before the first plate
  // was hit, which no lag can shorten.
  const auto shots = nlohmann::json::parse(row.text(7));
  ASSERT_EQ(shots.size(), 3u) << shots.dump();
  EXPECT_EQ(shots[0]["t"].get<double>(), 0.0);
  EXPECT_GT(shots[1]["t"].get<double>(), 0.0);
  EXPECT_GT(shots[2]["t"].get<double>(), shots[1]["t"].get<double>());
  EXPECT_NEAR(row.real(6), shots[2]["t"].get<double>(), 0.001);
  EXPECT_LT(row.real(6), seen_done - 0.9);
}
