// Generated clips with each webcam effect, played through the frame loop: with "deteksi"
// "adaptif" every flash fires once, at its place, with its ring value, and nothing else fires.
// The same clips show that each effect is one the standard detection does not survive, so the
// adaptive results are not won on clips that were easy anyway.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scene/scene.h"
#include "scene/stage_setup.h"
#include "support/temp_dir.h"
#include "vision/frame_stage.h"

namespace {

using scene::Effect;
using scene::Laser;

constexpr double kRunClockStart = 1.7e9;  // a live run's clock is wall-clock time

struct Outcome {
  std::vector<std::pair<int, vision::FiredShot>> fired;  // frame index and shot
  std::vector<std::int64_t> emitted;
};

// One run of the frame stage over the clip, with a stored calibration of the clip's own view.
Outcome play(const scene::Scene& s, vision::DetectorKind kind) {
  vision::Tuning tuning = scene::stage_tuning(s.config(), vision::Target::Kertas, true);
  tuning.detector = kind;
  vision::FrameStage stage;
  vision::ZoneSet zones;
  Outcome out;
  cv::Mat f;
  for (int i = 0; i < s.frame_count(); ++i) {
    s.frame(i, f);
    const vision::FrameResult result = stage.process(f, kRunClockStart + s.time(i), tuning, zones);
    stage.finish(f, result, tuning, zones);
    for (const auto& shot : result.fired) {
      out.fired.emplace_back(i, shot);
      out.emitted.push_back(shot.value);
    }
  }
  return out;
}

// Every flash fired once, in its own frames, at its place, with its value; nothing else.
bool perfect(const scene::Scene& s, const Outcome& o, double tolerance) {
  if (o.fired.size() != s.flashes().size()) return false;
  for (std::size_t i = 0; i < o.fired.size(); ++i) {
    const auto& [frame, shot] = o.fired[i];
    const scene::FlashTruth& f = s.flashes()[i];
    if (frame < f.first_frame || frame > f.last_frame) return false;
    if (cv::norm(cv::Point2d(shot.x, shot.y) - f.camera) > tolerance) return false;
    if (shot.value != f.value) return false;
  }
  return true;
}

scene::Scene clip(std::vector<Effect> effects, Laser laser) {
  auto cfg = scene::standard_config(laser);
  for (Effect e : effects) scene::add_effect(cfg, e);
  return scene::Scene(cfg);
}

scene::Scene clip(Effect effect, Laser laser) { return clip(std::vector<Effect>{effect}, laser); }

// The first lit frame of every flash fires, within `tolerance` of where it was rendered, with its
// ring value, and nothing else fires.
void expect_every_flash_once(const scene::Scene& s, const Outcome& o, double tolerance) {
  ASSERT_EQ(o.fired.size(), s.flashes().size());
  for (std::size_t i = 0; i < o.fired.size(); ++i) {
    SCOPED_TRACE("flash " + std::to_string(i));
    const auto& [frame, shot] = o.fired[i];
    const scene::FlashTruth& f = s.flashes()[i];
    EXPECT_EQ(frame, f.first_frame);
    EXPECT_NEAR(shot.x, f.camera.x, tolerance);
    EXPECT_NEAR(shot.y, f.camera.y, tolerance);
    EXPECT_EQ(shot.value, f.value);
  }
  std::vector<std::int64_t> values;
  for (const auto& f : s.flashes()) values.push_back(f.value);
  EXPECT_EQ(o.emitted, values);
}

std::string name(Effect effect, Laser laser) { return scene::effect_name(effect) + "_" + scene::style_name(laser); }

class WebcamEffect : public testing::TestWithParam<std::pair<Effect, Laser>> {};

TEST_P(WebcamEffect, AdaptiveFiresEveryFlashOnceAtItsPlaceAndNothingElse) {
  const auto [effect, laser] = GetParam();
  const scene::Scene s = clip(effect, laser);
  // JPEG moves a small dot's brightest pixels a little.
  expect_every_flash_once(s, play(s, vision::DetectorKind::Adaptif), effect == Effect::compression ? 1.5 : 1.0);
}

TEST(WebcamEffects, AdaptiveCopesWithTheUsualOnesTogether) {
  // What a cheap webcam does all at once: white cores, 2-pixel dots, compression, flicker and
  // something moving in the view.
  for (Laser laser : {Laser::green, Laser::red}) {
    SCOPED_TRACE(scene::style_name(laser));
    const scene::Scene s =
        clip({Effect::saturated_core, Effect::small_dot, Effect::compression, Effect::flicker, Effect::moving}, laser);
    expect_every_flash_once(s, play(s, vision::DetectorKind::Adaptif), 1.5);
  }
}

TEST(WebcamEffects, AdaptiveInventsNothingWhenAnExposureStepComesOnTopOfThem) {
  // An exposure step pushes the sheet near white, where the same webcam's compression and
  // flicker make grey specks as tall as a small dot's rise: such a flash may be missed, but
  // nothing may fire that was not a flash, and the flashes before the step all fire.
  for (Laser laser : {Laser::green, Laser::red}) {
    SCOPED_TRACE(scene::style_name(laser));
    const scene::Scene s = clip({Effect::saturated_core, Effect::small_dot, Effect::compression, Effect::flicker,
                                 Effect::moving, Effect::exposure},
                                laser);
    const Outcome o = play(s, vision::DetectorKind::Adaptif);
    std::vector<bool> matched(s.flashes().size(), false);
    for (const auto& [frame, shot] : o.fired) {
      SCOPED_TRACE("shot in frame " + std::to_string(frame));
      const auto which = s.flash_at(frame);
      ASSERT_TRUE(which);
      ASSERT_FALSE(matched[*which]);
      matched[*which] = true;
      const scene::FlashTruth& f = s.flashes()[*which];
      EXPECT_NEAR(shot.x, f.camera.x, 1.5);
      EXPECT_NEAR(shot.y, f.camera.y, 1.5);
      EXPECT_EQ(shot.value, f.value);
    }
    for (std::size_t i = 0; i < matched.size(); ++i) {
      if (s.flashes()[i].last_frame < s.config().exposure.front().frame) {
        EXPECT_TRUE(matched[i]) << "flash " << i;
      }
    }
  }
}

std::vector<std::pair<Effect, Laser>> adaptive_cases() {
  std::vector<std::pair<Effect, Laser>> cases;
  for (Effect e : scene::ALL_EFFECTS)
    for (Laser l : {Laser::green, Laser::red}) cases.emplace_back(e, l);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Clips, WebcamEffect, testing::ValuesIn(adaptive_cases()),
                         [](const auto& info) { return name(info.param.first, info.param.second); });

// What went wrong on real recordings, rebuilt from its causes, each in green and red. Every flash
// fires once, within a frame of its first, where its first frame's light was centred (a dot
// that moves while lit is scored where it began, not where it went), with its ring value; the
// bright things that glide and stop fire nothing.
class FieldEffect : public testing::TestWithParam<std::pair<Effect, Laser>> {};

// Four flashes at 640x360 are enough to show each kind, at a fraction of the standard clip's
// cost; jpeg_quality above 0 passes every frame through JPEG, as a webcam streams it.
scene::Scene short_clip(Effect effect, Laser laser, int jpeg_quality = 0) {
  auto cfg = scene::standard_config(laser, {640, 360});
  cfg.flashes.resize(4);
  cfg.frames = cfg.flashes.back().first_frame + 30;
  scene::add_effect(cfg, effect);
  cfg.jpeg_quality = jpeg_quality;
  return scene::Scene(cfg);
}

void expect_each_once_where_it_began(const scene::Scene& s, const Outcome& o, double tolerance) {
  std::string fired;
  for (const auto& [frame, shot] : o.fired)
    fired += " [" + std::to_string(frame) + ": " + std::to_string(shot.x) + "," + std::to_string(shot.y) + " " +
             std::to_string(shot.value) + "]";
  SCOPED_TRACE("fired:" + fired);
  ASSERT_EQ(o.fired.size(), s.flashes().size());
  for (std::size_t i = 0; i < o.fired.size(); ++i) {
    SCOPED_TRACE("flash " + std::to_string(i));
    const auto& [frame, shot] = o.fired[i];
    const scene::FlashTruth& f = s.flashes()[i];
    // A first frame too faint to tell from the scene's own changes is recognised on the next one.
    EXPECT_GE(frame, f.first_frame);
    EXPECT_LE(frame, f.first_frame + 1);
    // The streaks move 2.4-4 pixels a frame: a shot placed on a later part of one is off by that much.
    EXPECT_NEAR(shot.x, f.camera.x, tolerance);
    EXPECT_NEAR(shot.y, f.camera.y, tolerance);
    EXPECT_EQ(shot.value, f.value);
  }
}

TEST_P(FieldEffect, AdaptiveFiresEveryFlashOnceWhereItBegan) {
  const auto [effect, laser] = GetParam();
  const scene::Scene s = short_clip(effect, laser);
  expect_each_once_where_it_began(s, play(s, vision::DetectorKind::Adaptif), 1.0);
}

std::vector<std::pair<Effect, Laser>> field_cases() {
  std::vector<std::pair<Effect, Laser>> cases;
  for (Effect e : scene::FIELD_EFFECTS)
    for (Laser l : {Laser::green, Laser::red}) cases.emplace_back(e, l);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Clips, FieldEffect, testing::ValuesIn(field_cases()),
                         [](const auto& info) { return name(info.param.first, info.param.second); });

// Through a webcam's compression (JPEG at 80): a rising streak's faint first frame keeps its
// brightness but its colour is smeared, and must still count as where the shot began, not the
// brighter frame after it a few pixels along; a far green dot loses its colour altogether and
// must still be found. (A far red dot keeps too little light in the picture's brightness to be
// told from the sheet's noise, and is not asked for.)
class ThroughCompression : public testing::TestWithParam<std::pair<Effect, Laser>> {};

TEST_P(ThroughCompression, AdaptiveFiresEveryFlashOnceWhereItBegan) {
  const auto [effect, laser] = GetParam();
  const scene::Scene s = short_clip(effect, laser, 80);
  // JPEG moves a small dot's brightest pixels a little.
  expect_each_once_where_it_began(s, play(s, vision::DetectorKind::Adaptif), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Clips, ThroughCompression,
                         testing::Values(std::pair{Effect::streak_rising, Laser::green},
                                         std::pair{Effect::streak_rising, Laser::red},
                                         std::pair{Effect::far_dot, Laser::green}),
                         [](const auto& info) { return name(info.param.first, info.param.second); });

TEST(FieldEffects, AdaptiveFiresNothingOnASunlitSceneWhereThingsGlideToAStop) {
  // No shot at all: a dappled sunlit sheet through a compressing, flickering webcam, and bright
  // things gliding into place, two of them in the laser's own colour.
  for (Laser laser : {Laser::green, Laser::red}) {
    SCOPED_TRACE(scene::style_name(laser));
    auto cfg = scene::standard_config(laser);
    cfg.flashes.resize(4);
    cfg.frames = cfg.flashes.back().first_frame + 30;
    for (Effect e : {Effect::faint_on_sun, Effect::glide_and_stop, Effect::compression, Effect::flicker})
      scene::add_effect(cfg, e);
    cfg.flashes.clear();  // they only placed the glides in time
    const scene::Scene s(cfg);
    ASSERT_FALSE(s.config().gliding.empty());
    const Outcome o = play(s, vision::DetectorKind::Adaptif);
    for (const auto& [frame, shot] : o.fired) ADD_FAILURE() << "fired in frame " << frame << " at " << shot.x << "," << shot.y;
  }
}

TEST(WebcamEffects, EachBreaksTheStandardDetection) {
  // The style where each effect alone undoes the standard finder; on the same styles without
  // the effect it fires every flash (the frame loop tests show that for the plain clips).
  const std::pair<Effect, Laser> cases[] = {
      {Effect::saturated_core, Laser::green}, {Effect::flicker, Laser::green}, {Effect::compression, Laser::green},
      {Effect::exposure, Laser::green},       {Effect::moving, Laser::ir},     {Effect::small_dot, Laser::ir},
  };
  for (const auto& [effect, laser] : cases) {
    SCOPED_TRACE(name(effect, laser));
    const scene::Scene s = clip(effect, laser);
    EXPECT_FALSE(perfect(s, play(s, vision::DetectorKind::Standar), 1.0));
  }
}

TEST(WebcamEffects, EachChangesThePictureAndIsWrittenInTheTruth) {
  // Without this an effect that silently rendered nothing would pass every test above. A clip
  // without effects keeps the truth it always had.
  const scene::Scene plain(scene::standard_config(Laser::green));
  const int i = plain.flashes()[0].first_frame;
  for (Effect e : scene::ALL_EFFECTS) {
    SCOPED_TRACE(scene::effect_name(e));
    const scene::Scene with = clip(e, Laser::green);
    const int at = e == Effect::exposure ? with.config().exposure.front().frame : i;
    EXPECT_GT(cv::norm(with.frame(at), plain.frame(at), cv::NORM_INF), 0.0);
    EXPECT_FALSE(with.truth()["webcam"].empty());
  }
  EXPECT_FALSE(plain.truth().contains("webcam"));
  EXPECT_FALSE(plain.truth().contains("style"));
}

}  // namespace
