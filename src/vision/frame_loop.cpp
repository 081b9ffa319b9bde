#include "vision/frame_loop.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/target_geometry.h"

namespace vision {

FrameProcessor::FrameProcessor(Detector& detector) : d_(detector) {}

FrameResult FrameProcessor::process(cv::Mat& frame, double now) {
  FrameResult result;
  // Whatever is lit when the camera starts (a lamp, a reflection) is new to the persistence map
  // and would read as a flash. Nothing fires until the map has seen enough frames to tell
  // those apart from a real flash; spots are still marked meanwhile.
  const bool settled = frames_seen_ >= WARM_UP_FRAMES;
  ++frames_seen_;
  const Tuning t = d_.tuning();
  const cv::Mat grey = grey_image(frame);
  const bool need_paper = t.mode == "kertas" || t.mode == "campuran";
  const bool need_baja = t.mode == "baja" || t.mode == "campuran";

  std::optional<cv::Matx33d> paper_H = t.paper_H;
  if (need_paper && !t.paper_manual) {
    paper::Markers found = markers_.find(grey);
    if (auto H = paper::MarkerFinder::homography(found)) {
      paper_H = *H;
      d_.set_live_homography(*H);
    }
    // Drawn before the mask is taken, so in green mode the mask sees the outlines as well.
    if (!found.ids.empty()) paper::MarkerFinder::draw(frame, found);
  }

  const std::string source_type = t.source.is_object() ? t.source.value("type", std::string()) : std::string();
  if (!finder_ || finder_kind_ != t.detector) {
    finder_ = make_spot_finder(t.detector);
    finder_kind_ = t.detector;
  }
  const SpotTuning spot_tuning{resolve_laser_mode(t.laser_mode, source_type) == "hijau" ? Laser::Hijau : Laser::Ir,
                               t.threshold, t.green_hsv};
  const SpotReport report = finder_->next(frame, grey, spot_tuning);
  result.spot = report.spot;

  d_._rearm_zones(now);

  if (report.clear) armed_ = true;
  if (result.spot) {
    const double lx = result.spot->cx, ly = result.spot->cy;
    cv::drawMarker(frame, cv::Point(static_cast<int>(lx), static_cast<int>(ly)), cv::Scalar(0, 255, 0),
                   cv::MARKER_CROSS, 26, 2);
    const bool fire = armed_ && !report.hold && (now - last_shot_ > MIN_SHOT_GAP) && t.scoring && settled;

    if (need_baja && fire && d_._fire_zone_at(lx, ly, now)) {
      last_shot_ = now;
      armed_ = false;
      result.fired.push_back({lx, ly, 1});
    }
    if (need_paper && paper_H) {
      const cv::Point2d printed = paper::to_print(*paper_H, {lx, ly});
      const int value = paper::score_from_dist(cv::norm(printed - target::CENTER));
      paper::draw_value(frame, lx, ly, value);
      // The same gate decision as the steel branch: in mixed mode one flash can score both.
      if (fire) {
        last_shot_ = now;
        armed_ = false;
        d_.record_paper_shot(printed, value);
        result.fired.push_back({lx, ly, value});
        d_._emit(value);
      }
    }
  }

  d_.refresh_popper_down();
  d_.draw_zone_overlay(frame, t);
  if (need_paper && paper_H && t.editing != std::optional<std::string>("kertas"))
    paper::draw_rings(frame, *paper_H, d_.shot_pts());
  return result;
}

std::vector<unsigned char> encode_jpeg(const cv::Mat& frame) {
  std::vector<unsigned char> jpeg;
  if (!cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) jpeg.clear();
  return jpeg;
}

void run_frame_loop(Detector& detector, FrameSource& source, RunSignal& stop) {
  FrameProcessor processor(detector);
  cv::Mat frame;
  while (!stop.is_set()) {
    double now = 0.0;
    if (!source.read(frame, now) || frame.empty()) {
      if (stop.wait(0.03)) break;
      continue;
    }
    processor.process(frame, now);
    auto jpeg = encode_jpeg(frame);
    if (!jpeg.empty()) detector.publish_jpeg(std::move(jpeg));
  }
}

}  // namespace vision
