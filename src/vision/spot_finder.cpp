/*
 * Maps a JSON setting to a finder kind and builds that finder. The standard finder masks each
 * frame afresh, then lets its persistence filter choose the spot.
 */
#include "vision/spot_finder.h"

#include "vision/adaptive_spots.h"

namespace vision {

DetectorKind detector_kind_from(const nlohmann::json& value) {
  // The type test must come first: get_ref throws on a non-string.
  return value.is_string() && value.get_ref<const std::string&>() == "adaptif" ? DetectorKind::Adaptif
                                                                               : DetectorKind::Standar;
}

const char* detector_kind_name(DetectorKind kind) { return kind == DetectorKind::Adaptif ? "adaptif" : "standar"; }

SpotReport StandardSpotFinder::next(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t) {
  const cv::Mat mask = laser_mask(frame, grey, t.laser, t.threshold, t.green);
  SpotReport report;
  report.spot = persistence_.choose_spot(mask, grey);
  // `hold` stays false here, so this finder never reports a whole-picture change.
  report.clear = !report.spot;
  return report;
}

std::unique_ptr<SpotFinder> make_spot_finder(DetectorKind kind) {
  if (kind == DetectorKind::Adaptif) return std::make_unique<AdaptiveSpotFinder>();
  return std::make_unique<StandardSpotFinder>();
}

}  // namespace vision
