// The frame stage on generated camera clips: what fires, when, with which value.
#include "vision/frame_stage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "scene/scene.h"
#include "scene/stage_setup.h"
#include "vision/target_geometry.h"

namespace {

constexpr double kClockStart = 1.7e9;  // a live run's clock is wall-clock time

// The board commands a run sends, in order: "hit 1/2", "reset 1/2".
struct BoardLog : vision::BoardLink {
  std::vector<std::string> sent;
  void load_config() override {}
  void reset_all() override { sent.push_back("reset all"); }
  void hit(std::int64_t device, std::int64_t channel) override { note("hit", device, channel); }
  void reset(std::int64_t device, std::int64_t channel) override { note("reset", device, channel); }
  void note(const char* what, std::int64_t device, std::int64_t channel) {
    sent.push_back(std::string(what) + " " + std::to_string(device) + "/" + std::to_string(channel));
  }
};

// One run of the stage over a clip, keeping the run records the detector would keep.
struct Loop {
  vision::Tuning tuning;
  vision::ZoneSet zones;
  std::vector<std::int64_t> emitted;
  std::vector<cv::Point2d> shot_pts;  // the stage's own record after the last play
  std::vector<std::int64_t> shot_vals;
  std::optional<cv::Matx33d> live_H;
  bool popper_down = false;
  bool last_armed = true;
  BoardLog boards;

  void calibrate(const scene::Scene& s) {
    tuning.paper_H = scene::stage_tuning(s.config(), vision::Target::Kertas, true).paper_H;
  }
  void begin(const std::string& mode, bool scoring = true, std::string laser = "ir") {
    tuning.mode = vision::target_from(mode);
    tuning.scoring = scoring;
    tuning.laser_mode = vision::laser_mode_from(laser);
  }
  // Every frame through one stage; `edit` may change a frame before it is processed.
  std::vector<std::pair<int, vision::FiredShot>> play(const scene::Scene& s,
                                                      const std::function<void(int, cv::Mat&)>& edit = {}) {
    vision::FrameStage stage;
    std::vector<std::pair<int, vision::FiredShot>> fired;
    cv::Mat f;
    for (int i = 0; i < s.frame_count(); ++i) {
      s.frame(i, f);
      if (edit) edit(i, f);
      vision::FrameResult r = stage.process(f, kClockStart + s.time(i), tuning, zones);
      stage.finish(f, r, tuning, zones, &boards);
      if (r.live_H) live_H = r.live_H;
      if (r.paper_shot) shot_vals.push_back(r.paper_shot->value);
      popper_down = r.popper_down;
      for (const auto& shot : r.fired) {
        fired.emplace_back(i, shot);
        emitted.push_back(shot.value);
      }
      last_armed = stage.armed();
    }
    shot_pts = stage.shot_pts();
    return fired;
  }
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
    EXPECT_EQ(r.shot_vals, truth_values(s));
    ASSERT_EQ(r.shot_pts.size(), s.flashes().size());
    EXPECT_NEAR(r.shot_pts[0].x, s.flashes()[0].print.x, 2.0);
  }
}

TEST(FrameLoop, TheAimCorrectionIsTakenOffBeforeTheRingIsScored) {
  // Two and a half rings right of the centre and a little low: an 8 as the homography sees it.
  const cv::Point2d landed = vision::target::CENTER + cv::Point2d(2.5 * vision::target::RING_W, 10);
  const cv::Point2d offset_mm = vision::target::to_mm(landed);
  auto cfg = flashes_at({30});
  for (auto& f : cfg.flashes) f.print = landed;
  scene::Scene s(cfg);
  const struct {
    std::optional<cv::Point2d> koreksi;
    std::int64_t value;
  } cases[] = {{std::nullopt, 8}, {offset_mm, 10}, {offset_mm * 0.5, 9}};
  for (const auto& c : cases) {
    Loop r;
    r.calibrate(s);
    r.begin("kertas");
    r.tuning.koreksi_mm = c.koreksi;
    auto fired = r.play(s);
    ASSERT_EQ(fired.size(), 1u);
    for (const auto& [frame, shot] : fired) {
      EXPECT_EQ(shot.value, c.value) << frame;
      ASSERT_TRUE(shot.print && shot.raw_print);
      // The uncorrected point stays where the homography put it; the scored one moves by the offset.
      const cv::Point2d raw_mm = vision::target::to_mm(*shot.raw_print);
      EXPECT_NEAR(cv::norm(raw_mm - offset_mm), 0.0, 0.5);
      const cv::Point2d moved = raw_mm - vision::target::to_mm(*shot.print);
      EXPECT_NEAR(cv::norm(moved - c.koreksi.value_or(cv::Point2d{})), 0.0, 1e-9);
    }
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

TEST(FrameLoop, NothingFiresWhileTheFinderLearnsThePicture) {
  // A flash in the first frames is indistinguishable from a lamp that was already on: the
  // standard finder's persistence map must count it past its limit (10 frames). The adaptive
  // finder has the lamp in its background from the first frame and needs only a few frames of
  // noise: a slow webcam's shot a quarter of a second in still fires.
  struct Case {
    const char* what;
    vision::DetectorKind detector;
    std::vector<int> fired;
  };
  const Case cases[] = {
      {"standard", vision::DetectorKind::Standar, {40}},
      {"adaptive", vision::DetectorKind::Adaptif, {7, 40}},
  };
  // The first flash elsewhere: where a flash was, the noise it taught keeps the bar high a while.
  auto cfg = flashes_at({2, 7, 40}, 2);
  cfg.flashes[0].print += cv::Point2d(3 * vision::target::RING_W, 0);
  scene::Scene s(cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop r;
    r.calibrate(s);
    r.begin("kertas");
    r.tuning.detector = c.detector;
    std::vector<int> frames;
    for (const auto& [frame, shot] : r.play(s)) frames.push_back(frame);
    EXPECT_EQ(frames, c.fired);
  }
}

TEST(FrameLoop, AFinderMadeAnewMidRunLearnsThePictureBeforeItFires) {
  // The shooter switches the detection while a lamp shines in view. The standard finder, made
  // at frame 30, has never seen the lamp: for it the lamp is as new as a flash until its
  // persistence map has counted it. Nothing fires.
  auto cfg = flashes_at({60});
  cfg.flashes.clear();
  scene::Scene s(cfg);
  Loop r;
  r.calibrate(s);
  r.begin("kertas");
  r.tuning.detector = vision::DetectorKind::Adaptif;
  auto fired = r.play(s, [&](int i, cv::Mat& f) {
    cv::circle(f, cv::Point(40, 40), 6, cv::Scalar::all(255), cv::FILLED);
    if (i == 30) r.tuning.detector = vision::DetectorKind::Standar;
  });
  EXPECT_TRUE(fired.empty());
}

TEST(FrameLoop, ScoringOffMarksSpotsButRecordsNothing) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;
  r.calibrate(s);
  r.begin("kertas", false);
  vision::FrameStage stage;
  const auto& flash = s.flashes()[0];
  for (int i = 0; i <= flash.first_frame; ++i) {
    cv::Mat f = s.frame(i);
    auto result = stage.process(f, kClockStart + s.time(i), r.tuning, r.zones);
    stage.finish(f, result, r.tuning, r.zones);
    EXPECT_TRUE(result.fired.empty());
    if (i == flash.first_frame) {
      ASSERT_TRUE(result.spot);
      // The cross is drawn in pure green at the spot's centre.
      cv::Vec3b px = f.at<cv::Vec3b>(cv::Point(static_cast<int>(flash.camera.x) + 8, static_cast<int>(flash.camera.y)));
      EXPECT_EQ(px, cv::Vec3b(0, 255, 0));
    }
  }
  EXPECT_TRUE(r.emitted.empty());
}

TEST(FrameLoop, PaperWithoutAHomographyFiresNothingAndStaysArmed) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;  // no stored calibration, and one marker always covered
  r.begin("kertas");
  auto fired = r.play(s, [&](int, cv::Mat& f) { cover_marker(f, s, 2); });
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(r.emitted.empty());
  EXPECT_FALSE(r.live_H);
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
  EXPECT_FALSE(r.tuning.paper_manual());
  EXPECT_TRUE(r.live_H);
  EXPECT_EQ(r.emitted, truth_values(s));

  // With a stored calibration the markers are never searched: covering one changes nothing.
  Loop stored;
  stored.calibrate(s);
  stored.begin("kertas");
  stored.play(s, [&](int, cv::Mat& f) { cover_marker(f, s, 0); });
  EXPECT_FALSE(stored.live_H);
  EXPECT_EQ(stored.emitted, truth_values(s));
}

TEST(FrameLoop, MixedModeScoresTheZoneThenTheRing) {
  scene::Scene s(scene::standard_config(scene::Laser::ir));
  Loop r;
  r.calibrate(s);
  const auto& second = s.flashes()[1];
  const vision::Zone plate{static_cast<std::int64_t>(second.camera.x), static_cast<std::int64_t>(second.camera.y), 15,
                           1, 2};
  r.zones.replace({plate});
  r.begin("campuran");
  r.play(s);
  auto want = truth_values(s);
  want.insert(want.begin() + 1, 1);  // the plate falls, then the same flash is scored on paper
  EXPECT_EQ(r.emitted, want);
  EXPECT_TRUE(r.popper_down);
  EXPECT_EQ(r.zones.states()[0]["label"], "CH2");
  EXPECT_EQ(r.boards.sent, std::vector<std::string>{"hit 1/2"});

  // Steel alone: the zone scores, and every other flash is a miss worth nothing.
  Loop steel;
  steel.calibrate(s);
  steel.zones.replace({plate});
  steel.begin("baja");
  steel.play(s);
  std::vector<std::int64_t> misses(s.flashes().size(), 0);
  misses[1] = 1;
  EXPECT_EQ(steel.emitted, misses);
}

// A flash on the steel view that knocks no plate down is a fired shot of value 0 without a plate,
// once per flash; where paper takes the flash (mixed mode with a homography) it is paper's shot
// and no second, steel miss is added.
TEST(FrameLoop, SteelFlashesThatHitNoPlateAreMisses) {
  // Three flashes are enough to show a miss on each side of a hit, and keep four runs cheap.
  scene::SceneConfig cfg = scene::standard_config(scene::Laser::ir);
  cfg.flashes.resize(3);
  cfg.frames = cfg.flashes.back().first_frame + 30;
  scene::Scene s(cfg);
  const auto& second = s.flashes()[1];
  const vision::Zone plate{static_cast<std::int64_t>(second.camera.x), static_cast<std::int64_t>(second.camera.y), 15,
                           1, 2};
  const std::size_t n = s.flashes().size();
  std::vector<std::int64_t> steel_only(n, 0);
  steel_only[1] = 1;
  std::vector<std::int64_t> with_paper = truth_values(s);
  with_paper.insert(with_paper.begin() + 1, 1);
  const struct {
    const char* what;
    const char* mode;
    bool paper;  // a homography: stored, and the markers visible
    bool zone;   // the plate at the second flash is set up
    std::vector<std::int64_t> want;
  } cases[] = {
      {"steel alone", "baja", true, true, steel_only},
      {"steel without any plate", "baja", false, false, std::vector<std::int64_t>(n, 0)},
      {"mixed, paper takes the flash", "campuran", true, true, with_paper},
      {"mixed without a homography", "campuran", false, true, steel_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop r;
    if (c.paper) r.calibrate(s);
    if (c.zone) r.zones.replace({plate});
    r.begin(c.mode);
    const auto fired = r.play(s, [&](int, cv::Mat& f) {
      if (!c.paper) cover_marker(f, s, 2);
    });
    EXPECT_EQ(r.emitted, c.want);
    for (const auto& [frame, shot] : fired) {
      if (shot.value != 0 || shot.print) continue;
      EXPECT_FALSE(shot.plate) << frame;  // a miss names no plate
    }
  }
}

// With automatic re-arming the plate that fell stands up again after the delay: its board gets
// the hit, then the reset, and the next flash on it falls again.
TEST(FrameLoop, ZoneChangesReachTheBoardsInOrder) {
  auto cfg = flashes_at({30, 60});
  scene::Scene s(cfg);
  const auto& flash = s.flashes()[0];
  Loop r;
  r.zones.replace({{static_cast<std::int64_t>(flash.camera.x), static_cast<std::int64_t>(flash.camera.y), 15, 3, 4}});
  r.begin("baja");
  r.tuning.auto_rearm = true;
  r.tuning.rearm_delay = 0.5;  // 15 frames: up again between the two flashes
  r.play(s);
  EXPECT_EQ(r.emitted, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(r.boards.sent, (std::vector<std::string>{"hit 3/4", "reset 3/4", "hit 3/4"}));
}
