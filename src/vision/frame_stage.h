// The per-frame work of a detector run, in two steps. `process` finds the spot, decides whether it
// fires and lets the zones and the paper target take it; `finish` keeps the run's paper shots,
// draws the overlays and hands the zone changes to the boards. The caller applies the rest
// (emits shots, publishes the picture). The live worker, the replay tool, the benchmarks and the
// frame tests all run both steps, so what they measure is what the shooter runs.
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

// What the detector asks of the popper board client; absent (null) means no board commands.
class BoardLink {
 public:
  virtual ~BoardLink() = default;
  virtual void load_config() = 0;
  virtual void reset_all() = 0;
  virtual void hit(std::int64_t device_id, std::int64_t channel) = 0;
  virtual void reset(std::int64_t device_id, std::int64_t channel) = 0;
};

inline constexpr double MIN_SHOT_GAP = 0.8;  // seconds between two fired shots
inline constexpr int JPEG_QUALITY = 70;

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
  // For the overlays: the homography the frame was scored with (stored or live) and the ring
  // value under the spot, fired or not.
  std::optional<cv::Matx33d> paper_H;
  std::optional<int> spot_value;
};

class FrameStage {
 public:
  // `frame` is BGR; `now` is the loop's clock. Only what the detection itself must see is drawn
  // here: the paper markers' outlines, before the spot is searched (in green mode the colour
  // mask sees them, and the detection's results depend on that).
  FrameResult process(cv::Mat& frame, double now, const Tuning& t, ZoneSet& zones);
  // The step after `process` that every caller runs: the frame's paper shot joins the run's
  // shots, the overlays are drawn onto `frame` (spot cross, ring value, zones, rings, in that
  // order), and the zone changes go to `boards` when there are boards.
  void finish(cv::Mat& frame, const FrameResult& r, const Tuning& t, const ZoneSet& zones, BoardLink* boards = nullptr);
  // The paper shots of this run, print space: the ring overlay draws them.
  const std::vector<cv::Point2d>& shot_pts() const { return shot_pts_; }
  // A trial reset: the rings start again.
  void clear_shots() { shot_pts_.clear(); }
  bool armed() const { return armed_; }

 private:
  std::unique_ptr<SpotFinder> finder_;
  DetectorKind finder_kind_ = DetectorKind::Standar;
  paper::MarkerTracker markers_;
  std::optional<cv::Matx33d> live_H_;  // last homography the markers gave in this run
  bool armed_ = true;
  double last_shot_ = 0.0;
  int frames_seen_ = 0;  // since the finder was made or the frame size changed
  cv::Size frame_size_;
  std::vector<cv::Point2d> shot_pts_;
};

// JPEG at quality 70; empty when encoding fails.
std::vector<unsigned char> encode_jpeg(const cv::Mat& frame);

}  // namespace vision
