// The adaptive spot finder, for ordinary webcams whose exposure, white balance and compression
// keep the picture moving. It does not ask "is this pixel bright or green", which no fixed
// threshold answers in both a dark room and a bright one, but "did this pixel just rise far above
// its own recent background, in a small round patch, while the rest of the picture held still".
//
// Per frame: a running mean of the picture (the background) and a running mean of how far each
// pixel rises above it (its noise); pixels that rise well above both are candidates. A picture that
// brightens or darkens as a whole, slowly or flickering from frame to frame, is followed: the
// background is scaled by how much brighter the frame is before it is compared, row by row where
// a lamp's flicker rolls bands of light down a rolling shutter's picture (what stays clipped as
// the picture darkens, a lamp's core or a status LED, is not taken to rise). A candidate patch
// is a laser spot when it is small and compact, stands out from the rise around it (little
// nearby rose even half as much), is brightest inside its outline, was not left behind by
// something moving away next to it, drove the sensor most of the way to saturation (a webcam
// shows a laser's core white, whatever the laser's colour; a speck of a few pixels that clipped
// no channel with room to climb only when it also rose far above its noise or by some forty
// levels) or nearly a third of the way while rising far above its noise, or is the
// laser's colour alone, or is a speck of a few pixels whose colour compression took but which
// rose far above its noise and, where the picture holds perfectly still, by some forty levels
// (faint light of those two kinds is not taken where the picture is black, whose noise hides
// below zero, nor faint colour where any channel is nearly black, nor a faint speck of one colour
// beside a larger change, the fringe of something moving, nor one that rose less than real light
// does, as a compressed colour wobbles), and its rise leans to the laser's colour.
// Its centre is the sub-pixel centroid of its brightest part. The gate may re-arm once that place
// has gone dark again. When a large part of the picture rises or falls together by more than
// scaling explains, or by over a fifth (an exposure step, a lamp switched on), nothing is reported
// for a moment while the background learns the new picture; nor in a frame whose texture changed
// all over (a compressed stream's key frame). A frame a knock moved by a pixel or two as a whole is
// moved back onto the background first.
//
// Made by `make_spot_finder` for the "adaptif" detector choice; the frame loop owns one per run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/spot_finder.h"

namespace vision {

class AdaptiveSpotFinder final : public SpotFinder {
 public:
  // The `threshold` and green bounds of the tuning are not used: the rise that counts follows
  // from each pixel's own noise, and the laser's colour from the laser mode.
  SpotReport next(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t) override;
  // The first frame only becomes the background, and each pixel's noise is a plain mean of what
  // few frames it has seen: over the next four a compression wobble may still clear a bar that
  // no noise has raised yet. Lamps and reflections are in the background from the first frame.
  // Counted in frames, not time, a slow camera (8 fps in a dim room) fires after well under a
  // second.
  int warm_up_frames() const override { return LEARNING_FRAMES; }
  static constexpr int LEARNING_FRAMES = 5;

 private:
  // The last reported spot: where it was and how far it rose, so re-arming waits until it is gone.
  struct Lit {
    cv::Rect area;
    double rise = 0;
  };
  // The frame-wide test's tally over the sampled pixels: how many rose and how many fell over
  // their bar, and the sums of all channels now and in the background, for the mean's move.
  struct Change {
    int rose = 0, fell = 0;
    std::int64_t now = 0, before = 0;
    void count(const unsigned char* frame, const unsigned char* background, const unsigned char* limit,
               const std::vector<int>& columns);
  };
  struct Candidate {
    Blob blob;
    cv::Rect box;
    double peak = 0;  // largest rise of a channel over the background, grey levels
  };

  // next() on a frame that lies on the background: as it came, or moved back after a knock.
  SpotReport next_aligned(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t);
  // How far a knock moved the whole picture from the background, or (0, 0).
  cv::Point knock_shift(const cv::Mat& frame) const;
  void restart(const cv::Mat& frame);
  void learn_anew(const cv::Mat& frame);
  // Appends those rows' share of the noise's sample (see wobble_); `capped`: this frame's rises
  // count only up to their bars.
  void sample_noise(const cv::Mat& frame, const cv::Range& rows, double rate, bool capped);
  void sample_noise_anew(const cv::Mat& frame, double rate, bool capped);
  double frame_noise();
  bool frame_wide_change(const Change& change) const;
  // Per channel, how much brighter the frame is than the background (1: as bright).
  cv::Vec3d gain_over_background(const cv::Mat& frame);
  // row_gain_: how much brighter each row is than the frame's gain says, or nothing when the rows
  // are alike.
  void row_light(const cv::Mat& frame);
  double row_gain(int y) const { return row_gain_.empty() ? 1.0 : row_gain_[static_cast<std::size_t>(y)]; }
  double before_row_gain(int y) const {
    return before_row_gain_.empty() ? 1.0 : before_row_gain_[static_cast<std::size_t>(y)];
  }
  void light_background();  // expected_: the background in this frame's light
  // The frame before, in this frame's light.
  cv::Mat previous_in_this_light(const cv::Rect& area) const;
  double noise_rate();                                        // counts the frame, too
  void learn_noise_band(const cv::Range& rows, double rate);  // those rows of rise_ into noise_
  using Patches = std::vector<std::vector<cv::Point>>;
  Patches rising_patches() const;  // the outlines of the patches in rising_
  // In a frame whose texture changed as a whole, the one patch that stands far out of the rest
  // (see STRONG_BAR), or nothing.
  const std::vector<cv::Point>* standing_out(const cv::Mat& frame, const Patches& patches) const;
  std::optional<Candidate> best_candidate(const cv::Mat& frame, const cv::Mat& grey, const Patches& patches,
                                          Laser laser);
  std::optional<Candidate> judge(const cv::Mat& frame, const cv::Mat& grey, const std::vector<cv::Point>& contour,
                                 Laser laser) const;
  // A one-pixel patch at `at` with the neighbours that rose with it in the laser's colour alone:
  // their bounding box and mask, or nothing if the pixel is not such a rise or stays too small.
  std::optional<std::pair<cv::Rect, cv::Mat>> grown_speck(const cv::Mat& frame, cv::Point at, Laser laser) const;
  // How far each pixel of `area` fell since the frame before, in its most fallen channel.
  cv::Mat fall_since_before(const cv::Mat& frame, const cv::Rect& area) const;
  // Whether the frame before, moved by a pixel, shows the patch (its box and mask) and its
  // neighbourhood as they are now.
  bool made_up_by_a_shift(const cv::Mat& frame, const cv::Rect& box, const cv::Mat& mask) const;
  // Whether, near a faint patch, something changed more than the patch rose.
  bool beside_larger_change(const cv::Mat& frame, const cv::Rect& box, double peak) const;
  bool lit_still_there() const;
  std::optional<cv::Point2d> where_it_began(const Candidate& c, Laser laser) const;

  cv::Mat background_;  // CV_16UC3, running mean of the frames in fixed point (see BACKGROUND_BITS)
  cv::Mat rounded_;     // CV_8UC3, background_ rounded, for the per-pixel comparisons
  cv::Mat previous_;    // CV_8UC3, the frame before this one (moved back, after a knock)
  cv::Mat aligned_;     // CV_8UC3, scratch: a knocked frame moved back onto the background
  cv::Mat noise_;       // CV_32F, running mean of each pixel's rise over the background
  // This frame's gain over the background per channel, and the frame before's; the background
  // scaled by it (rounded_ itself at a gain of one), which every rise is taken over.
  cv::Vec3d gain_{1, 1, 1}, before_gain_{1, 1, 1};
  // On top of that, per row (empty: 1 everywhere), this frame's and the frame before's: a rolling
  // shutter reads the rows one after another, so under a flickering lamp bands of light roll
  // down the picture.
  std::vector<float> row_gain_, before_row_gain_;
  // Scratch: the rows per strip, and each strip's tally of frame / background per channel and
  // how many it counted.
  int strip_rows_ = 1;
  std::vector<int> strip_bins_, strip_counted_;
  cv::Mat expected_, lit_background_;
  static constexpr int GAIN_BINS = 1024;
  std::array<std::array<int, GAIN_BINS>, 3> ratio_bins_{};  // scratch: each channel's tally of frame / background
  // Scratch images, kept from frame to frame to spare allocations.
  cv::Mat rise_;          // CV_8U: the largest of the channels' rises over the background
  cv::Mat limit_;         // CV_8U: the rise a pixel must exceed this frame
  cv::Mat rising_;        // CV_8U: rise_ over limit_, or the laser's channel over its own, lower bar
  cv::Mat columns_;       // CV_8U, one row: the columns where anything in rising_ is set
  cv::Rect rising_part_;  // where rising_ has anything set, widened by 2 px (empty if nothing)
  // The frame before's rise_ and rising_ (buffers swapped, not copied): whether a patch is new,
  // and where a flash first showed before it was strong enough to be told from the scene.
  cv::Mat before_rise_, before_rising_;
  bool have_before_ = false;
  // The columns and rows the typical noise and the frame-wide test read: every SAMPLE_STEP-th.
  std::vector<int> sample_cols_;
  std::vector<unsigned char> sample_row_hits_;  // per row: how often it is sampled (0 or 1)
  std::vector<float> noise_sample_;             // wobble_ as last learned
  // At those pixels, the running mean of the rise over the background in the frame's light as a
  // whole: noise_ there while the rows are alike, but where bands of light roll down the picture
  // their wobble stays in the frame's typical noise, as it did before the rows were told apart
  // (the bands can only be followed so far, and compression's specks come and go with them).
  std::vector<float> wobble_;
  double sampled_ = 0;  // how many pixels the frame-wide test reads

  int frames_ = 0;  // frames that went into the noise since the last restart
  std::optional<Lit> lit_;
  int hold_left_ = 0;  // frames still held after a frame-wide change
  // How far this frame's noise raised the floor of every bar over MIN_RISE.
  unsigned char above_floor_ = 0;
};

}  // namespace vision
