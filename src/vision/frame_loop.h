// The per-frame work of a detector run: spot, firing gate, zone and paper scoring, overlays.
// `FrameProcessor` holds one run's state and is shared by the live worker, the replay tool and
// the benchmarks, so what they measure is exactly what the shooter runs.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/detector.h"
#include "vision/paper.h"
#include "vision/spot_finder.h"
#include "vision/spots.h"

namespace vision {

inline constexpr double MIN_SHOT_GAP = 0.8;  // seconds between two fired shots
inline constexpr int JPEG_QUALITY = 70;
// Frames at the start of a run in which nothing fires: the persistence limit, so anything lit
// from the first frame is already rejected as static when firing begins.
inline constexpr int WARM_UP_FRAMES = static_cast<int>(PERSISTENCE_LIMIT);

struct FiredShot {
  double x = 0, y = 0;  // camera-frame pixels
  std::int64_t value = 0;
};

struct FrameResult {
  std::optional<Blob> spot;
  std::vector<FiredShot> fired;  // in emission order (zone value before ring value)
};

class FrameProcessor {
 public:
  explicit FrameProcessor(Detector& detector);
  // Everything but publishing: `frame` (BGR) is annotated in place; `now` is the loop's clock.
  FrameResult process(cv::Mat& frame, double now);
  bool armed() const { return armed_; }

 private:
  Detector& d_;
  DetectorKind finder_kind_ = DetectorKind::Standar;
  std::unique_ptr<SpotFinder> finder_;
  paper::MarkerFinder markers_;
  bool armed_ = true;
  double last_shot_ = 0.0;
  int frames_seen_ = 0;
};

// JPEG at quality 70; empty when encoding fails.
std::vector<unsigned char> encode_jpeg(const cv::Mat& frame);

// The worker body after the camera is open: read, process, publish, until `stop` is set.
void run_frame_loop(Detector& detector, FrameSource& source, RunSignal& stop);

}  // namespace vision
