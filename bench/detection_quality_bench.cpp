// Detection quality over a generated corpus: every clip is played through the frame loop with a
// stored calibration and the fired shots are compared with the ground truth.
// Prints recall, false shots and wrong ring values per laser style and size.
// Target: 100 % recall, 0 false shots, 0 wrong values, with static lamps and sensor noise.
#include <cstdio>
#include <random>

#include "scene/scene.h"
#include "scene/stage_setup.h"
#include "vision/frame_stage.h"
#include "vision/target_geometry.h"

namespace {

struct Tally {
  int flashes = 0, found = 0, false_shots = 0, wrong_values = 0, clips = 0;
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

void play(const scene::Scene& s, Tally& t) {
  {
    const vision::Tuning tuning = scene::stage_tuning(s.config(), vision::Target::Kertas, true);
    vision::FrameStage stage;
    vision::ZoneSet zones;
    std::vector<cv::Point2d> shot_pts;
    std::vector<bool> matched(s.flashes().size(), false);
    for (int i = 0; i < s.frame_count(); ++i) {
      cv::Mat f = s.frame(i);
      const vision::FrameResult result = stage.process(f, 1.7e9 + s.time(i), tuning, zones, shot_pts);
      if (result.paper_shot) shot_pts.push_back(result.paper_shot->print);
      for (const auto& shot : result.fired) {
        auto which = s.flash_at(i);
        if (!which || matched[*which]) {
          ++t.false_shots;
          continue;
        }
        matched[*which] = true;
        ++t.found;
        if (shot.value != s.flashes()[*which].value) ++t.wrong_values;
      }
    }
    t.flashes += static_cast<int>(s.flashes().size());
    ++t.clips;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int clips = argc > 1 ? std::atoi(argv[1]) : 6;
  std::printf("%-8s %-10s %6s %8s %8s %8s %12s\n", "laser", "size", "clips", "flashes", "recall", "false",
              "wrong value");
  bool perfect = true;
  for (auto laser : {scene::Laser::ir, scene::Laser::green}) {
    for (cv::Size size : {cv::Size(800, 450), cv::Size(1280, 720)}) {
      Tally t;
      for (int c = 0; c < clips; ++c) play(scene::Scene(random_clip(laser, size, 1000 + c)), t);
      double recall = t.flashes ? 100.0 * t.found / t.flashes : 0;
      std::printf("%-8s %4dx%-5d %6d %8d %7.1f%% %8d %12d\n", scene::laser_mode_name(laser).c_str(), size.width,
                  size.height, t.clips, t.flashes, recall, t.false_shots, t.wrong_values);
      perfect = perfect && t.found == t.flashes && t.false_shots == 0 && t.wrong_values == 0;
    }
  }
  std::printf(perfect ? "target met: every flash found once with its value, nothing invented\n" : "TARGET MISSED\n");
  return 0;
}
