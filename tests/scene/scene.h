// Generated camera clips of the paper target with ground truth, for tests, benchmarks and replay
// corpora. A clip films the printed sheet through a known homography and adds what a real camera
// sees: laser flashes lasting a few frames, lamps, reflections and status LEDs lit for the whole
// clip (which the persistence filter has to reject), and fresh sensor noise in every frame.
// On request it also adds what ordinary webcams do to that picture (saturated laser cores, lamp
// flicker, compression, exposure steps, things moving through the view, tiny dots); these are
// off by default, and a config that asks for none renders exactly as before they existed.
//
// Everything is deterministic: the same config gives the same pixels, frame by frame, so a failing
// test can be replayed and a clip written to disk matches its ground-truth file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace scene {

// IR: the tablet's infrared view, a dim grey scene where the laser is a small saturated spot.
// Green: a webcam in a lit room, where the laser is a green blob on a bright sheet.
// Red: the same room with a red laser pointer, which floods the red channel only.
enum class Laser { ir, green, red };

// The app's laser_mode name for the style: "hijau" for green, "ir" (not green) for the others.
std::string laser_mode_name(Laser laser);
// The style's own name: "ir", "hijau" or "merah".
std::string style_name(Laser laser);

struct FlashSpec {
  cv::Point2d print;    // where it lands, print space (canvas pixels)
  int first_frame = 0;  // first lit frame
  int frames = 4;       // consecutive lit frames; more than 10 and the later ones read as a still laser
  // A dot that moves while lit (the muzzle dips as the trigger breaks, a long pulse): camera pixels
  // per frame. Each frame films a streak over that frame's stretch of the path; the first frame's
  // streak is centred on `print`, which is where the shot counts.
  cv::Point2d drift{0, 0};
  // Brightness of each lit frame against the style's own (the last one repeats); empty: all 1.
  std::vector<double> levels;
};

// Something lit for the whole clip: a lamp, a glare streak, an LED.
struct LightSpec {
  cv::Point2d camera;          // centre, camera pixels
  cv::Size2d half_axes{6, 6};  // ellipse half-axes, camera pixels
  double angle = 0;            // degrees
  bool green = false;          // green LED or reflection; otherwise white
  double level = 500;          // light added at the centre before the halo, grey levels (over 255: clipped)
};

// The camera's automatic exposure moving the whole picture's brightness: from `frame` on, over
// `frames` frames, the gain goes from the previous step's value (1 before the first) to `gain`.
struct ExposureStep {
  int frame = 0;
  double gain = 1.0;
  int frames = 1;
};

// Something bright that moves once and then stays: from `from` to `to` over `frames` frames from
// `start`, slowing down as it arrives, then still for the rest of the clip.
struct GlideSpec {
  cv::Point2d from, to;  // camera pixels
  int start = 0, frames = 20;
  cv::Size2d half_axes{7, 7};
  cv::Vec3d colour{240, 240, 240};  // BGR
};

// Something bright moving back and forth through the view (a swinging target, a hand, a
// reflection): an opaque ellipse going from `from` to `to` and back once every `period` frames.
struct MovingSpec {
  cv::Point2d from, to;             // camera pixels
  double period = 40;               // frames for the way there and back
  cv::Size2d half_axes{10, 10};     // camera pixels
  cv::Vec3d colour{235, 235, 235};  // BGR
};

struct SceneConfig {
  Laser laser = Laser::ir;
  cv::Size size{800, 450};
  double fps = 30.0;
  int frames = 240;
  std::uint64_t seed = 1;
  // Camera pixels of the canvas corners (0,0), (1000,0), (1000,1000), (0,1000): the placement of
  // the sheet, and exactly the points a paper_calib.json for this view would hold.
  std::array<cv::Point2d, 4> sheet_corners{};
  std::vector<FlashSpec> flashes;  // should not overlap in time: one spot per frame is the contract
  std::vector<LightSpec> lights;
  double noise_sigma = 2.0;  // per-channel Gaussian sensor noise, grey levels

  // What ordinary webcams do, each off by default:
  bool saturated_core = false;  // the flash clips to white in every channel; only a faint rim shows its colour
  double dot_px = 0;            // flash size across (full width at half light), camera pixels; 0: the style's own
  double flicker = 0;           // lamp flicker rolling through the picture in bands: brightness swing, fraction
  int jpeg_quality = 0;         // 1..100: every frame goes through JPEG at this quality; 0: none
  std::vector<ExposureStep> exposure;  // in frame order
  std::vector<MovingSpec> moving;
  std::vector<GlideSpec> gliding;
  // Outdoor light through leaves: the picture's brightness multiplied by 1 + sun_gain plus a
  // texture of +-dapple, which sways by a fraction of a pixel and brightens and dims slowly.
  double sun_gain = 0;
  double dapple = 0;
};

// The standard clip: the sheet slightly rotated and in perspective, seven flashes of 2-6 frames
// about a second apart covering values 10 to 1 and one miss on the paper outside the rings, and
// three lights (in green clips also a white lamp, which the green mask must ignore).
SceneConfig standard_config(Laser laser, cv::Size size = {800, 450});

// The webcam effects one at a time, at a strength real webcams show, for tests and benchmarks.
enum class Effect {
  saturated_core,
  flicker,
  compression,
  exposure,
  moving,
  small_dot,
  // What made shots go wrong on real recordings, from its causes:
  streak_fading,   // the dot moves while lit, bright in its first frame and dimmer after
  streak_rising,   // the dot moves while lit, faint in its first frame (the pulse began late in it)
  faint_on_sun,    // a small unsaturated dot on a bright, dappled, slowly changing scene
  glide_and_stop,  // bright things move across the view and stop (no flash may come of them)
  far_dot,         // a far dot: about a pixel across and not saturated
};
inline constexpr Effect ALL_EFFECTS[] = {Effect::saturated_core, Effect::flicker, Effect::compression,
                                         Effect::exposure,       Effect::moving,  Effect::small_dot};
inline constexpr Effect FIELD_EFFECTS[] = {Effect::streak_fading, Effect::streak_rising, Effect::faint_on_sun,
                                           Effect::glide_and_stop, Effect::far_dot};
std::string effect_name(Effect effect);
// Switches `effect` on in `cfg`, whose flashes are already placed: exposure steps go in the gaps
// between them, moving things pass beside the sheet (not under a flash), and flicker comes with a
// glare on the sheet whose brightness sits where the standard brightness threshold cuts.
void add_effect(SceneConfig& cfg, Effect effect);

struct FlashTruth {
  int first_frame = 0, last_frame = 0;  // inclusive
  double t = 0;                         // time of the first frame, seconds
  cv::Point2d print;                    // print space
  cv::Point2d camera;                   // camera pixels; the rendered spot is centred here
  int value = 0;                        // ring value of the print-space distance from the centre
};

class Scene {
 public:
  explicit Scene(SceneConfig config);

  const SceneConfig& config() const { return config_; }
  int frame_count() const { return config_.frames; }
  // Frame i is shown at i / fps seconds.
  double time(int index) const { return index / config_.fps; }
  // BGR frame, rendered on demand; the same pixels on every call.
  cv::Mat frame(int index) const;
  // The same frame drawn into `out`, whose buffer is reused when it has the frame's size: for
  // loops over a whole clip that are done with each frame before asking for the next.
  void frame(int index, cv::Mat& out) const;
  // All frames at once, for callers that must not pay for rendering while they measure.
  std::vector<cv::Mat> frames() const;

  const std::vector<FlashTruth>& flashes() const { return flashes_; }
  // The flash lit in this frame, as an index into flashes().
  std::optional<std::size_t> flash_at(int index) const;
  // Every light is new in a run's first 10 frames, like anything newly lit; from this frame on
  // the persistence filter rejects them and only flashes can be spots.
  int settled_from() const;
  // The exposure gain of frame i (1 without exposure steps).
  double exposure_gain(int index) const;
  // Where the moving thing `which` is centred in frame i, camera pixels.
  cv::Point2d moving_at(std::size_t which, int index) const;
  cv::Point2d gliding_at(std::size_t which, int index) const;
  const cv::Matx33d& print_to_camera() const { return print_to_camera_; }
  const cv::Matx33d& camera_to_print() const { return camera_to_print_; }

  // Ground truth as written beside a clip: sizes, timing, homographies, paper_calib points,
  // flashes and lights.
  nlohmann::json truth() const;

 private:
  // Flicker and exposure: the frame's brightness, row by row.
  void apply_gain(cv::Mat& img, int index) const;
  // Float images a frame is drawn in, kept from frame to frame by each thread that draws.
  struct Scratch {
    cv::Mat img, view, moved, gain3;
    cv::Mat warm[3];
  };
  void apply_sun(cv::Mat& img, int index, Scratch& scratch) const;
  void add_flash_frame(cv::Mat& img, std::size_t flash, int index) const;

  SceneConfig config_;
  cv::Matx33d print_to_camera_, camera_to_print_;
  std::vector<FlashTruth> flashes_;
  cv::Mat base_;    // CV_32FC3: wall, sheet, vignetting and lights; frames add flashes and noise
  cv::Mat dapple_;  // CV_32F: the leaves' light pattern, zero mean, about +-1
};

struct WriteResult {
  bool ok = false;
  std::string codec;  // fourcc used: "FFV1" (lossless), or "MJPG" (lossy) where FFV1 is missing
  std::string error;
};

// Writes the clip as Matroska through OpenCV's FFmpeg backend, lossless where possible.
WriteResult write_mkv(const Scene& scene, const std::filesystem::path& file);
// truth() as indented JSON; false when the file cannot be written.
bool write_truth(const Scene& scene, const std::filesystem::path& file);

}  // namespace scene
