// Detection quality over a generated corpus: every clip is played through the frame stage with a
// stored calibration and the fired shots are compared with the ground truth, once with each spot
// finder ("standar" and "adaptif").
// Prints recall, false shots, wrong ring values and shots placed off per laser style and size,
// then the same for clips with one webcam effect each (saturated cores, flicker, compression,
// exposure steps, moving things, 2-pixel dots), then for the kinds seen on real footage.
// Target: 100 % recall, 0 false shots, 0 wrong values on the plain corpus for both finders, and
// for the adaptive finder on each webcam effect and on the usual ones together as well; with an
// exposure step on top of those, still no false shot and no wrong value.
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scene/scene.h"
#include "scene/stage_setup.h"
#include "vision/frame_stage.h"
#include "vision/target_geometry.h"

namespace {

using vision::DetectorKind;

// A shot further than this from the flash's rendered centre is counted as placed off (camera
// pixels; the effect tests allow 1 px, 1.5 px through compression).
constexpr double OFF_PX = 1.5;

struct Tally {
  int flashes = 0, found = 0, false_shots = 0, wrong_values = 0, clips = 0;
  int off = 0;  // found, but more than OFF_PX from where the flash was rendered
  bool perfect() const { return found == flashes && false_shots == 0 && wrong_values == 0; }
};

// The standard clip with flashes at random places and times: values all over the sheet, misses
// beside it, durations of 2 to 6 frames, gaps from just over the 0.8 s gate upwards.
scene::SceneConfig random_clip(scene::Laser laser, cv::Size size, std::uint64_t seed) {
  auto cfg = scene::standard_config(laser, size);
  cfg.seed = seed;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> angle(0, 2 * CV_PI), unit(0, 1);
  std::uniform_int_distribution<int> frames(2, 6), gap(26, 45);
  cfg.flashes.clear();
  int first = 20;
  for (int i = 0; i < 10; ++i) {
    // Stay 4 canvas pixels clear of ring edges so the truth itself is unambiguous.
    double r;
    do {
      r = 490 * std::sqrt(unit(rng));
    } while (std::fmod(r, vision::target::RING_W) < 4 || std::fmod(r, vision::target::RING_W) > 41);
    double a = angle(rng);
    cfg.flashes.push_back({vision::target::CENTER + cv::Point2d(r * std::cos(a), r * std::sin(a)), first, frames(rng)});
    first += gap(rng);
  }
  cfg.frames = first;
  return cfg;
}

void play(const scene::Scene& s, DetectorKind kind, Tally& t) {
  vision::Tuning tuning = scene::stage_tuning(s.config(), vision::Target::Kertas, true);
  tuning.detector = kind;
  vision::FrameStage stage;
  vision::ZoneSet zones;
  std::vector<bool> matched(s.flashes().size(), false);
  cv::Mat f;
  for (int i = 0; i < s.frame_count(); ++i) {
    s.frame(i, f);
    const vision::FrameResult result = stage.process(f, 1.7e9 + s.time(i), tuning, zones);
    stage.finish(f, result, tuning, zones);
    for (const auto& shot : result.fired) {
      auto which = s.flash_at(i);
      if (!which || matched[*which]) {
        ++t.false_shots;
        continue;
      }
      matched[*which] = true;
      ++t.found;
      if (shot.value != s.flashes()[*which].value) ++t.wrong_values;
      if (cv::norm(cv::Point2d(shot.x, shot.y) - s.flashes()[*which].camera) > OFF_PX) ++t.off;
    }
  }
  t.flashes += static_cast<int>(s.flashes().size());
  ++t.clips;
}

void print_header(const char* first) {
  std::printf("%-9s %-26s %-10s %6s %8s %8s %8s %12s %8s\n", "detector", first, "size", "clips", "flashes", "recall",
              "false", "wrong value", "off");
}

void print_row(DetectorKind kind, const std::string& what, cv::Size size, const Tally& t) {
  const double recall = t.flashes ? 100.0 * t.found / t.flashes : 0;
  std::printf("%-9s %-26s %4dx%-5d %6d %8d %7.1f%% %8d %12d %8d\n", vision::detector_kind_name(kind), what.c_str(),
              size.width, size.height, t.clips, t.flashes, recall, t.false_shots, t.wrong_values, t.off);
}

}  // namespace

int main(int argc, char** argv) {
  int clips = argc > 1 ? std::atoi(argv[1]) : 6;
  bool plain_met = true, effects_met = true;

  std::printf("Plain corpus (static lamps and sensor noise):\n");
  print_header("laser");
  for (DetectorKind kind : {DetectorKind::Standar, DetectorKind::Adaptif}) {
    for (auto laser : {scene::Laser::ir, scene::Laser::green}) {
      for (cv::Size size : {cv::Size(800, 450), cv::Size(1280, 720)}) {
        Tally t;
        for (int c = 0; c < clips; ++c) play(scene::Scene(random_clip(laser, size, 1000 + c)), kind, t);
        print_row(kind, scene::style_name(laser), size, t);
        plain_met = plain_met && t.perfect();
      }
    }
  }

  // Each effect on the style where ordinary webcams meet it: small dots with red pointers, moving
  // things and exposure steps where brightness decides (red), cores and compression in green.
  std::printf("\nWebcam effects, 800x450:\n");
  print_header("effect/laser");
  const cv::Size size(800, 450);
  // One effect at a time, then together: "webcam" is what a cheap webcam does all at once
  // (white cores, 2-pixel dots, compression, flicker, something moving), "all" adds exposure
  // steps on top. On "all" only false shots and wrong values count for the target, not recall: a
  // dot on a sheet that exposure, flicker and compression together push close to white has
  // almost no rise left, and is better missed than guessed.
  using Effects = std::vector<scene::Effect>;
  std::vector<std::pair<std::string, Effects>> runs;
  for (scene::Effect effect : scene::ALL_EFFECTS) runs.push_back({scene::effect_name(effect), {effect}});
  const Effects webcam = {scene::Effect::saturated_core, scene::Effect::small_dot, scene::Effect::compression,
                          scene::Effect::flicker, scene::Effect::moving};
  runs.push_back({"webcam", webcam});
  Effects all = webcam;
  all.push_back(scene::Effect::exposure);
  runs.push_back({"all", all});
  for (DetectorKind kind : {DetectorKind::Standar, DetectorKind::Adaptif}) {
    for (const auto& [what, effects] : runs) {
      for (auto laser : {scene::Laser::green, scene::Laser::red}) {
        Tally t;
        for (int c = 0; c < clips; ++c) {
          auto cfg = random_clip(laser, size, 2000 + c);
          for (scene::Effect effect : effects) scene::add_effect(cfg, effect);
          play(scene::Scene(cfg), kind, t);
        }
        print_row(kind, what + "/" + scene::style_name(laser), size, t);
        if (kind == DetectorKind::Adaptif)
          effects_met = effects_met && (what == "all" ? t.false_shots == 0 && t.wrong_values == 0 : t.perfect());
      }
    }
  }

  // The kinds that went wrong on real footage, alone and as a webcam's compression (JPEG at 80)
  // passes them on. Printed for the record, not part of the target: through compression a faint
  // dot on a sunlit sheet and a far red dot keep almost nothing that tells them from the
  // sheet's own changes, and these rows show how far the adaptive finder still is from that.
  std::printf("\nField kinds, adaptive only, 800x450:\n");
  print_header("kind/laser");
  for (scene::Effect effect : scene::FIELD_EFFECTS) {
    for (int quality : {0, 80}) {
      for (auto laser : {scene::Laser::green, scene::Laser::red}) {
        Tally t;
        for (int c = 0; c < clips; ++c) {
          auto cfg = random_clip(laser, size, 3000 + c);
          scene::add_effect(cfg, effect);
          cfg.jpeg_quality = quality;
          play(scene::Scene(cfg), DetectorKind::Adaptif, t);
        }
        const std::string what = scene::effect_name(effect) + (quality ? "+jpeg" : "");
        print_row(DetectorKind::Adaptif, what + "/" + scene::style_name(laser), size, t);
      }
    }
  }

  std::printf("\nplain corpus: %s\n", plain_met ? "target met by both finders" : "TARGET MISSED");
  std::printf("webcam effects: %s\n", effects_met ? "target met by the adaptive finder" : "TARGET MISSED");
  return 0;
}
