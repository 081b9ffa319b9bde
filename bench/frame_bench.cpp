// The whole per-frame work of a detector run (grey image, mask, spot choice, markers when they
// are searched, overlays, JPEG) on generated realistic scenes, on one thread, once with each spot
// finder ("standar" and "adaptif").
//   800x450 IR with a stored calibration: target at most 3 ms per frame.
//   1280x720 green with live markers:     target at most 15 ms per frame.
//   The adaptive finder: at most twice the standard one's time per frame in both.
// BM_Spots_* time the spot detection alone (grey image and spot finder, no markers, overlays or
// JPEG), so the finders' own costs can be compared as well.
// Counters: fps_per_core (frames per second on one core) and budget_30fps_pct (share of the
// 33.3 ms a frame lasts at 30 fps). Run with --benchmark_repetitions=5 for medians.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "scene/scene.h"
#include "vision/frame_loop.h"

namespace {

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<vision::Detector> detector;
  std::vector<cv::Mat> frames;
  double fps = 30;
};

Setup make(scene::Laser laser, cv::Size size, bool stored_calibration, vision::DetectorKind kind) {
  Setup s;
  s.dir = std::filesystem::temp_directory_path() /
          ("vorelin-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size.width));
  std::filesystem::create_directories(s.dir);
  scene::Scene clip(scene::standard_config(laser, size));
  if (stored_calibration) {
    nlohmann::json points = nlohmann::json::array();
    for (const auto& c : clip.config().sheet_corners) points.push_back({c.x, c.y});
    std::ofstream(s.dir / "paper_calib.json") << nlohmann::json{{"points", points}}.dump();
  }
  std::ofstream(s.dir / "settings.json") << nlohmann::json{
      {"laser_mode", scene::laser_mode_name(laser)},
      {"deteksi",
       vision::detector_kind_name(kind)}}.dump();
  s.detector = std::make_unique<vision::Detector>(s.dir);
  s.detector->set_command_runner([](const std::vector<std::string>&) {});
  s.detector->prepare_run(
      "kertas", [](std::int64_t) {}, true);
  s.frames = clip.frames();
  s.fps = clip.config().fps;
  return s;
}

void run(benchmark::State& state, scene::Laser laser, cv::Size size, bool stored, vision::DetectorKind kind) {
  cv::setNumThreads(1);
  Setup s = make(laser, size, stored, kind);
  vision::FrameProcessor processor(*s.detector);
  std::size_t i = 0;
  double clock = 1.7e9;
  cv::Mat frame;
  double busy = 0;  // seconds spent on the frames themselves, without handing them over
  for (auto _ : state) {
    state.PauseTiming();
    s.frames[i % s.frames.size()].copyTo(frame);  // the camera hands over a fresh frame
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto result = processor.process(frame, clock + static_cast<double>(i) / s.fps);
    auto jpeg = vision::encode_jpeg(frame);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(jpeg.data());
    ++i;
  }
  const double per_frame = busy / static_cast<double>(state.iterations());
  state.counters["fps_per_core"] = 1.0 / per_frame;
  state.counters["budget_30fps_pct"] = per_frame * 30.0 * 100.0;  // share of the 33.3 ms a frame lasts
  std::filesystem::remove_all(s.dir);
}

using vision::DetectorKind;

void spots(benchmark::State& state, scene::Laser laser, cv::Size size, DetectorKind kind) {
  cv::setNumThreads(1);
  const auto frames = scene::Scene(scene::standard_config(laser, size)).frames();
  auto finder = vision::make_spot_finder(kind);
  const vision::SpotTuning tuning{laser == scene::Laser::green ? vision::Laser::Hijau : vision::Laser::Ir, 200,
                                  vision::GREEN_HSV_DEFAULT};
  std::size_t i = 0;
  for (auto _ : state) {
    const cv::Mat& frame = frames[i++ % frames.size()];
    auto report = finder->next(frame, vision::grey_image(frame), tuning);
    benchmark::DoNotOptimize(report);
  }
}

void BM_Frame_IR_800x450_StoredCalibration(benchmark::State& state) {
  run(state, scene::Laser::ir, {800, 450}, true, DetectorKind::Standar);
}
void BM_Frame_IR_800x450_StoredCalibration_Adaptif(benchmark::State& state) {
  run(state, scene::Laser::ir, {800, 450}, true, DetectorKind::Adaptif);
}
void BM_Frame_Green_1280x720_LiveMarkers(benchmark::State& state) {
  run(state, scene::Laser::green, {1280, 720}, false, DetectorKind::Standar);
}
void BM_Frame_Green_1280x720_LiveMarkers_Adaptif(benchmark::State& state) {
  run(state, scene::Laser::green, {1280, 720}, false, DetectorKind::Adaptif);
}

void BM_Spots_IR_800x450(benchmark::State& state) { spots(state, scene::Laser::ir, {800, 450}, DetectorKind::Standar); }
void BM_Spots_IR_800x450_Adaptif(benchmark::State& state) {
  spots(state, scene::Laser::ir, {800, 450}, DetectorKind::Adaptif);
}
void BM_Spots_Green_1280x720(benchmark::State& state) {
  spots(state, scene::Laser::green, {1280, 720}, DetectorKind::Standar);
}
void BM_Spots_Green_1280x720_Adaptif(benchmark::State& state) {
  spots(state, scene::Laser::green, {1280, 720}, DetectorKind::Adaptif);
}

BENCHMARK(BM_Frame_IR_800x450_StoredCalibration)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_IR_800x450_StoredCalibration_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_Green_1280x720_LiveMarkers)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_Green_1280x720_LiveMarkers_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Spots_IR_800x450)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_IR_800x450_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_Green_1280x720)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_Green_1280x720_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
