// Sessions started, finished and stopped from several threads at once through the real routes
// (double clicks, two tabs, a challenge finishing itself), over cameras that deliver flashes all
// the time. The application must survive it with exactly the runs it should have, and no shot of
// one run may ever count in another run's session.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/sqlite.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "vision/detector.h"
#include "vision/target_geometry.h"

namespace {

using testsupport::kForm;
constexpr int kSide = 200;  // the camera picture; the paper calibration spans all of it

// A camera that shows a short flash every 10 frames, always in the ring of its own value, with
// its own clock running 0.1 s per frame so shots come quickly without waiting in real time.
class FlashingCamera : public vision::FrameSource {
 public:
  explicit FlashingCamera(int value) {
    const double canvas_r = (10 - value) * vision::target::RING_W + vision::target::RING_W / 2;
    spot_ = cv::Point(kSide / 2 + static_cast<int>(canvas_r * kSide / vision::target::CANVAS), kSide / 2);
  }
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    frame = cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar(20, 20, 20));
    if (n_ % 10 >= 8) cv::circle(frame, spot_, 3, cv::Scalar(255, 255, 255), cv::FILLED);
    t = 1.0e9 + 0.1 * n_++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return vision::ReadStatus::Frame;
  }

 private:
  cv::Point spot_;
  long n_ = 0;
};

}  // namespace

TEST(RunsUnderConcurrency, StartsFinishesAndStopsFromManyThreadsKeepEveryShotInItsOwnSession) {
  testsupport::TestApp app;
  testsupport::write_file(app.data_dir() / "paper_calib.json",
                          nlohmann::json{{"points", {{0, 0}, {kSide, 0}, {kSide, kSide}, {0, kSide}}}}.dump());
  // Each run's camera flashes in the ring of a value of its own (neighbouring runs always differ),
  // so a session holding two different values got a shot from another run.
  app.detector().set_source_opener([](const vision::SourceSpec&, vision::OpenContext& ctx) {
    return vision::Opened{std::make_unique<FlashingCamera>(static_cast<int>(ctx.run % 10) + 1)};
  });

  std::atomic<int> failures{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&, u] {
      std::mt19937 rng(static_cast<unsigned>(u) * 7919u + 1u);
      auto c = app.client();
      for (int i = 0; i < 12; ++i) {
        const unsigned pick = rng() % 4;
        httplib::Result r =
            pick < 2 ? c.Post("/sesi/mulai", "nama=U" + std::to_string(u) + "&target=kertas&tipe=free_fire", kForm)
            // Completes itself after three shots: its finisher stops its own run meanwhile.
            : pick == 2
                ? c.Post("/sesi/mulai",
                         "nama=C" + std::to_string(u) + "&target=kertas&tipe=challenge&target_tembakan=3", kForm)
                : c.Post("/sesi/selesai", "", kForm);
        if (!r || r->status != 302) ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
      }
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(failures.load(), 0);

  // However the threads interleaved, one more session runs long enough to score (on a slow
  // sanitizer build the random ones may all have been short).
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Akhir&target=kertas&tipe=free_fire", kForm)->status, 302);
  testsupport::wait_until([&] { return app.state()["jumlah"].get<int>() >= 2; }, std::chrono::seconds(10));

  // A last finish stops whatever still runs; then no worker may be left.
  ASSERT_EQ(c.Post("/sesi/selesai", "", kForm)->status, 302);
  testsupport::wait_until([&] { return app.detector().live_workers() == 0; }, std::chrono::seconds(5));
  EXPECT_EQ(app.detector().live_workers(), 0);
  EXPECT_FALSE(app.detector().running());
  EXPECT_EQ(app.detector().status(), vision::STATUS_IDLE);
  EXPECT_FALSE(app.live().current());

  // Every stored session holds the shots of one run only.
  sql::Db db(app.data_dir() / "vorelin.db");
  auto st = db.prepare("SELECT nama, shots FROM sesi");
  int rows = 0, with_shots = 0;
  while (st.step()) {
    ++rows;
    std::set<std::int64_t> values;
    for (const auto& shot : nlohmann::json::parse(st.text(1))) values.insert(shot["nilai"].get<std::int64_t>());
    with_shots += !values.empty();
    EXPECT_LE(values.size(), 1u) << st.text(0) << " " << st.text(1);
  }
  EXPECT_GT(rows, 0);
  EXPECT_GT(with_shots, 0);  // the cameras did deliver shots, so the check above means something
}
