// End to end: a generated recording read through OpenCV's FFmpeg backend drives a live session
// on the real server, and the session receives exactly the ground-truth ring values in order.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "scene/scene.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "vision/detector.h"
#include "vision/file_source.h"
#include "common/clock.h"

TEST(RecordedSession, AnMkvClipScoresTheGroundTruthThroughTheServer) {
  testsupport::TempDir clips;
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  auto written = scene::write_mkv(s, clips / "clip.mkv");
  ASSERT_TRUE(written.ok) << written.error;

  testsupport::TestApp app;
  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : s.config().sheet_corners) points.push_back({c.x, c.y});
  testsupport::write_file(app.data_dir() / "paper_calib.json", nlohmann::json{{"points", points}}.dump());
  auto clip = clips / "clip.mkv";
  // The clip plays once; when it has ended the camera counts as lost and cannot be reopened.
  auto played = std::make_shared<std::atomic<bool>>(false);
  app.detector().set_source_opener([clip, played](const vision::SourceSpec&, vision::OpenContext&) {
    vision::Opened opened;
    if (!played->exchange(true)) opened.source = vision::FileSource::open(clip, common::steady_seconds());
    return opened;
  });

  auto c = app.client();
  auto start = c.Post("/sesi/mulai", "nama=Rekaman&target=kertas&tipe=free_fire", "application/x-www-form-urlencoded");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->get_header_value("Location"), "/sesi/live");

  std::vector<std::int64_t> want;
  for (const auto& f : s.flashes()) want.push_back(f.value);
  // The clip is read as fast as it decodes; once it has ended the run says the camera is lost
  // (and keeps trying to open it again), so every frame has been processed by then.
  nlohmann::json state;
  testsupport::wait_until(
      [&] {
        state = nlohmann::json::parse(c.Get("/api/state")->body);
        return state["cam"] == vision::STATUS_TABLET_LOST;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(state["cam"], vision::STATUS_TABLET_LOST);
  EXPECT_EQ(state["shots"].get<std::vector<std::int64_t>>(), want);
  // The annotated frames reached the video route's source.
  EXPECT_TRUE(app.detector().get_jpeg());

  ASSERT_EQ(c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded")->status, 302);
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
}
