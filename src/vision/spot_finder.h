// How one frame becomes at most one candidate flash. Two finders exist: the standard one (a
// brightness or colour mask with the persistence filter) and the adaptive one for ordinary
// webcams; the settings key "deteksi" chooses. Everything after the finder (the firing gate,
// scoring, zones) is shared, so the choice changes only how a flash is found.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "vision/spots.h"

namespace vision {

enum class DetectorKind { Standar, Adaptif };

// Only the exact text "adaptif" selects the adaptive finder; anything else (missing, other
// text, other types) is the standard one.
DetectorKind detector_kind_from(const nlohmann::json& value);
const char* detector_kind_name(DetectorKind kind);

struct SpotTuning {
  Laser laser = Laser::Ir;
  int threshold = 200;
  GreenHsv green;
};

struct SpotReport {
  std::optional<Blob> spot;  // a new flash seen in this frame
  bool clear = true;         // the last flash is gone, so the firing gate may re-arm
  bool hold = false;         // the whole picture changed (exposure step, a lamp switched on): nothing fires
};

class SpotFinder {
 public:
  virtual ~SpotFinder() = default;
  // `frame` is the camera's BGR image, `grey` its blurred grey image (as `grey_image` makes it).
  // Called once per frame, in order; a finder keeps what it learns from earlier frames.
  virtual SpotReport next(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t) = 0;
  // Frames after it was made, or after the frame size changed, in which nothing it finds may
  // fire: what it needs to have learned of the picture before a flash is told from it.
  virtual int warm_up_frames() const = 0;
};

// The mask of the laser mode, then the brightest blob that has been lit for at most
// PERSISTENCE_LIMIT frames. The gate re-arms on any frame without such a blob.
class StandardSpotFinder final : public SpotFinder {
 public:
  SpotReport next(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t) override;
  // The persistence limit: whatever is lit from the first frame (a lamp, a reflection) is new to
  // the map and reads as a flash until the map has counted it past the limit.
  int warm_up_frames() const override { return static_cast<int>(PERSISTENCE_LIMIT); }
  const Persistence& persistence() const { return persistence_; }

 private:
  Persistence persistence_;
};

std::unique_ptr<SpotFinder> make_spot_finder(DetectorKind kind);

}  // namespace vision
