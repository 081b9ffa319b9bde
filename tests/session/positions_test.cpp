// Where every shot landed, kept with its value: paper positions from a generated camera clip
// through the live session into the stored row, steel hits with their plate, and the value-only
// path that still records a shot without a place.
#include <algorithm>
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "scene/scene.h"
#include "session/live_fixture.h"
#include "support/processes.h"
#include "vision/detector.h"
#include "vision/target_geometry.h"

namespace {

// Plays a clip once as fast as the frame worker takes it, on the clip's own clock, then reports
// the camera lost: by then every frame has been processed.
class ClipOnce : public vision::FrameSource {
 public:
  explicit ClipOnce(std::shared_ptr<const scene::Scene> clip) : clip_(std::move(clip)) {}
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    if (next_ >= clip_->frame_count()) return vision::ReadStatus::Lost;
    frame = clip_->frame(next_);
    t = 1000.0 + clip_->time(next_);
    ++next_;
    return vision::ReadStatus::Frame;
  }

 private:
  std::shared_ptr<const scene::Scene> clip_;
  int next_ = 0;
};

nlohmann::json stored_shots(testsupport::LiveFixture& f) {
  auto rows = f.rows();
  if (rows.size() != 1) return nullptr;
  return nlohmann::json::parse(rows[0]["shots"].get<std::string>());
}

}  // namespace

TEST(ShotPositions, PaperPositionsFromACameraClipReachTheStoredRowWithinAMillimetre) {
  // Three of the standard clip's flashes, as close together as shots may come: the bull, a shot
  // far out and the miss beyond the rings (kept short: every frame is rendered and searched).
  auto cfg = scene::standard_config(scene::Laser::ir);
  auto miss = std::find_if(cfg.flashes.begin(), cfg.flashes.end(), [](const scene::FlashSpec& fl) {
    return cv::norm(fl.print - vision::target::CENTER) > vision::target::OUTER_R;
  });
  ASSERT_NE(miss, cfg.flashes.end());
  cfg.flashes = {{cfg.flashes.front().print, 12, 3}, {cfg.flashes[4].print, 40, 3}, {miss->print, 68, 3}};
  cfg.frames = 75;
  auto clip = std::make_shared<const scene::Scene>(cfg);
  testsupport::LiveFixture f;
  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : clip->config().sheet_corners) points.push_back({c.x, c.y});
  testsupport::write_file(f.dir / "paper_calib.json", nlohmann::json{{"points", points}}.dump());
  auto played = std::make_shared<std::atomic<bool>>(false);
  f.detector.set_source_opener([clip, played](const vision::SourceSpec&, vision::OpenContext&) {
    vision::Opened opened;
    if (!played->exchange(true)) opened.source = std::make_unique<ClipOnce>(clip);
    return opened;
  });

  session::StartForm form;
  form.target = "kertas";
  form.jarak_m = "7,5";
  ASSERT_EQ(f.live.begin(form).url, "/sesi/live");
  ASSERT_TRUE(testsupport::wait_until([&] { return f.detector.status() == vision::STATUS_TABLET_LOST; },
                                      std::chrono::seconds(60)));
  // The live state already carries the positions, one entry per shot.
  const auto state = f.state();
  ASSERT_EQ(state["posisi_mm"].size(), clip->flashes().size());
  ASSERT_EQ(f.live.finish_by_hand(), session::FinishResult::Stored);

  const auto shots = stored_shots(f);
  ASSERT_EQ(shots.size(), clip->flashes().size());
  for (std::size_t i = 0; i < shots.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& truth = clip->flashes()[i];
    const cv::Point2d want = vision::target::to_mm(truth.print);
    EXPECT_EQ(shots[i]["nilai"], truth.value);
    ASSERT_TRUE(shots[i].contains("x_mm") && shots[i].contains("y_mm")) << shots[i];
    EXPECT_NEAR(shots[i]["x_mm"].get<double>(), want.x, 1.0);
    EXPECT_NEAR(shots[i]["y_mm"].get<double>(), want.y, 1.0);
    EXPECT_EQ(state["posisi_mm"][i][0], shots[i]["x_mm"]);
    EXPECT_FALSE(shots[i].contains("zona"));
  }
  // The miss on the paper outside the rings keeps its position as well.
  EXPECT_TRUE(std::any_of(shots.begin(), shots.end(), [](const auto& s) { return s["nilai"] == 0; }));
  EXPECT_DOUBLE_EQ(f.rows()[0]["jarak_m"].get<double>(), 7.5);
}

TEST(ShotPositions, SteelHitsNameTheirPlateAndValueOnlyShotsHaveNoPlace) {
  testsupport::LiveFixture f;
  const nlohmann::json zones{
      {"version", 2},
      {"zones",
       {{{"cx", 100}, {"cy", 100}, {"r", 20}, {"device_id", 3}, {"channel", 2}, {"label", "Kiri"}},
        {{"cx", 300}, {"cy", 100}, {"r", 20}, {"device_id", 4}, {"channel", 1}, {"label", "Kanan"}}}}};
  testsupport::write_file(f.dir / "zone.json", zones.dump());
  session::StartForm form;
  form.target = "baja";
  ASSERT_EQ(f.live.begin(form).url, "/sesi/live");
  ASSERT_TRUE(testsupport::wait_until([&] { return f.live.current() != nullptr; }, std::chrono::seconds(5)));

  ASSERT_TRUE(f.detector._fire_zone_at(300, 100, 1.0));
  ASSERT_TRUE(f.detector._fire_zone_at(100, 100, 2.0));
  EXPECT_EQ(f.live.on_shot(0), session::ShotResult::Recorded);  // /api/hit with only a value
  ASSERT_EQ(f.live.finish_by_hand(), session::FinishResult::Stored);

  const auto shots = stored_shots(f);
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0]["zona"], "Kanan");
  EXPECT_EQ(shots[0]["papan"], 4);
  EXPECT_EQ(shots[0]["kanal"], 1);
  EXPECT_EQ(shots[1]["zona"], "Kiri");
  EXPECT_EQ(shots[1]["papan"], 3);
  EXPECT_EQ(shots[1]["kanal"], 2);
  for (const auto& s : shots) EXPECT_FALSE(s.contains("x_mm")) << s;
  EXPECT_EQ(shots[2], (nlohmann::json{{"nilai", 0}, {"t", 0.0}, {"t0", 0.0}}));
  EXPECT_TRUE(f.rows()[0]["jarak_m"].is_null());
}
