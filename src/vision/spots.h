// Turning one camera frame into at most one laser spot: grey image, bright or green mask,
// candidate blobs, and the persistence filter that rejects anything lit for more than 10 frames
// (lamps, reflections, a laser held still). Pure per-frame steps; the frame loop owns the state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vision {

// Green laser colour bounds in OpenCV's 8-bit HSV scale (hue 0-179).
struct GreenHsv {
  int h_min = 35;
  int h_max = 90;
  int s_min = 60;
  bool operator==(const GreenHsv&) const = default;
};
inline constexpr GreenHsv GREEN_HSV_DEFAULT{};

// The laser mode after "auto" was resolved against the source type.
enum class Laser { Ir, Hijau };

inline constexpr double BLOB_MIN_AREA = 2.0;
inline constexpr double BLOB_MAX_AREA = 5000.0;
inline constexpr float PERSISTENCE_LIMIT = 10.0f;

struct Blob {
  double cx = 0, cy = 0;  // centroid, camera-frame pixels
  double area = 0;        // contourArea, not a pixel count
  int brightness = 0;     // grey value at the centroid's pixel
};

// BGR frame -> grey, 5x5 Gaussian blur with sigma 0. Every later step uses this blurred image.
cv::Mat grey_image(const cv::Mat& frame);
// grey > threshold, then a 3x3 opening.
cv::Mat bright_mask(const cv::Mat& grey, int threshold);
// HSV in-range with the value floor threshold-40 clamped to 40..240, then a 3x3 opening.
cv::Mat green_mask(const cv::Mat& frame, int threshold, const GreenHsv& hsv = GREEN_HSV_DEFAULT);
std::vector<Blob> find_blobs(const cv::Mat& mask, const cv::Mat& grey, double min_area = BLOB_MIN_AREA,
                             double max_area = BLOB_MAX_AREA);

// The mask for this frame: colour for a green laser, brightness for infrared.
cv::Mat laser_mask(const cv::Mat& frame, const cv::Mat& grey, Laser laser, int threshold, const GreenHsv& hsv);

// The per-run persistence map: consecutive frames each pixel has been in the mask.
class Persistence {
 public:
  // Updates the map with this frame's mask (restarting it when the frame size changed), then
  // answers the brightest moving blob; ties go to the first contour.
  std::optional<Blob> choose_spot(const cv::Mat& mask, const cv::Mat& grey);
  const cv::Mat& map() const { return map_; }

 private:
  cv::Mat map_;  // CV_32F, grey image size
};

}  // namespace vision
