// The frame loop on generated camera clips: what fires, when, with which value.
#include "vision/frame_loop.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "scene/scene.h"
#include "support/temp_dir.h"
#include "vision/target_geometry.h"

namespace {

constexpr double kClockStart = 1.7e9;  // a live run's clock is wall-clock time

struct Loop {
  testsupport::TempDir dir;
  vision::Detector d{dir.path()};
  std::vector<std::int64_t> emitted;

  Loop() {
    d.set_command_runner([](const std::vector<std::string>&) {});
  }
  void calibrate(const scene::Scene& s) {
    nlohmann::json points = nlohmann::json::array();
    for (const auto& c : s.config().sheet_corners) points.push_back({c.x, c.y});
    testsupport::write_file(dir / "paper_calib.json", nlohmann::json{{"points", points}}.dump());
  }
  void begin(const std::string& mode, bool scoring = true, std::string laser = "ir") {
    testsupport::write_file(dir / "settings.json", nlohmann::json{{"laser_mode", laser}}.dump());
    d.prepare_run(
        mode, [this](std::int64_t v) { emitted.push_back(v); }, scoring);
  }
  // Every frame through one processor; `edit` may change a frame before it is processed.
  std::vector<std::pair<int, vision::FiredShot>> play(const scene::Scene& s,
                                                      const std::function<void(int, cv::Mat&)>& edit = {}) {
    vision::FrameProcessor p(d);
    std::vector<std::pair<int, vision::FiredShot>> fired;
    for (int i = 0; i < s.frame_count(); ++i) {
      cv::Mat f = s.frame(i);
      if (edit) edit(i, f);
      for (const auto& shot : p.process(f, kClockStart + s.time(i)).fired) fired.emplace_back(i, shot);
      last_armed = p.armed();
    }
    return fired;
  }
  bool last_armed = true;
};

std::vector<std::int64_t> truth_values(const scene::Scene& s) {
  std::vector<std::int64_t> v;
  for (const auto& f : s.flashes()) v.push_back(f.value);
  return v;
}

scene::SceneConfig flashes_at(std::vector<int> frames, int length = 3) {
  auto cfg = scene::standard_config(scene::Laser::ir);
  auto first = cfg.flashes.front();
  cfg.flashes.clear();
  for (int f : frames) cfg.flashes.push_back({first.print, f, length});
  cfg.frames = frames.back() + 15;
  return cfg;
}

void cover_marker(cv::Mat& frame, const scene::Scene& s, int id) {
  // A hand over the corner of the sheet where marker `id` is printed.
  const auto centre = vision::target::marker_centers().at(id);
  std::vector<cv::Point2d> in{centre}, out;
  cv::perspectiveTransform(in, out, cv::Mat(s.print_to_camera()));
  cv::circle(frame, cv::Point(out[0]), 60, cv::Scalar(40, 40, 40), cv::FILLED);
}

}  // namespace

TEST(FrameLoop, EachFlashFiresOnceWithItsRingValueAndLampsNever) {
  for (auto laser : {scene::Laser::ir, scene::Laser::green}) {
    scene::Scene s(scene::standard_config(laser));
    Loop r;
    r.calibrate(s);
    r.begin("kertas", true, scene::laser_mode_name(laser));
    auto fired = r.play(s);
    ASSERT_EQ(fired.size(), s.flashes().size()) << scene::laser_mode_name(laser);
    for (std::size_t i = 0; i < fired.size(); ++i) {
      EXPECT_EQ(fired[i].first, s.flashes()[i].first_frame);  // the first frame of a flash fires
      EXPECT_NEAR(fired[i].second.x, s.flashes()[i].camera.x, 1.0);
    }
    EXPECT_EQ(r.emitted, truth_values(s));
    EXPECT_EQ(r.d.shot_vals(), truth_values(s));
    ASSERT_EQ(r.d.shot_pts().size(), s.flashes().size());
    EXPECT_NEAR(r.d.shot_pts()[0].x, s.flashes()[0].print.x, 2.0);
  }
}

TEST(FrameLoop, ShotsCloserThanTheGapDoNotFire) {
  // 30 fps: frames 30, 45 and 60 are at 1.0 s, 1.5 s and 2.0 s.
  scene::Scene s(flashes_at({30, 45, 60}));
  Loop r;
  r.calibrate(s);
  r.begin("kertas");
  auto fired = r.play(s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, 30);
  EXPECT_EQ(fired[1].first, 60);
}

TEST(FrameLoop, NothingFiresWhileTheCameraSettles) {
  // A flash in the first frames is indistinguishable from a lamp that was already on.
  scene::Scene s(flashes_at({2, 40}));
  Loop r;
  r.calibrate(s);
  r.begin("kertas");
  auto fired = r.play(s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, 40);
}

TEST(FrameLoop, ScoringOffMarksSpotsButRecordsNothing) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;
  r.calibrate(s);
  r.begin("kertas", false);
  vision::FrameProcessor p(r.d);
  const auto& flash = s.flashes()[0];
  for (int i = 0; i <= flash.first_frame; ++i) {
    cv::Mat f = s.frame(i);
    auto result = p.process(f, kClockStart + s.time(i));
    EXPECT_TRUE(result.fired.empty());
    if (i == flash.first_frame) {
      ASSERT_TRUE(result.spot);
      // The cross is drawn in pure green at the spot's centre.
      cv::Vec3b px = f.at<cv::Vec3b>(cv::Point(static_cast<int>(flash.camera.x) + 8, static_cast<int>(flash.camera.y)));
      EXPECT_EQ(px, cv::Vec3b(0, 255, 0));
    }
  }
  EXPECT_TRUE(r.emitted.empty());
  EXPECT_TRUE(r.d.shot_vals().empty());
}

TEST(FrameLoop, PaperWithoutAHomographyFiresNothingAndStaysArmed) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;  // no stored calibration, and one marker always covered
  r.begin("kertas");
  auto fired = r.play(s, [&](int, cv::Mat& f) { cover_marker(f, s, 2); });
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(r.emitted.empty());
  EXPECT_FALSE(r.d.paper_H());
  EXPECT_TRUE(r.last_armed);
}

TEST(FrameLoop, LiveMarkersScoreAndACoveredMarkerKeepsTheLastHomography) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;
  r.begin("kertas");
  // All four markers are seen at first; from the third flash on a hand covers one of them.
  const int covered_from = s.flashes()[2].first_frame - 5;
  auto fired = r.play(s, [&](int i, cv::Mat& f) {
    if (i >= covered_from) cover_marker(f, s, 1);
  });
  EXPECT_FALSE(r.d.paper_manual());
  EXPECT_TRUE(r.d.paper_H());
  EXPECT_EQ(r.emitted, truth_values(s));

  // With a stored calibration the markers are never searched: covering one changes nothing.
  Loop stored;
  stored.calibrate(s);
  stored.begin("kertas");
  stored.play(s, [&](int, cv::Mat& f) { cover_marker(f, s, 0); });
  EXPECT_TRUE(stored.d.paper_manual());
  EXPECT_EQ(stored.emitted, truth_values(s));
}

TEST(FrameLoop, MixedModeScoresTheZoneThenTheRing) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;
  r.calibrate(s);
  const auto& second = s.flashes()[1];
  testsupport::write_file(r.dir / "zone.json", nlohmann::json{{"version", 2},
                                                              {"zones",
                                                               {{{"cx", static_cast<int>(second.camera.x)},
                                                                 {"cy", static_cast<int>(second.camera.y)},
                                                                 {"r", 15},
                                                                 {"device_id", 1},
                                                                 {"channel", 2},
                                                                 {"label", ""}}}}}
                                                   .dump());
  r.begin("campuran");
  r.play(s);
  auto want = truth_values(s);
  want.insert(want.begin() + 1, 1);  // the plate falls, then the same flash is scored on paper
  EXPECT_EQ(r.emitted, want);
  EXPECT_TRUE(r.d.popper_down());
  EXPECT_EQ(r.d.zone_states()[0]["label"], "CH2");

  // Steel alone: only the zone scores, and a spot outside every zone keeps the loop armed.
  Loop steel;
  steel.calibrate(s);
  std::filesystem::copy_file(r.dir / "zone.json", steel.dir / "zone.json");
  steel.begin("baja");
  steel.play(s);
  EXPECT_EQ(steel.emitted, (std::vector<std::int64_t>{1}));
}
