// The per-frame work of a detector run: find the spot, decide whether it fires, let the zones
// and the paper target take it, draw the overlays. It reads one tuning snapshot and the zone set
// and answers what it found; the caller applies the result (emits shots, sends board commands,
// publishes the picture). The live worker, the replay tool and the benchmarks all run this same
// stage, so what they measure is what the shooter runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/paper.h"
#include "vision/spot_finder.h"
#include "vision/tuning.h"
#include "vision/zones.h"

namespace vision {

inline constexpr double MIN_SHOT_GAP = 0.8;  // seconds between two fired shots
inline constexpr int JPEG_QUALITY = 70;
// Frames at the start of a run in which nothing fires: the persistence limit, so anything lit
// from the first frame is already rejected as static when firing begins.
inline constexpr int WARM_UP_FRAMES = static_cast<int>(PERSISTENCE_LIMIT);

struct FiredShot {
  double x = 0, y = 0;  // camera-frame pixels
  std::int64_t value = 0;
  std::optional<cv::Point2d> print;  // a paper shot: where it scored, print space (aim correction applied)
  std::optional<Zone> plate;         // a steel hit: the zone that fell
  // A paper shot before the aim correction: what a new correction is measured on.
  std::optional<cv::Point2d> raw_print;
};

struct PaperShot {
  cv::Point2d print;  // print-space position
  std::int64_t value = 0;
};

struct FrameResult {
  std::optional<Blob> spot;
  std::vector<FiredShot> fired;         // in emission order (zone value before ring value)
  std::optional<Zone> fallen;           // the zone the shot knocked down: its board gets a hit
  std::vector<Zone> raised;             // zones re-armed this frame: each board channel gets a reset
  std::optional<PaperShot> paper_shot;  // the paper shot fired this frame
  std::optional<cv::Matx33d> live_H;    // the homography the markers gave this frame
  bool popper_down = false;             // some zone is down after this frame
};

class FrameStage {
 public:
  // `frame` (BGR) is annotated in place; `now` is the loop's clock. `shot_pts` are the paper
  // shots of this run before this frame, for the ring overlay.
  FrameResult process(cv::Mat& frame, double now, const Tuning& t, ZoneSet& zones,
                      const std::vector<cv::Point2d>& shot_pts);
  bool armed() const { return armed_; }

 private:
  std::unique_ptr<SpotFinder> finder_;
  DetectorKind finder_kind_ = DetectorKind::Standar;
  paper::MarkerTracker markers_;
  std::optional<cv::Matx33d> live_H_;  // last homography the markers gave in this run
  bool armed_ = true;
  double last_shot_ = 0.0;
  int frames_seen_ = 0;
};

// JPEG at quality 70; empty when encoding fails.
std::vector<unsigned char> encode_jpeg(const cv::Mat& frame);

}  // namespace vision
