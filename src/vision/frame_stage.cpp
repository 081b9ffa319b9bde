#include "vision/frame_stage.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/target_geometry.h"

namespace vision {

FrameResult FrameStage::process(cv::Mat& frame, double now, const Tuning& t, ZoneSet& zones) {
  FrameResult result;
  // A finder made anew (the run's first frame, or the detector choice changed) or a picture of
  // another size starts learning the picture from nothing: until it has seen enough of it, what
  // it finds is marked but does not fire.
  if (!finder_ || finder_kind_ != t.detector) {
    finder_ = make_spot_finder(t.detector);
    finder_kind_ = t.detector;
    frames_seen_ = 0;
  }
  if (frame.size() != frame_size_) {
    frame_size_ = frame.size();
    frames_seen_ = 0;
  }
  const bool settled = frames_seen_ >= finder_->warm_up_frames();
  ++frames_seen_;
  const cv::Mat grey = grey_image(frame);
  const bool need_paper = needs_paper(t.mode);
  const bool need_baja = needs_baja(t.mode);

  std::optional<cv::Matx33d> paper_H = t.paper_H;
  if (need_paper && !t.paper_manual()) {
    paper::Markers found = markers_.find(grey);
    if (auto H = paper::MarkerFinder::homography(found)) {
      live_H_ = *H;
      result.live_H = *H;
    }
    paper_H = live_H_;
    // Drawn before the spot is searched, so in green mode the mask sees the outlines as well.
    if (!found.ids.empty()) paper::MarkerFinder::draw(frame, found);
  }
  if (need_paper) result.paper_H = paper_H;

  const SpotReport report = finder_->next(frame, grey, t.spot_tuning());
  result.spot = report.spot;

  if (t.auto_rearm) result.raised = zones.rearm(now, t.rearm_delay);

  if (report.clear) armed_ = true;
  if (result.spot) {
    const double lx = result.spot->cx, ly = result.spot->cy;
    const bool fire = armed_ && !report.hold && (now - last_shot_ > MIN_SHOT_GAP) && t.scoring && settled;

    if (need_baja && fire) {
      if (auto fell = zones.fire_at(lx, ly, now)) {
        last_shot_ = now;
        armed_ = false;
        result.fired.push_back({lx, ly, 1, std::nullopt, *fell});
        result.fallen = *fell;
      }
    }
    if (need_paper && paper_H) {
      const cv::Point2d raw = paper::to_print(*paper_H, {lx, ly});
      // Without a correction the homography's point is scored untouched.
      const cv::Point2d printed = t.koreksi_mm ? target::from_mm(target::to_mm(raw) - *t.koreksi_mm) : raw;
      const int value = paper::score_from_dist(cv::norm(printed - target::CENTER));
      result.spot_value = value;
      // The same gate decision as the steel branch: in mixed mode one flash can score both.
      if (fire) {
        last_shot_ = now;
        armed_ = false;
        result.paper_shot = PaperShot{printed, value};
        result.fired.push_back({lx, ly, value, printed, std::nullopt, raw});
      }
    }
    // A flash that knocked no plate down and that no paper took is a steel miss: a shot worth
    // nothing, so counts and challenges see it as fired. It closes the gate like any shot.
    if (need_baja && fire && result.fired.empty()) {
      last_shot_ = now;
      armed_ = false;
      result.fired.push_back({lx, ly, 0, std::nullopt, std::nullopt});
    }
  }
  result.popper_down = zones.any_down();
  return result;
}

void FrameStage::finish(cv::Mat& frame, const FrameResult& r, const Tuning& t, const ZoneSet& zones,
                        BoardLink* boards) {
  if (r.paper_shot) shot_pts_.push_back(r.paper_shot->print);

  // Everything here is drawn after the spot was searched, so the detection never sees it; the
  // order only decides what lies on top.
  if (r.spot) {
    cv::drawMarker(frame, cv::Point(static_cast<int>(r.spot->cx), static_cast<int>(r.spot->cy)), cv::Scalar(0, 255, 0),
                   cv::MARKER_CROSS, 26, 2);
    if (r.spot_value) paper::draw_value(frame, r.spot->cx, r.spot->cy, *r.spot_value);
  }
  if (needs_baja(t.mode) && t.editing != Editing::Baja) draw_zones(frame, zones.snapshot());
  if (r.paper_H && t.editing != Editing::Kertas) paper::draw_rings(frame, *r.paper_H, shot_pts_);

  if (boards) {
    if (r.fallen) boards->hit(r.fallen->device_id, r.fallen->channel);
    for (const auto& z : r.raised) boards->reset(z.device_id, z.channel);
  }
}

std::vector<unsigned char> encode_jpeg(const cv::Mat& frame) {
  std::vector<unsigned char> jpeg;
  if (!cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) jpeg.clear();
  return jpeg;
}

}  // namespace vision
