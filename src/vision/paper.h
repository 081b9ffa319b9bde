// Scoring on the printed paper target: the homography from camera pixels to print space (from
// paper_calib.json or from the four live markers), ring values, and what is drawn on the video.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>

namespace vision::paper {

// 10 for [0, 45), 9 for [45, 90), ..., 1 for [405, 450]; 0 beyond 450.
int score_from_dist(double dist);

// paper_calib.json: {"points": [[x, y] x 4]} - canvas corners in camera pixels. The homography
// maps them to the canvas corners; none when the file is absent, malformed or degenerate.
std::optional<cv::Matx33d> load_calib(const std::filesystem::path& file);
// Whether a paper calibration is saved: the file holds an object whose `points` is a list of
// exactly four entries (what a session start asks before it runs on paper).
bool calib_saved(const std::filesystem::path& file);
std::optional<cv::Matx33d> homography_from_calib(const nlohmann::json& calib);
// The file's object for four corner points (top-left, top-right, bottom-right, bottom-left).
nlohmann::json calib_json(const std::array<cv::Point2d, 4>& corners);
// Replaces paper_calib.json with those points (written as floats) through a temporary file and
// a rename. The error text on failure; the old file is then untouched.
std::optional<std::string> save_calib(const std::filesystem::path& file, const std::array<cv::Point2d, 4>& corners);

struct Markers {
  std::map<int, cv::Point2f> centers;  // id -> mean of its corners; a repeated id keeps the last
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
};

// The marker detector of one run, built once (DICT_4X4_50, default parameters).
class MarkerFinder {
 public:
  // `refine_corners`: corners refined to sub-pixel precision in a small window (a marker cell
  // can be as small as 5 camera pixels, and a larger window is pulled towards the cells), for
  // a calibration taken once from a still frame. The live search keeps the default parameters.
  explicit MarkerFinder(bool refine_corners = false);
  Markers find(const cv::Mat& grey) const;
  // Homography from the four marker centres to their print-space centres; none unless all of
  // ids 0-3 were seen (or when no solution exists).
  static std::optional<cv::Matx33d> homography(const Markers& markers);
  static void draw(cv::Mat& frame, const Markers& markers);

 private:
  cv::Ptr<cv::aruco::Dictionary> dict_;
  cv::Ptr<cv::aruco::DetectorParameters> params_;
};

// The live search of a run, frame after frame. The four markers barely move between frames, so
// each is searched in a small window around its corners in the last frame; when any of them is
// not found there (the first frame, the target moved, a hand over a marker) the whole frame is
// searched as MarkerFinder does. A window is wide enough that the thresholding sees the same
// pixels around the marker as over the whole frame, and it rejects candidates by the same sizes
// in pixels: a marker found in its window has the corners the whole-frame search gives it.
class MarkerTracker {
 public:
  MarkerTracker();
  Markers find(const cv::Mat& grey);
  // Whole-frame searches so far: what the window search saves is shown by how rarely this grows.
  std::uint64_t full_searches() const { return full_searches_; }

 private:
  MarkerFinder finder_;
  cv::Ptr<cv::aruco::Dictionary> dict_;
  cv::Ptr<cv::aruco::DetectorParameters> window_params_;  // the defaults, size limits rescaled per window
  std::vector<std::vector<cv::Point2f>> last_;            // corners of ids 0-3 in order; empty: search all
  std::uint64_t full_searches_ = 0;
};

// The canvas corners (top-left, top-right, bottom-right, bottom-left) in camera pixels: the
// points a paper_calib.json for this view holds. Mapped from print space through the homography
// fitted on the corners of all four markers (16 points, whose means are the marker centres):
// the extra points average out the pixel steps of each corner. None unless all of ids 0-3 were
// seen or when they give no homography.
std::optional<std::array<cv::Point2d, 4>> corners_from_markers(const Markers& markers);

struct MarkerCorners {
  std::optional<std::array<cv::Point2d, 4>> corners;  // none unless all four markers were seen
  std::vector<int> missing;                           // of ids 0-3, those not seen
};
// The markers searched in a camera frame (BGR, as the camera gave it, not blurred) with refined
// corners, and the canvas corners they give.
MarkerCorners corners_in_frame(const cv::Mat& bgr);

// How far hand-placed corners are from the ones the markers give: the largest distance of a
// corner from its counterpart, as a fraction of the target's width (the mean length of the top
// and bottom edges the markers give). Infinite when the markers' target has no width.
double corner_offset(const std::array<cv::Point2d, 4>& hand, const std::array<cv::Point2d, 4>& markers);

// Camera pixel -> print space through H.
cv::Point2d to_print(const cv::Matx33d& H, cv::Point2d camera_pt);
// The value beside the spot, drawn whether or not the shot fires.
void draw_value(cv::Mat& frame, double lx, double ly, int value);
// Ten rings and the shot dots mapped back through the inverse of H; nothing if H is singular.
void draw_rings(cv::Mat& frame, const cv::Matx33d& H, const std::vector<cv::Point2d>& shot_pts);

}  // namespace vision::paper
