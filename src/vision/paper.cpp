#include "vision/paper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "common/data_file.h"
#include "common/json_rules.h"
#include "vision/target_geometry.h"

namespace vision::paper {

namespace {

// A homography only when findHomography found one and it holds no inf/NaN.
std::optional<cv::Matx33d> usable(const cv::Mat& H) {
  if (H.empty() || H.rows != 3 || H.cols != 3 || !cv::checkRange(H)) return std::nullopt;
  cv::Mat H64;
  H.convertTo(H64, CV_64F);
  const cv::Matx33d out = H64;
  return out;
}

// The mean of a marker's corners.
cv::Point2f corner_mean(const std::vector<cv::Point2f>& corners) {
  cv::Point2f sum(0, 0);
  for (const auto& c : corners) sum += c;
  return sum * (1.0f / static_cast<float>(corners.size()));
}

// Markers with their centres, found with `params`.
Markers detect_markers(const cv::Mat& grey, const cv::Ptr<cv::aruco::Dictionary>& dict,
                       const cv::Ptr<cv::aruco::DetectorParameters>& params) {
  Markers m;
  cv::aruco::detectMarkers(grey, dict, m.corners, m.ids, params);
  for (std::size_t i = 0; i < m.ids.size() && i < m.corners.size(); ++i)
    m.centers[m.ids[i]] = corner_mean(m.corners[i]);
  return m;
}

// Around a marker's corners: half a marker on every side for movement between frames, plus the
// reach of the widest thresholding window (23 px) and the detector's border distance, so the
// pixels that decide the marker's outline are the ones the whole-frame search sees.
cv::Rect marker_window(const std::vector<cv::Point2f>& corners, cv::Size frame) {
  const cv::Rect box = cv::boundingRect(corners);
  const int margin = std::max(box.width, box.height) / 2 + 16;
  const cv::Rect grown(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
  return grown & cv::Rect(cv::Point(0, 0), frame);
}

// A point that can be drawn: finite and well inside the int range, so truncation stays defined.
bool drawable(const cv::Point2d& p) {
  constexpr double limit = 1e9;
  return std::isfinite(p.x) && std::isfinite(p.y) && std::abs(p.x) < limit && std::abs(p.y) < limit;
}

// Four [x, y] pairs of numbers; anything else is kept aside for the user rather than replaced.
bool calib_file_shape(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  auto points = doc.find("points");
  if (points == doc.end() || !points->is_array() || points->size() != 4) return false;
  return std::all_of(points->begin(), points->end(), [](const nlohmann::json& p) {
    return p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number();
  });
}

}  // namespace

int score_from_dist(double dist) {
  // Written so that NaN also lands on the miss branch.
  if (!(dist <= target::OUTER_R)) return 0;
  // On a boundary the floor puts the shot in the outer ring; exactly OUTER_R gives ring 11,
  // which the clamp keeps as a 1 rather than a miss.
  const int ring = static_cast<int>(std::floor(dist / target::RING_W)) + 1;
  return std::clamp(11 - ring, 1, 10);
}

std::optional<cv::Matx33d> load_calib(const std::filesystem::path& file) {
  return homography_from_calib(common::read_kept_json_file(file, calib_file_shape));
}

bool calib_saved(const std::filesystem::path& file) {
  const nlohmann::json doc = common::read_kept_json_file(file, calib_file_shape);
  if (!doc.is_object()) return false;
  auto points = doc.find("points");
  return points != doc.end() && points->is_array() && points->size() == 4;
}

std::optional<cv::Matx33d> homography_from_calib(const nlohmann::json& calib) {
  if (!calib.is_object()) return std::nullopt;
  auto points = calib.find("points");
  if (points == calib.end() || !points->is_array() || points->size() != 4) return std::nullopt;

  // The homography is fitted on 32-bit floats; a coordinate no float can hold is no pixel.
  const auto coordinate = [](const nlohmann::json& v) -> std::optional<float> {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!(std::abs(d) <= std::numeric_limits<float>::max())) return std::nullopt;
    return static_cast<float>(d);
  };
  std::vector<cv::Point2f> src;
  for (const auto& p : *points) {
    if (!p.is_array() || p.size() != 2) return std::nullopt;
    const auto x = coordinate(p[0]), y = coordinate(p[1]);
    if (!x || !y) return std::nullopt;
    src.emplace_back(*x, *y);
  }
  std::vector<cv::Point2f> dst;
  for (const auto& c : target::canvas_corners()) dst.emplace_back(c);
  return usable(cv::findHomography(src, dst));
}

nlohmann::json calib_json(const std::array<cv::Point2d, 4>& corners) {
  nlohmann::json points = nlohmann::json::array();
  for (const auto& p : corners) points.push_back({p.x, p.y});
  return {{"points", std::move(points)}};
}

std::optional<std::string> save_calib(const std::filesystem::path& file, const std::array<cv::Point2d, 4>& corners) {
  return common::write_kept_file_atomic(file, calib_json(corners).dump(), calib_file_shape);
}

MarkerFinder::MarkerFinder(bool refine_corners)
    : dict_(cv::aruco::getPredefinedDictionary(target::ARUCO_DICT)), params_(cv::aruco::DetectorParameters::create()) {
  if (refine_corners) {
    params_->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
    params_->cornerRefinementWinSize = 2;
  }
}

Markers MarkerFinder::find(const cv::Mat& grey) const { return detect_markers(grey, dict_, params_); }

MarkerTracker::MarkerTracker()
    : dict_(cv::aruco::getPredefinedDictionary(target::ARUCO_DICT)),
      window_params_(cv::aruco::DetectorParameters::create()) {}

Markers MarkerTracker::find(const cv::Mat& grey) {
  if (last_.size() == target::MARKER_IDS.size()) {
    // The detector's size limits are rates of the image's longer side: rescaled so a window
    // accepts and rejects outlines of the same pixel sizes as the whole frame.
    const auto defaults = cv::aruco::DetectorParameters::create();
    const double frame_side = std::max(grey.cols, grey.rows);
    Markers m;
    for (std::size_t k = 0; k < last_.size(); ++k) {
      const int id = target::MARKER_IDS[k];
      const cv::Rect window = marker_window(last_[k], grey.size());
      if (window.empty()) break;
      const double scale = frame_side / std::max(window.width, window.height);
      window_params_->minMarkerPerimeterRate = defaults->minMarkerPerimeterRate * scale;
      window_params_->maxMarkerPerimeterRate = defaults->maxMarkerPerimeterRate * scale;
      const Markers near = detect_markers(grey(window).clone(), dict_, window_params_);
      // A repeated id keeps the last, as over the whole frame.
      const auto at = std::find(near.ids.rbegin(), near.ids.rend(), id);
      if (at == near.ids.rend()) break;
      std::vector<cv::Point2f> corners = near.corners[static_cast<std::size_t>(near.ids.rend() - at - 1)];
      for (auto& c : corners) c += cv::Point2f(static_cast<float>(window.x), static_cast<float>(window.y));
      m.centers[id] = corner_mean(corners);
      m.ids.push_back(id);
      m.corners.push_back(std::move(corners));
    }
    if (m.ids.size() == last_.size()) {
      last_ = m.corners;
      return m;
    }
  }
  ++full_searches_;
  Markers m = finder_.find(grey);
  last_.clear();
  for (int id : target::MARKER_IDS) {
    int at = -1;
    for (std::size_t i = 0; i < m.ids.size() && i < m.corners.size(); ++i)
      if (m.ids[i] == id) at = static_cast<int>(i);
    if (at < 0) {
      last_.clear();
      break;
    }
    last_.push_back(m.corners[static_cast<std::size_t>(at)]);
  }
  return m;
}

std::optional<cv::Matx33d> MarkerFinder::homography(const Markers& markers) {
  const auto targets = target::marker_centers();
  std::vector<cv::Point2f> src, dst;
  for (int id : target::MARKER_IDS) {
    auto found = markers.centers.find(id);
    if (found == markers.centers.end()) return std::nullopt;
    src.push_back(found->second);
    dst.emplace_back(targets.at(id));
  }
  return usable(cv::findHomography(src, dst));
}

void MarkerFinder::draw(cv::Mat& frame, const Markers& markers) {
  if (markers.corners.empty()) return;
  cv::aruco::drawDetectedMarkers(frame, markers.corners, markers.ids);
}

std::optional<std::array<cv::Point2d, 4>> corners_from_markers(const Markers& markers) {
  // A repeated id keeps its last occurrence, as the centres do.
  std::map<int, std::size_t> last;
  for (std::size_t i = 0; i < markers.ids.size() && i < markers.corners.size(); ++i) last[markers.ids[i]] = i;
  std::vector<cv::Point2d> src, dst;
  for (int id : target::MARKER_IDS) {
    auto found = last.find(id);
    const auto square = target::marker_square(id);
    if (found == last.end() || !square || markers.corners[found->second].size() != square->size()) return std::nullopt;
    for (std::size_t k = 0; k < square->size(); ++k) {
      src.push_back((*square)[k]);
      dst.emplace_back(markers.corners[found->second][k]);
    }
  }
  // Print space to camera directly rather than inverting a camera-to-print fit.
  const auto H = usable(cv::findHomography(src, dst));
  if (!H) return std::nullopt;
  const auto canvas = target::canvas_corners();
  std::vector<cv::Point2d> in(canvas.begin(), canvas.end()), out;
  cv::perspectiveTransform(in, out, *H);
  std::array<cv::Point2d, 4> corners;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (!drawable(out[i])) return std::nullopt;
    corners[i] = out[i];
  }
  return corners;
}

MarkerCorners corners_in_frame(const cv::Mat& bgr) {
  MarkerCorners out;
  if (bgr.empty()) {
    out.missing.assign(target::MARKER_IDS.begin(), target::MARKER_IDS.end());
    return out;
  }
  cv::Mat grey;
  if (bgr.channels() == 1)
    grey = bgr;
  else
    cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  const Markers found = MarkerFinder(/*refine_corners=*/true).find(grey);
  for (int id : target::MARKER_IDS)
    if (!found.centers.count(id)) out.missing.push_back(id);
  if (out.missing.empty()) out.corners = corners_from_markers(found);
  return out;
}

double corner_offset(const std::array<cv::Point2d, 4>& hand, const std::array<cv::Point2d, 4>& markers) {
  const double width = (cv::norm(markers[1] - markers[0]) + cv::norm(markers[2] - markers[3])) / 2.0;
  if (!(width > 0.0)) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (std::size_t i = 0; i < hand.size(); ++i) worst = std::max(worst, cv::norm(hand[i] - markers[i]));
  return worst / width;
}

cv::Point2d to_print(const cv::Matx33d& H, cv::Point2d camera_pt) {
  std::vector<cv::Point2d> in{camera_pt}, out;
  cv::perspectiveTransform(in, out, H);
  return out.front();
}

void draw_value(cv::Mat& frame, double lx, double ly, int value) {
  cv::putText(frame, std::to_string(value), {static_cast<int>(lx) + 12, static_cast<int>(ly)}, cv::FONT_HERSHEY_SIMPLEX,
              0.7, cv::Scalar(0, 255, 0), 2);
}

void draw_rings(cv::Mat& frame, const cv::Matx33d& H, const std::vector<cv::Point2d>& shot_pts) {
  bool invertible = false;
  const cv::Matx33d inv = H.inv(cv::DECOMP_LU, &invertible);
  if (!invertible) return;

  constexpr int kPoints = 60;
  std::vector<cv::Point2d> circle(kPoints), mapped;
  std::vector<cv::Point> poly(kPoints);
  for (int i = 1; i <= target::N_RINGS; ++i) {
    const double r = i * target::RING_W;
    for (int k = 0; k < kPoints; ++k) {
      const double a = 2.0 * CV_PI * k / kPoints;
      circle[k] = target::CENTER + cv::Point2d(r * std::cos(a), r * std::sin(a));
    }
    cv::perspectiveTransform(circle, mapped, inv);
    // A ring that reaches behind the camera has no place in the image; leave it out.
    if (!std::all_of(mapped.begin(), mapped.end(), drawable)) continue;
    for (int k = 0; k < kPoints; ++k) poly[k] = {static_cast<int>(mapped[k].x), static_cast<int>(mapped[k].y)};
    cv::polylines(frame, poly, /*isClosed=*/true, cv::Scalar(0, 180, 0), 1);
  }

  if (shot_pts.empty()) return;
  cv::perspectiveTransform(shot_pts, mapped, inv);
  for (const auto& p : mapped) {
    if (!drawable(p)) continue;
    cv::circle(frame, {static_cast<int>(p.x), static_cast<int>(p.y)}, 5, cv::Scalar(0, 0, 255), cv::FILLED);
  }
}

}  // namespace vision::paper
