// Detection quality over a generated corpus: every clip is played through the frame loop with a
// stored calibration and the fired shots are compared with the ground truth.
// Prints recall, false shots and wrong ring values per laser style and size.
// Target: 100 % recall, 0 false shots, 0 wrong values, with static lamps and sensor noise.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "scene/scene.h"
#include "vision/frame_loop.h"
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
  auto dir = std::filesystem::temp_directory_path() / ("vorelin-quality-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : s.config().sheet_corners) points.push_back({c.x, c.y});
  std::ofstream(dir / "paper_calib.json") << nlohmann::json{{"points", points}}.dump();
  std::ofstream(dir / "settings.json")
      << nlohmann::json{{"laser_mode", scene::laser_mode_name(s.config().laser)}}.dump();
  {
    vision::Detector d(dir);
    d.set_command_runner([](const std::vector<std::string>&) {});
    d.prepare_run(
        "kertas", [](std::int64_t) {}, true);
    vision::FrameProcessor p(d);
    std::vector<bool> matched(s.flashes().size(), false);
    for (int i = 0; i < s.frame_count(); ++i) {
      cv::Mat f = s.frame(i);
      for (const auto& shot : p.process(f, 1.7e9 + s.time(i)).fired) {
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
  std::filesystem::remove_all(dir);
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
