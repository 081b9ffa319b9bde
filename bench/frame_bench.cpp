// The whole per-frame work of a detector run (grey image, mask, spot choice, markers when they
// are searched, overlays, handing the frame to the video feed) on generated realistic scenes, on
// one thread, once with each spot finder ("standar" and "adaptif"). "Watched" rows add the one
// JPEG encoding a frame costs while somebody watches the video; "Unwatched" rows encode nothing,
// as the detector does while no viewer is connected.
//   800x450 IR with a stored calibration, unwatched: target at most 1 ms per frame (median).
//   800x450 IR with a stored calibration, watched: target at most 3 ms per frame.
//   1280x720 green with live markers:     target at most 15 ms per frame.
// BM_Markers_* time the live marker search alone at 1280x720: around the last corners (what a
// run does while the markers stay put, at most 8 ms per frame) beside the whole-frame search
// every frame (what it falls back to, and what every frame cost before).
//   The adaptive finder: at most twice the standard one's time per frame in both. Its 800x450
//   rows: _Adaptif is watched (compare with _Watched), _Unwatched_Adaptif with _Unwatched.
// BM_Spots_* time the spot detection alone (grey image and spot finder, no markers, overlays or
// JPEG), so the finders' own costs can be compared as well.
// Counters: fps_per_core (frames per second on one core) and budget_30fps_pct (share of the
// 33.3 ms a frame lasts at 30 fps). Run with --benchmark_repetitions=5 for medians.
#include <chrono>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "scene/scene.h"
#include "scene/stage_setup.h"
#include "vision/frame_feed.h"
#include "vision/frame_stage.h"
#include "vision/paper.h"

namespace {

struct Setup {
  vision::Tuning tuning;
  std::vector<cv::Mat> frames;
  double fps = 30;
};

Setup make(scene::Laser laser, cv::Size size, bool stored_calibration, vision::DetectorKind kind) {
  Setup s;
  scene::Scene clip(scene::standard_config(laser, size));
  s.tuning = scene::stage_tuning(clip.config(), vision::Target::Kertas, stored_calibration);
  s.tuning.detector = kind;
  s.frames = clip.frames();
  s.fps = clip.config().fps;
  return s;
}

void run(benchmark::State& state, scene::Laser laser, cv::Size size, bool stored, vision::DetectorKind kind,
         bool watched = true) {
  cv::setNumThreads(1);
  Setup s = make(laser, size, stored, kind);
  vision::FrameStage stage;
  vision::ZoneSet zones;
  vision::FrameFeed feed;
  std::size_t i = 0;
  double clock = 1.7e9;
  cv::Mat frame;
  double busy = 0;  // seconds spent on the frames themselves, without handing them over
  for (auto _ : state) {
    state.PauseTiming();
    s.frames[i % s.frames.size()].copyTo(frame);  // the camera hands over a fresh frame
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto result = stage.process(frame, clock + static_cast<double>(i) / s.fps, s.tuning, zones);
    stage.finish(frame, result, s.tuning, zones);
    feed.offer(std::move(frame));
    // A viewer asks for the new frame's JPEG, encoded once for all of them.
    if (watched) benchmark::DoNotOptimize(feed.latest());
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(result);
    ++i;
  }
  const double per_frame = busy / static_cast<double>(state.iterations());
  state.counters["fps_per_core"] = 1.0 / per_frame;
  state.counters["budget_30fps_pct"] = per_frame * 30.0 * 100.0;  // share of the 33.3 ms a frame lasts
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

void markers(benchmark::State& state, bool tracked) {
  cv::setNumThreads(1);
  std::vector<cv::Mat> greys;
  for (const cv::Mat& frame : scene::Scene(scene::standard_config(scene::Laser::green, {1280, 720})).frames())
    greys.push_back(vision::grey_image(frame));
  const vision::paper::MarkerFinder whole;
  vision::paper::MarkerTracker tracker;
  std::size_t i = 0;
  for (auto _ : state) {
    const cv::Mat& grey = greys[i++ % greys.size()];
    auto found = tracked ? tracker.find(grey) : whole.find(grey);
    benchmark::DoNotOptimize(found);
  }
  if (tracked) state.counters["full_searches"] = static_cast<double>(tracker.full_searches());
}

void BM_Frame_IR_800x450_StoredCalibration_Watched(benchmark::State& state) {
  run(state, scene::Laser::ir, {800, 450}, true, DetectorKind::Standar, true);
}
void BM_Frame_IR_800x450_StoredCalibration_Unwatched(benchmark::State& state) {
  run(state, scene::Laser::ir, {800, 450}, true, DetectorKind::Standar, false);
}
void BM_Frame_IR_800x450_StoredCalibration_Adaptif(benchmark::State& state) {
  run(state, scene::Laser::ir, {800, 450}, true, DetectorKind::Adaptif);
}
void BM_Frame_IR_800x450_StoredCalibration_Unwatched_Adaptif(benchmark::State& state) {
  run(state, scene::Laser::ir, {800, 450}, true, DetectorKind::Adaptif, false);
}
void BM_Frame_Green_1280x720_LiveMarkers(benchmark::State& state) {
  run(state, scene::Laser::green, {1280, 720}, false, DetectorKind::Standar);
}
void BM_Frame_Green_1280x720_LiveMarkers_Adaptif(benchmark::State& state) {
  run(state, scene::Laser::green, {1280, 720}, false, DetectorKind::Adaptif);
}

void BM_Markers_Green_1280x720_WholeFrame(benchmark::State& state) { markers(state, false); }
void BM_Markers_Green_1280x720_Tracked(benchmark::State& state) { markers(state, true); }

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

BENCHMARK(BM_Frame_IR_800x450_StoredCalibration_Watched)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_IR_800x450_StoredCalibration_Unwatched)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_IR_800x450_StoredCalibration_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_IR_800x450_StoredCalibration_Unwatched_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_Green_1280x720_LiveMarkers)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Frame_Green_1280x720_LiveMarkers_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Markers_Green_1280x720_WholeFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Markers_Green_1280x720_Tracked)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_IR_800x450)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_IR_800x450_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_Green_1280x720)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Spots_Green_1280x720_Adaptif)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
