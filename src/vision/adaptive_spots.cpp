#include "vision/adaptive_spots.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace vision {

namespace {

// How fast the background follows the picture: an eighth of the way per frame. It settles in
// about a quarter of a second at 30 fps, yet a flash of a few frames stays well above it.
// The mean is kept in fixed point, BACKGROUND_BITS fractional bits in 16: an eighth is then a
// shift, and the whole update one integer pass over half the memory a float mean needs. Each
// step's rounding leaves the mean within a thirty-second of a level of the exact one.
constexpr int BACKGROUND_SHIFT = 3;  // the rate, an eighth, as a shift
constexpr int BACKGROUND_BITS = 7;   // 255 << 7 and any difference of two such values fit in 16 bits
// A pixel's noise is remembered for about a second at 30 fps, so a pixel that flickers, sits on
// the edge of a compression block or under a moving target keeps a high bar for a while.
constexpr double NOISE_RATE = 1.0 / 32;
// A candidate pixel rises more than NOISE_FACTOR times its own noise plus a floor: FRAME_NOISE_FACTOR
// times the frame's typical noise, and never less than MIN_RISE grey levels. The noise is the mean
// rise only (falls are left out, to spare the work); for sensor noise that is about two thirds of
// the mean deviation either way, hence factors half as large again as 4 and 6.
// Light that drives a channel to clipping is no noise however noisy the frame: it clears its
// bar once it rises over the pixel's own noise, without the frame's share of the floor.
constexpr double NOISE_FACTOR = 6.0;
constexpr double FRAME_NOISE_FACTOR = 9.0;
constexpr double MIN_RISE = 16.0;
// The bar above is set by the largest of the three channels' rises, whose noise is well above
// one channel's own. The laser's own channel alone clears a lower bar at no more risk; what
// clears only that one must still prove to be the laser's colour alone (PURE_SHARE below). This
// is what finds a faint dot on a bright, busy scene, where the bar stands high. On a quiet
// picture, where every bar stands at the floor, it would stand under MIN_RISE, and there it
// stays at the floor: a colour's wobble under compression lifts one channel by a dozen levels.
// What clears that bar alone must be real light, too (SATURATION_MIN_RISE below): on a busy
// compressed picture, and beside a lamp or an LED of the laser's colour, the wobble reaches a
// score of levels in one channel, while a faint dot that keeps its colour rose by thirty or more.
constexpr double OWN_CHANNEL_SHARE = 0.6;
// A laser puts so much light on a few pixels that at its peak some channel goes at least half of
// the way from the background to saturation. Shadows, hands and dim reflections do not. Half of
// the way counts only for real light: a rise of at least SATURATION_MIN_RISE levels in some
// channel, or a channel driven to clipping. Where a sheet is nearly white, half of its headroom
// is a score of levels, and a compressed block whose dark speck is smoothed away rises that far
// in every channel. A faint dot on a sunlit sheet, washed grey by compression, rises further.
constexpr double SATURATION_SHARE = 0.5;
constexpr int SATURATION_MIN_RISE = 24;
// Far from that only when the rise is the laser's colour alone: at its peak every other channel
// rose by at most this share of the laser's. A small or far dot, or one on a sunlit scene with
// little headroom left, lights its own channel and hardly the others; white things (a lamp, a
// hand, a bright target) raise all three.
constexpr double PURE_SHARE = 0.4;
// Under half of the way to saturation, light still counts when it went at least LIT_SHARE of the
// way and rose STRONG_BAR times its bar (see below): a weaker laser, a darker sheet, or a camera
// whose exposure split the pulse between two frames (each then holds part of its light) leaves a
// dot that far above a quiet picture's noise. What the half-way bar is there for stands lower:
// compression's specks and the flecks of bright targets bouncing through the view rise under twice
// their bars.
constexpr double LIT_SHARE = 0.3;
// Light only adds: at its peak a laser's dot darkens no channel by more than this share of its
// rise. A coloured thing moving into view replaces what was there and darkens the channels it
// lacks; a compressed stream's colour does the same where it shifts beside a bright thing
// arriving or coming to rest, raising red and pulling green down by a third of that or more.
// Compression may pull a small dot's other channels down a little, but no dot on real footage,
// compressed or not, darkened any channel at its peak.
constexpr double DARKER_SHARE = 0.3;
// Where the laser's own channel was already full before the flash, the laser shows only by the
// light its white core leaks into the other two, and raises both: neither rose by less than
// LEAK_SHARE of the other at the peak. One of them rising alone is the picture's own tint
// moving, as compression shifts a bright area's colour.
constexpr double LEAK_SHARE = 0.5;
// A dot of a few pixels can lose its colour altogether to a webcam's compression, which keeps
// colour at half the picture's resolution and drops what little of it such a dot leaves: a far
// green dot comes out a grey speck, unsaturated too. Such a speck counts as the laser's light
// when it is that small (WASHED_MAX_SIDE pixels at most on either side), its laser channel rose
// about as much as the others or more (by WASHED_LEAN of the most they rose, for the sensor's
// noise), and it rose WASHED_BAR times its bar: plain noise, even a compressed picture's, stays
// far under that. Where its bar stands at the floor itself (neither its pixel nor the picture
// shows any noise), at least WASHED_STILL_RISE levels too: a stream compressed hard enough holds
// whole areas perfectly still from frame to frame, and when it redraws one a grey speck of up to
// three dozen levels comes and goes there. A far dot that lost its colour rose by forty or more
// there; where the sensor's noise comes through, by a little over thirty.
constexpr int WASHED_MAX_SIDE = 4;
constexpr double WASHED_LEAN = 0.85;
constexpr double WASHED_BAR = 1.7;
constexpr double WASHED_STILL_RISE = 40;
// A channel whose background is at most this many levels above zero is black: the sensor's noise
// there hides below zero.
constexpr int BLACK = 8;
// Nearly black: at most this many. A compressed stream redraws a dark, strongly coloured area's
// colour at each key frame (a dim green corner, its blue at zero), and one channel comes out two
// dozen levels up with nothing else moving, since a channel nearly black cannot show the shift.
constexpr int NEARLY_BLACK = 16;
// A pixel at or over this level may have clipped, and its rise then says less than its light.
constexpr int CLIPPED = 250;
// Something that moves leaves a fall beside its rise: where it was a frame ago is darker now. A
// laser coming on does not. The fall is looked for within the patch's own size around it, outside
// its outline, against the previous frame: against the background a fast object's old place
// hardly fell, because the background never took much of it in.
constexpr double FALL_SHARE = 0.5;
constexpr double FALL_REACH = 1.0;
// The mean rise in that neighbourhood, outside the patch, stays under this share of its peak.
constexpr double SURROUND_SHARE = 1.0 / 3;
// A picture moved by a pixel or two (a knock on the table shakes the camera) rises along every
// edge, with the fall on the rim beside it, where the fall test does not look. The frame before,
// moved by up to SHIFT_REACH pixels each way, then shows the patch as it is now: over the patch's
// pixels it differs from the frame by less than SHIFTED_SHARE of what the frame before, unmoved,
// does (the largest channel's difference, on average), and around it (SHIFT_LOOK pixels) it does
// not differ more than the frame before unmoved: the whole neighbourhood moved. A laser's light
// is new, and no shift of the frame before makes it up; nor does a dot beside something as
// bright as itself, which the shift would bring onto the dot but away from everything around it.
constexpr double SHIFTED_SHARE = 0.5;
constexpr int SHIFT_LOOK = 3;
constexpr int SHIFT_REACH = 2;
// A knock that moves the whole picture while a dot comes on: every edge rises, and a dot on or
// beside one is part of a patch as large as the print and refused for its shape. So when at
// least KNOCK_CHANGED_SHARE of the sampled pixels (and KNOCK_MIN_CHANGED) differ from the
// background by over MIN_RISE, some shift of up to SHIFT_REACH pixels brings them within
// SHIFTED_SHARE of how far they are unmoved, and it brings the sampled picture as a whole
// closer too, the frame is moved back by it before anything else and the spot's place moved
// along again. A hand or a target moving, a lamp or an exposure step change pixels no shift
// explains.
constexpr double KNOCK_CHANGED_SHARE = 0.005;
constexpr int KNOCK_MIN_CHANGED = 40;
// A laser's light is brightest at its core and fades towards the patch's outline. When
// CUT_OUT_PIXELS or more pixels touching the patch rose nearly as much as its brightest pixel
// (CUT_OUT_SHARE of it) without clearing their own bars, the bars drew that outline, not the
// light: the patch is a piece of something larger, as where a bright target crosses pixels its
// earlier passes left with high bars. A broad band of light rises evenly, so beside the one
// pixel its noise put highest the others fall a little short of it. One or two such pixels are
// noise beside a faint dot.
constexpr int CUT_OUT_PIXELS = 3;
constexpr double CUT_OUT_SHARE = 0.9;
// A laser's dot is small: within BROAD_REACH times its size around it (and a few pixels more)
// hardly anything else rises even half as much as its peak, as its patch takes in all of its
// light that cleared a bar. Where the bars stand high (a run still learning its noise, or a part
// of the view bright targets keep crossing), a target coming into view clears them only on a
// part of its body, and more of it than that part rose half as much nearby, off the patch's rim.
// At least BROAD_MIN_PIXELS such pixels: a faint dot on a bright, compressed sheet has a few
// dozen around its core.
constexpr int BROAD_REACH = 2;
constexpr int BROAD_MIN_PIXELS = 100;
// A faint patch let in for its colour alone is the fringe of something else when, within
// FRINGE_REACH pixels (or FRINGE_REACH_SIDES times its size), anything rose or fell more than it
// rose: a thing moving past smears its colour into the pixels around it (motion blur, and a
// compressed stream's colour, kept at half the resolution, bleeds), and at its fringe that looks
// like a faint dot of one colour.
constexpr int FRINGE_REACH = 12;
constexpr int FRINGE_REACH_SIDES = 3;
// A laser comes on: where its patch lies, the frame before rose less than this share of its peak.
// Something that glides to a stop has lit the same pixels for several frames by then, and so has
// a glow the background is still taking in.
constexpr double NEW_SHARE = 0.7;
// A flash whose first frame caught only the pulse's start, or a dot that drifted as it came on:
// a fainter patch in the frame before, within its own size (at least LOOK_BACK_REACH pixels) of
// where it is now, is where the shot began.
constexpr int LOOK_BACK_REACH = 4;
// That patch is the dot, dimmer: the part of it that rose at least half as much as its brightest
// pixel holds at least 1 / BEGAN_SHARE of the dot's pixels now. A speck of a few pixels on the
// rim of a large dot is compression, or a frame read out just as the pulse began, and the shot
// is where the dot is.
constexpr int BEGAN_SHARE = 8;
// That patch leans to the laser's colour: over the patch, every other channel rose by at most
// this share of the laser's. Not PURE_SHARE: a webcam's compression washes a faint dot's colour
// out, and its other channels come out at up to two thirds of the laser's. The whitish start of
// a close dot's core rose by over four fifths of it in the others, and is not where the
// shot began.
constexpr double LEAN_SHARE = 0.75;
// Shape of a spot: fills a quarter of its bounding box, at most three times longer than wide
// (motion blur stretches a dot, an edge sliding along is a long strip), and its bright part (what
// rose at least half as much as its peak) no longer on any side than a sixth of the frame's
// smaller side. A spot filmed close up reaches that with its glow, and the glow's reach follows
// the camera's exposure and colour balance, so the whole patch may reach a third.
constexpr double MIN_FILL = 0.25;
constexpr double MAX_ELONGATION = 3.0;
constexpr int MAX_SIDE_DIVISOR = 6;
constexpr int MAX_GLOW_DIVISOR = 3;
constexpr int MIN_PIXELS = 2;
// A patch of one pixel is grown by its neighbours that rose by at least 1 / GROWN_SHARE of their
// own channel's bar, and judged if that makes at least this many pixels.
constexpr int GROWN_SHARE = 2;
constexpr int MIN_GROWN_PIXELS = 3;
// Colour: the share of its headroom to saturation that the laser's channel rose by may fall short
// of the other channels' by at most this much. A white core saturates all channels alike; its rim
// decides. Comparing shares of headroom, not raw rises, keeps a channel that was already near
// saturation before the flash from looking like the wrong colour.
constexpr double COLOUR_SLACK = 0.15;
constexpr double MIN_HEADROOM = 16.0;
// A frame-wide change: more pixels rose than fell (or the other way round) by this share of the
// frame, or the whole frame's mean moved by FRAME_SHIFT grey levels. Something
// moving raises and lowers about as many pixels; an exposure step or a lamp changes them all one
// way. A laser spot never comes near either: even a large one moves the mean by about a level.
// Both are taken over the background in the frame's light (see GAIN_LEVEL): what they catch is a
// change no scaling of the picture explains, one part of it lit and not the rest, or a contrast
// step that lifts the light parts and lowers the dark ones.
constexpr double FRAME_CHANGE_SHARE = 0.02;
constexpr double FRAME_SHIFT = 6.0;
// More separate patches rising at once than one per PIXELS_PER_PATCH pixels of the frame (150 at
// 640x480): the picture's texture changed as a whole, as a compressed stream's key frame or a
// burst of noise changes it. A laser makes a few patches, things moving through the view a few
// dozen. Such a frame's specks pass for far dots, so it is held and only a patch none of them
// makes is judged in it: one that rose STRONG_BAR times its bar and at least half way to
// saturation, while no other patch rose even 1 / ALONE_SHARE as far over its own bar. A webcam
// that sharpens its picture now and then raises a busy scene's compression specks into that many
// patches, and a shot fired then stands alone far above them; a key frame's specks rise about
// alike, and a picture shaken by a knock raises every printed edge as high as a dot.
constexpr int PIXELS_PER_PATCH = 2000;
constexpr double STRONG_BAR = 3.0;
constexpr double ALONE_SHARE = 2.0;
// Light scales the picture: a lamp on mains power flickers, and a webcam's exposure hunts, so the
// whole picture brightens and darkens by some per cent from one frame to the next, faster than the
// background can follow (and a slow brightening leaves it a little behind). Before anything is
// compared with it, each channel of the background is scaled by how much brighter the frame is:
// the middle of the ratios over the sampled pixels where both are at least GAIN_LEVEL and neither
// clipped (darker pixels say little; a clipped one hides its light). A laser's dot, a hand or a
// target moving through the view do not move the middle. Less than GAIN_EPSILON off one is one,
// and a step over MAX_GAIN_STEP is a change of the picture as a whole, learned anew.
constexpr int GAIN_LEVEL = 32;
constexpr double GAIN_EPSILON = 1.0 / 512;
constexpr double MAX_GAIN_STEP = 0.2;
constexpr int MIN_GAIN_SAMPLES = 64;
constexpr int GAIN_BIN_BITS = 10;
// A webcam's rolling shutter reads its rows one after another, so a lamp flickering at twice the
// mains frequency lights them unevenly: bands some per cent brighter and darker, a few to the
// picture's height, that roll down it from one frame to the next, faster than the background can
// follow. So each of ROW_STRIPS strips of rows gets its own gain over the frame's, from its
// sampled ratios (all channels: the lamp lights them alike) where at least MIN_STRIP_SAMPLES
// count, and each row's is read between the strips' centres. A thing moving through the view
// moves a strip's ratios only where it fills much of the strip's width, and then of that strip
// alone: the middle of each three strips' gains is taken. The rows are told apart only when at
// least ROW_BANDED_SHARE of the strips are over ROW_GAIN_MIN off the frame's gain, as bands of
// 5 % put them; things moving through the real recordings put under a quarter there, and a
// steady light none. No row is told apart by more than ROW_GAIN_REACH.
constexpr int ROW_STRIPS = 32;
constexpr int MIN_STRIP_SAMPLES = 48;
constexpr double ROW_GAIN_MIN = 0.02;
constexpr double ROW_BANDED_SHARE = 0.5;
constexpr double ROW_GAIN_REACH = 0.15;
// The strips' tallies are in bins of 1 / STRIP_BINS, the frame's coarsened STRIP_BIN_SHIFT times.
constexpr int STRIP_BIN_SHIFT = 2;
constexpr int STRIP_BINS = 1024 >> STRIP_BIN_SHIFT;
// Frames held after the last frame-wide change, so an exposure that settles in steps does not fire.
constexpr int HOLD_FRAMES = 3;
// The frame's typical noise and the frame-wide test look at every SAMPLE_STEP-th pixel in both
// directions.
constexpr int SAMPLE_STEP = 8;

// The largest of the three channels, per pixel.
void channel_max(const cv::Mat& bgr, cv::Mat (&channels)[3], cv::Mat& out) {
  cv::split(bgr, channels);
  cv::max(channels[0], channels[1], out);
  cv::max(out, channels[2], out);
}

int laser_channel(Laser laser) { return laser == Laser::Hijau ? 1 : 2; }  // BGR order: green, or red

// The mean rise per channel over the pixels of the mask where no channel of `now` clipped, or
// nothing when every pixel clipped.
std::optional<cv::Scalar> unclipped_rise(const cv::Mat& rises, const cv::Mat& now, const cv::Mat& mask) {
  cv::Mat parts[3], brightest, whole;
  channel_max(now, parts, brightest);
  cv::compare(brightest, CLIPPED, whole, cv::CMP_LT);
  whole &= mask;
  if (cv::countNonZero(whole) == 0) return std::nullopt;
  return cv::mean(rises, whole);
}

// Whether a pixel rose above the background in the laser's channel, and every other channel rose
// by at most PURE_SHARE of that; also how far the laser's channel rose.
bool rose_purely(const cv::Vec3b& now, const cv::Vec3b& background, int lc, int& up) {
  up = now[lc] - background[lc];
  if (up <= 0) return false;
  for (int c = 0; c < 3; ++c)
    if (c != lc && now[c] - background[c] > PURE_SHARE * up) return false;
  return true;
}

// The whole-image steps run band by band, so a band's rows are still in the cache when the next
// step reads them, instead of every step streaming all images through memory again. A band holds
// a multiple of 64 values: OpenCV's vector loops then split each band exactly as they split the
// whole image (only the image's last few values are done one at a time, by other arithmetic in
// the last bit), so every value comes out as it did from one call on the whole image.
int band_rows(int cols) {
  const int step = 64 / std::gcd(cols, 64);
  return step * std::max(1, 8 / step);
}

// limit -> the laser's own channel's limit, as convertTo with OWN_CHANNEL_SHARE rounds it, and
// never under MIN_RISE.
const cv::Mat& own_limit_table() {
  static const cv::Mat table = [] {
    cv::Mat levels(1, 256, CV_8U), scaled;
    for (int v = 0; v < 256; ++v) levels.at<unsigned char>(v) = static_cast<unsigned char>(v);
    levels.convertTo(scaled, CV_8U, OWN_CHANNEL_SHARE);
    cv::max(scaled, MIN_RISE - 1, scaled);  // a rise must exceed the limit
    return scaled;
  }();
  return table;
}

// One row of n pixels: each channel's rise over the background (none below it), the largest of
// the three into rise, and 255 into rising where that clears the pixel's limit, a channel that
// clipped rose over the limit less above_floor, or the laser's own channel clears its own bar,
// own[limit]. That bar is looked up only where the channel rose over
// own_least, the bar of the lowest limit in the frame: almost everywhere it did not. Set rising
// pixels are also or-ed into columns, for the lit part. Returns whether anything in the row rose.
bool rise_row(const unsigned char* frame, const unsigned char* background, const unsigned char* limit,
              const unsigned char* own, unsigned char own_least, unsigned char above_floor, int lc, unsigned char* rise,
              unsigned char* rising, unsigned char* columns, int n) {
  int x = 0;
  unsigned char any = 0;
#if CV_SIMD128
  const cv::v_uint8x16 least = cv::v_setall_u8(own_least), clipped = cv::v_setall_u8(CLIPPED),
                       floor_over = cv::v_setall_u8(above_floor);
  cv::v_uint8x16 seen = cv::v_setzero_u8();
  for (; x + 16 <= n; x += 16) {
    cv::v_uint8x16 f[3], b[3], up[3];
    cv::v_load_deinterleave(frame + 3 * x, f[0], f[1], f[2]);
    cv::v_load_deinterleave(background + 3 * x, b[0], b[1], b[2]);
    for (int c = 0; c < 3; ++c) up[c] = f[c] - b[c];  // saturating: a fall is a rise of 0
    const cv::v_uint8x16 top = cv::v_max(cv::v_max(up[0], up[1]), up[2]);
    const cv::v_uint8x16 bar = cv::v_load(limit + x);
    cv::v_uint8x16 on = top > bar;
    // A channel driven to clipping by more than the bar less what the frame's noise added to its
    // floor (saturating: never under zero).
    if (above_floor > 0) {  // otherwise the lowered bar is the bar, cleared above already
      const cv::v_uint8x16 lowered = bar - floor_over;
      for (int c = 0; c < 3; ++c) on |= (f[c] >= clipped) & (up[c] > lowered);
    }
    if (cv::v_check_any((up[lc] > least) & ~on)) {
      alignas(16) unsigned char channel[16], also[16];
      cv::v_store_aligned(channel, up[lc]);
      for (int k = 0; k < 16; ++k) also[k] = channel[k] > own[limit[x + k]] ? 255 : 0;
      on |= cv::v_load_aligned(also);
    }
    cv::v_store(rise + x, top);
    cv::v_store(rising + x, on);
    cv::v_store(columns + x, cv::v_load(columns + x) | on);
    seen |= on;
  }
  any = cv::v_check_any(seen) ? 255 : 0;
#endif
  for (; x < n; ++x) {
    unsigned char up[3];
    for (int c = 0; c < 3; ++c)
      up[c] = static_cast<unsigned char>(std::max(0, frame[3 * x + c] - background[3 * x + c]));
    rise[x] = std::max({up[0], up[1], up[2]});
    bool driven = false;
    for (int c = 0; c < 3; ++c) driven |= frame[3 * x + c] >= CLIPPED && up[c] > std::max(0, limit[x] - above_floor);
    rising[x] = rise[x] > limit[x] || up[lc] > own[limit[x]] || driven ? 255 : 0;
    columns[x] |= rising[x];
    any |= rising[x];
  }
  return any != 0;
}

// One row of n values into the fixed-point mean (an eighth of the way to the frame, rounded),
// the mean rounded to whole levels into rounded, and the frame into previous.
void learn_row(const unsigned char* frame, std::uint16_t* mean, unsigned char* rounded, unsigned char* previous,
               int n) {
  constexpr int half_step = 1 << (BACKGROUND_SHIFT - 1), half_level = 1 << (BACKGROUND_BITS - 1);
  int x = 0;
#if CV_SIMD128
  const cv::v_int16x8 step_round = cv::v_setall_s16(half_step);
  const cv::v_uint16x8 level_round = cv::v_setall_u16(half_level);
  for (; x + 16 <= n; x += 16) {
    const cv::v_uint8x16 f = cv::v_load(frame + x);
    cv::v_uint16x8 wide[2], m[2];
    cv::v_expand(f, wide[0], wide[1]);
    for (int k = 0; k < 2; ++k) {
      // Both values are at most 255 << 7, so neither they nor their difference leave 16 bits.
      const cv::v_int16x8 now = cv::v_reinterpret_as_s16(wide[k] << BACKGROUND_BITS);
      const cv::v_int16x8 was = cv::v_reinterpret_as_s16(cv::v_load(mean + x + 8 * k));
      const cv::v_int16x8 moved = was + ((now - was + step_round) >> BACKGROUND_SHIFT);
      m[k] = cv::v_reinterpret_as_u16(moved);
      cv::v_store(mean + x + 8 * k, m[k]);
      m[k] = (m[k] + level_round) >> BACKGROUND_BITS;
    }
    cv::v_store(rounded + x, cv::v_pack(m[0], m[1]));
    cv::v_store(previous + x, f);
  }
#endif
  for (; x < n; ++x) {
    const int was = mean[x], now = frame[x] << BACKGROUND_BITS;
    mean[x] = static_cast<std::uint16_t>(was + ((now - was + half_step) >> BACKGROUND_SHIFT));
    rounded[x] = static_cast<unsigned char>((mean[x] + half_level) >> BACKGROUND_BITS);
    previous[x] = frame[x];
  }
}

// Which of n columns (or rows) a nearest-neighbour resize to m keeps, as OpenCV picks them, so
// the sparse samples read the very pixels a resize of the whole image would.
std::vector<int> nearest_kept(int n, int m) {
  cv::Mat index(1, n, CV_32S), kept;
  for (int i = 0; i < n; ++i) index.at<int>(i) = i;
  cv::resize(index, kept, cv::Size(m, 1), 0, 0, cv::INTER_NEAREST);
  return std::vector<int>(kept.begin<int>(), kept.end<int>());
}

// The part of a mask where anything is set, widened by two pixels and kept inside the image, from
// the rows and columns known to hold something. The contour search runs on that part only, with
// the same contours: the ring of zeros keeps its view of the border as the whole image gives it.
cv::Rect lit_part(int top, int bottom, const cv::Mat& columns, cv::Size size) {
  if (top > bottom) return {};
  const unsigned char* c = columns.ptr<unsigned char>();
  int left = 0, right = size.width - 1;
  while (!c[left]) ++left;
  while (!c[right]) --right;
  return cv::Rect(left - 2, top - 2, right - left + 5, bottom - top + 5) & cv::Rect(0, 0, size.width, size.height);
}

}  // namespace

void AdaptiveSpotFinder::learn_anew(const cv::Mat& frame) {
  frame.convertTo(background_, CV_16UC3, 1 << BACKGROUND_BITS);
  frame.copyTo(rounded_);
  frame.copyTo(previous_);
  gain_ = before_gain_ = cv::Vec3d(1, 1, 1);
  row_gain_.clear();
  before_row_gain_.clear();
  expected_ = rounded_;
}

void AdaptiveSpotFinder::restart(const cv::Mat& frame) {
  learn_anew(frame);
  noise_ = cv::Mat::zeros(frame.size(), CV_32F);
  sample_cols_ = nearest_kept(frame.cols, (frame.cols + SAMPLE_STEP - 1) / SAMPLE_STEP);
  sample_row_hits_.assign(frame.rows, 0);
  const std::vector<int> sample_rows = nearest_kept(frame.rows, (frame.rows + SAMPLE_STEP - 1) / SAMPLE_STEP);
  for (int y : sample_rows) ++sample_row_hits_[y];
  sampled_ = static_cast<double>(sample_rows.size() * sample_cols_.size());
  wobble_.assign(sample_rows.size() * sample_cols_.size(), 0.0f);
  sample_noise_anew(frame, 0, false);
  frames_ = 0;
  lit_.reset();
  hold_left_ = 0;
  have_before_ = false;
}

void AdaptiveSpotFinder::Change::count(const unsigned char* frame, const unsigned char* background,
                                       const unsigned char* limit, const std::vector<int>& columns) {
  for (int x : columns) {
    int up = 0, down = 0;
    for (int c = 0; c < 3; ++c) {
      const int d = frame[3 * x + c] - background[3 * x + c];
      up = std::max(up, d);
      down = std::max(down, -d);
      now += frame[3 * x + c];
      before += background[3 * x + c];
    }
    rose += up > limit[x];
    fell += down > limit[x];
  }
}

void AdaptiveSpotFinder::sample_noise(const cv::Mat& frame, const cv::Range& rows, double rate, bool capped) {
  cv::Vec3d k;
  for (int c = 0; c < 3; ++c) k[c] = std::clamp(gain_[c], 1 - MAX_GAIN_STEP, 1 + MAX_GAIN_STEP);
  const auto keep = static_cast<float>(1 - rate), take = static_cast<float>(rate);
  for (int y = rows.start; y < rows.end; ++y) {
    if (!sample_row_hits_[y]) continue;
    const float* noise = noise_.ptr<float>(y);
    // The frame's rows only while they are told apart (limit_ is not made before the first frame).
    const unsigned char *now = nullptr, *was = nullptr, *limit = nullptr;
    if (!row_gain_.empty()) {
      now = frame.ptr<unsigned char>(y);
      was = rounded_.ptr<unsigned char>(y);
      limit = limit_.ptr<unsigned char>(y);
    }
    for (int hit = 0; hit < sample_row_hits_[y]; ++hit)
      for (int x : sample_cols_) {
        float& w = wobble_[noise_sample_.size()];
        if (row_gain_.empty()) {
          w = noise[x];
        } else {
          int up = 0;
          for (int c = 0; c < 3; ++c)
            up = std::max(up, now[3 * x + c] - cv::saturate_cast<unsigned char>(was[3 * x + c] * k[c]));
          if (capped) up = std::min(up, static_cast<int>(limit[x]));
          w = w * keep + static_cast<float>(up) * take;
        }
        noise_sample_.push_back(w);
      }
  }
}

void AdaptiveSpotFinder::sample_noise_anew(const cv::Mat& frame, double rate, bool capped) {
  noise_sample_.clear();
  sample_noise(frame, cv::Range(0, noise_.rows), rate, capped);
}

double AdaptiveSpotFinder::frame_noise() {
  // The sample was taken as the noise was last learned, while its rows were at hand. Its order
  // does not matter: the middle value is the same in any order.
  auto& values = noise_sample_;
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

cv::Point AdaptiveSpotFinder::knock_shift(const cv::Mat& frame) const {
  // How far two pixels lie apart: the largest channel's difference.
  const auto apart = [](const unsigned char* a, const unsigned char* b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
  };
  // The sampled pixels that differ from the background (where a moved picture shows), and how
  // far the sampled picture as a whole lies from it.
  std::vector<cv::Point> changed;
  double still = 0;
  for (int y = SHIFT_REACH; y < frame.rows - SHIFT_REACH; ++y) {
    if (!sample_row_hits_[y]) continue;
    const unsigned char *now = frame.ptr<unsigned char>(y), *was = rounded_.ptr<unsigned char>(y);
    for (int x : sample_cols_) {
      if (x < SHIFT_REACH || x >= frame.cols - SHIFT_REACH) continue;
      const int here = apart(now + 3 * x, was + 3 * x);
      still += here;
      if (here > MIN_RISE) changed.emplace_back(x, y);
    }
  }
  if (static_cast<double>(changed.size()) < std::max<double>(KNOCK_MIN_CHANGED, KNOCK_CHANGED_SHARE * sampled_))
    return {};
  // How far they are from the background with the frame moved back by each shift.
  constexpr int side = 2 * SHIFT_REACH + 1;
  std::array<double, side * side> sums{};
  for (const cv::Point& p : changed) {
    const unsigned char* was = rounded_.ptr<unsigned char>(p.y) + 3 * p.x;
    for (int dy = -SHIFT_REACH; dy <= SHIFT_REACH; ++dy) {
      const unsigned char* now = frame.ptr<unsigned char>(p.y + dy) + 3 * p.x;
      for (int dx = -SHIFT_REACH; dx <= SHIFT_REACH; ++dx)
        sums[(dy + SHIFT_REACH) * side + dx + SHIFT_REACH] += apart(now + 3 * dx, was);
    }
  }
  const double unmoved = sums[SHIFT_REACH * side + SHIFT_REACH];
  const auto best = std::min_element(sums.begin(), sums.end());
  if (*best >= SHIFTED_SHARE * unmoved) return {};
  const int at = static_cast<int>(best - sums.begin());
  const cv::Point by(at % side - SHIFT_REACH, at / side - SHIFT_REACH);
  // Something small that moved by a pixel or two (a target swinging slowly) is explained by a
  // shift too, but moving the whole frame for it would move everything that stood still: the
  // shift must also bring the sampled picture as a whole closer to the background.
  double shifted = 0;
  for (int y = SHIFT_REACH; y < frame.rows - SHIFT_REACH; ++y) {
    if (!sample_row_hits_[y]) continue;
    const unsigned char *moved = frame.ptr<unsigned char>(y + by.y), *was = rounded_.ptr<unsigned char>(y);
    for (int x : sample_cols_)
      if (x >= SHIFT_REACH && x < frame.cols - SHIFT_REACH) shifted += apart(moved + 3 * (x + by.x), was + 3 * x);
  }
  return shifted < still ? by : cv::Point();
}

SpotReport AdaptiveSpotFinder::next(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t) {
  if (frame.empty() || frame.type() != CV_8UC3 || background_.size() != frame.size() || frames_ < LEARNING_FRAMES)
    return next_aligned(frame, grey, t);
  const cv::Point by = knock_shift(frame);
  if (by == cv::Point()) return next_aligned(frame, grey, t);
  // The frame moved back onto the background: what lies at x in it is the frame's x + by, and
  // along the edges the frame has nothing for, the frame's outermost pixels again (so the
  // background there still follows the picture).
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  const cv::Rect source = (whole + by) & whole;
  const int top = std::max(0, -by.y), left = std::max(0, -by.x);
  const int bottom = frame.rows - source.height - top, right = frame.cols - source.width - left;
  cv::copyMakeBorder(frame(source), aligned_, top, bottom, left, right, cv::BORDER_REPLICATE);
  cv::Mat aligned_grey;
  if (grey.size() == frame.size())
    cv::copyMakeBorder(grey(source), aligned_grey, top, bottom, left, right, cv::BORDER_REPLICATE);
  SpotReport report = next_aligned(aligned_, aligned_grey, t);
  if (report.spot) {  // where it is in the frame
    report.spot->cx += by.x;
    report.spot->cy += by.y;
  }
  return report;
}

SpotReport AdaptiveSpotFinder::next_aligned(const cv::Mat& frame, const cv::Mat& grey, const SpotTuning& t) {
  SpotReport report;
  if (frame.empty() || frame.type() != CV_8UC3) return report;
  if (background_.size() != frame.size()) {
    // The first frame, or the source changed: nothing to compare with yet.
    restart(frame);
    return report;
  }

  // Rises per channel and the largest of them per pixel, and which pixels clear their bar, in one
  // pass. Falls, and the rises per channel, are only needed around a candidate and for the
  // frame-wide test, and are worked out there.
  const double floor = std::max(MIN_RISE, FRAME_NOISE_FACTOR * frame_noise());
  gain_ = gain_over_background(frame);
  row_light(frame);
  light_background();
  limit_.create(frame.size(), CV_8U);
  rise_.create(frame.size(), CV_8U);
  rising_.create(frame.size(), CV_8U);
  columns_.create(1, frame.cols, CV_8U);
  columns_.setTo(0);
  const int lc = laser_channel(t.laser), band = band_rows(frame.cols);
  // No limit is below the floor's whole part (the noise is never negative), so no own bar is below this.
  const unsigned char* own = own_limit_table().ptr<unsigned char>();
  const unsigned char own_least = own[std::clamp(static_cast<int>(floor) - 1, 0, 255)];
  // How far the frame's noise raised the floor over MIN_RISE: light that drives a channel to
  // clipping need only clear the pixel's own noise.
  above_floor_ = static_cast<unsigned char>(std::clamp(static_cast<int>(floor - MIN_RISE), 0, 255));
  int top = frame.rows, bottom = -1;
  Change change;  // the frame-wide test's sample is counted as its rows go by
  for (int y0 = 0; y0 < frame.rows; y0 += band) {
    const cv::Range rows(y0, std::min(frame.rows, y0 + band));
    cv::Mat limit = limit_.rowRange(rows);
    noise_.rowRange(rows).convertTo(limit, CV_8U, NOISE_FACTOR, floor);
    for (int y = rows.start; y < rows.end; ++y) {
      if (rise_row(frame.ptr<unsigned char>(y), expected_.ptr<unsigned char>(y), limit_.ptr<unsigned char>(y), own,
                   own_least, above_floor_, lc, rise_.ptr<unsigned char>(y), rising_.ptr<unsigned char>(y),
                   columns_.ptr<unsigned char>(), frame.cols)) {
        top = std::min(top, y);
        bottom = y;
      }
      for (int k = 0; k < sample_row_hits_[y]; ++k)
        change.count(frame.ptr<unsigned char>(y), expected_.ptr<unsigned char>(y), limit_.ptr<unsigned char>(y),
                     sample_cols_);
    }
  }
  rising_part_ = lit_part(top, bottom, columns_, frame.size());

  bool stepped = false;
  for (int c = 0; c < 3; ++c) stepped |= std::abs(gain_[c] - 1) > MAX_GAIN_STEP;
  if (stepped || frame_wide_change(change)) {
    // The picture changed as a whole. Learn it anew at once rather than creep towards it. The
    // change goes into the noise only up to each pixel's bar: one exposure step hardly raises
    // the bar, but lamp flicker that keeps tripping this test raises it until it no longer does
    // (without that, a run that starts under flicker would hold for ever).
    cv::min(rise_, limit_, rise_);
    const double rate = noise_rate();
    learn_noise_band(cv::Range::all(), rate);
    sample_noise_anew(frame, rate, true);
    learn_anew(frame);
    lit_.reset();
    have_before_ = false;
    hold_left_ = HOLD_FRAMES;
    report.hold = true;
    return report;
  }
  if (hold_left_ > 0) {
    --hold_left_;
    report.hold = true;
  }
  // Many separate patches rising at once: the picture's texture changed as a whole. Only what
  // stands far out of it is judged; the background takes it in as usual.
  Patches patches = rising_patches();
  std::optional<Candidate> best;
  if (static_cast<double>(patches.size()) * PIXELS_PER_PATCH > static_cast<double>(frame.total())) {
    if (const auto alone = standing_out(frame, patches)) best = judge(frame, grey, *alone, t.laser);
    if (!best) report.hold = true;
  } else {
    best = best_candidate(frame, grey, patches, t.laser);
  }
  if (best) {
    report.spot = best->blob;
    report.clear = false;
    // The same flash seen again (it may drift or grow) widens the watched place; a new one replaces it.
    if (lit_ && (lit_->area & best->box).area() > 0) {
      lit_->area |= best->box;
      lit_->rise = std::max(lit_->rise, best->peak);
    } else {
      lit_ = Lit{best->box, best->peak};
      // A shot is where the dot first appeared, not where it went while it grew bright enough.
      if (auto began = where_it_began(*best, t.laser)) {
        report.spot->cx = began->x;
        report.spot->cy = began->y;
      }
    }
  } else {
    report.clear = !lit_ || !lit_still_there();
    if (report.clear) lit_.reset();
  }

  // The noise learns this frame's rises, the background the frame, band by band.
  const double rate = noise_rate();
  noise_sample_.clear();
  for (int y0 = 0; y0 < frame.rows; y0 += band) {
    const cv::Range rows(y0, std::min(frame.rows, y0 + band));
    learn_noise_band(rows, rate);
    sample_noise(frame, rows, rate, false);
    for (int y = rows.start; y < rows.end; ++y)
      learn_row(frame.ptr<unsigned char>(y), background_.ptr<std::uint16_t>(y), rounded_.ptr<unsigned char>(y),
                previous_.ptr<unsigned char>(y), 3 * frame.cols);
  }
  std::swap(rise_, before_rise_);
  std::swap(rising_, before_rising_);
  have_before_ = true;
  before_gain_ = gain_;
  std::swap(row_gain_, before_row_gain_);
  return report;
}

double AdaptiveSpotFinder::noise_rate() {
  // Until the noise has seen enough frames it is their plain mean, so the first second of a run
  // does not work with a noise of nearly nothing.
  ++frames_;
  return std::max(NOISE_RATE, 1.0 / frames_);
}

void AdaptiveSpotFinder::learn_noise_band(const cv::Range& rows, double rate) {
  cv::Mat noise = noise_.rowRange(rows);
  cv::accumulateWeighted(rise_.rowRange(rows), noise, rate);
}

bool AdaptiveSpotFinder::frame_wide_change(const Change& change) const {
  const double shift = (static_cast<double>(change.now) - static_cast<double>(change.before)) / (3 * sampled_);
  return std::abs(change.rose - change.fell) > FRAME_CHANGE_SHARE * sampled_ || std::abs(shift) > FRAME_SHIFT;
}

cv::Vec3d AdaptiveSpotFinder::gain_over_background(const cv::Mat& frame) {
  // The ratios are counted in bins of 1 / GAIN_BINS from a half to one and a half (further off is
  // a step in any case), through a table of reciprocals: the middle then needs no sort, and the
  // tally no division.
  static_assert(GAIN_BINS == 1 << GAIN_BIN_BITS && STRIP_BINS << STRIP_BIN_SHIFT == GAIN_BINS);
  static const std::array<int, 256> reciprocal = [] {
    std::array<int, 256> r{};
    for (int b = 1; b < 256; ++b) r[b] = (1 << 20) / b;
    return r;
  }();
  for (auto& h : ratio_bins_) h.fill(0);
  // Each strip of rows tallies its own, more coarsely (see row_light).
  strip_rows_ = (frame.rows + ROW_STRIPS - 1) / ROW_STRIPS;
  const int strips = (frame.rows + strip_rows_ - 1) / strip_rows_;
  strip_bins_.assign(static_cast<std::size_t>(strips) * 3 * STRIP_BINS, 0);
  strip_counted_.assign(static_cast<std::size_t>(strips) * 3, 0);
  int counted[3] = {0, 0, 0};
  for (int y = 0; y < frame.rows; ++y) {
    if (!sample_row_hits_[y]) continue;
    const unsigned char* now = frame.ptr<unsigned char>(y);
    const unsigned char* was = rounded_.ptr<unsigned char>(y);
    const std::size_t strip = static_cast<std::size_t>(y / strip_rows_) * 3;
    for (int x : sample_cols_)
      for (int c = 0; c < 3; ++c) {
        const int f = now[3 * x + c], b = was[3 * x + c];
        if (b < GAIN_LEVEL || f < GAIN_LEVEL || b >= CLIPPED || f >= CLIPPED) continue;
        const int bin = std::clamp(((f * reciprocal[b]) >> (20 - GAIN_BIN_BITS)) - GAIN_BINS / 2, 0, GAIN_BINS - 1);
        ++ratio_bins_[c][bin];
        ++counted[c];
        ++strip_bins_[(strip + c) * STRIP_BINS + (bin >> STRIP_BIN_SHIFT)];
        ++strip_counted_[strip + c];
      }
  }
  cv::Vec3d gain(1, 1, 1);
  for (int c = 0; c < 3; ++c) {
    if (counted[c] < MIN_GAIN_SAMPLES) continue;
    int k = 0;
    for (int below = 0; (below += ratio_bins_[c][k]) <= counted[c] / 2;) ++k;
    const double middle = 0.5 + (k + 0.5) / GAIN_BINS;
    if (std::abs(middle - 1) >= GAIN_EPSILON) gain[c] = middle;
  }
  return gain;
}

void AdaptiveSpotFinder::row_light(const cv::Mat& frame) {
  row_gain_.clear();
  const std::size_t strips = strip_counted_.size() / 3;  // as gain_over_background tallied them
  // Each strip's gain over the frame's, from its channels' tallies pooled: the mean of the middle
  // half of each (as robust as the middle one, but not stepped by whole levels the way one
  // pixel's ratio is in a dim strip). A strip with too few samples (dark, or clipped) takes its
  // neighbour's.
  std::vector<double> strip(strips, 0.0);
  std::vector<bool> known(strips, false);
  bool any = false;
  for (std::size_t s = 0; s < strip.size(); ++s) {
    double sum = 0;
    int pooled = 0;
    for (int c = 0; c < 3; ++c) {
      const int n = strip_counted_[s * 3 + static_cast<std::size_t>(c)];
      if (n < 4) continue;
      const int* bins = &strip_bins_[(s * 3 + static_cast<std::size_t>(c)) * STRIP_BINS];
      const int low = n / 4, high = n - n / 4;
      double middle = 0;
      for (int k = 0, seen = 0; k < STRIP_BINS && seen < high; seen += bins[k], ++k) {
        const int taken = std::min(seen + bins[k], high) - std::max(seen, low);
        if (taken > 0) middle += taken * (0.5 + (k + 0.5) / STRIP_BINS);
      }
      sum += middle / gain_[c];
      pooled += high - low;
    }
    if (2 * pooled < MIN_STRIP_SAMPLES) continue;
    strip[s] = sum / pooled;
    known[s] = any = true;
  }
  if (!any) return;
  for (std::size_t s = 1; s < strip.size(); ++s)
    if (!known[s] && known[s - 1]) strip[s] = strip[s - 1], known[s] = true;
  for (std::size_t s = strip.size() - 1; s-- > 0;)
    if (!known[s] && known[s + 1]) strip[s] = strip[s + 1], known[s] = true;
  std::vector<double> smooth(strip);
  for (std::size_t s = 1; s + 1 < strip.size(); ++s)
    smooth[s] = std::max(std::min(strip[s - 1], strip[s]), std::min(std::max(strip[s - 1], strip[s]), strip[s + 1]));
  std::size_t apart = 0;
  for (double& g : smooth) {
    apart += std::abs(g - 1) > ROW_GAIN_MIN ? 1 : 0;
    g = std::clamp(g, 1 - ROW_GAIN_REACH, 1 + ROW_GAIN_REACH);
  }
  if (static_cast<double>(apart) < ROW_BANDED_SHARE * static_cast<double>(smooth.size())) return;
  row_gain_.resize(static_cast<std::size_t>(frame.rows));
  const double last = static_cast<double>(strips - 1);
  for (int y = 0; y < frame.rows; ++y) {
    const double at = std::clamp((y + 0.5) / strip_rows_ - 0.5, 0.0, last);
    const auto s = static_cast<std::size_t>(at);
    const double share = at - static_cast<double>(s);
    const double g = s + 1 < smooth.size() ? smooth[s] * (1 - share) + smooth[s + 1] * share : smooth[s];
    row_gain_[static_cast<std::size_t>(y)] = static_cast<float>(g);
  }
}

void AdaptiveSpotFinder::light_background() {
  cv::Scalar k;
  for (int c = 0; c < 3; ++c) k[c] = std::clamp(gain_[c], 1 - MAX_GAIN_STEP, 1 + MAX_GAIN_STEP);
  if (!row_gain_.empty()) {
    lit_background_.create(rounded_.size(), rounded_.type());
    for (int y = 0; y < rounded_.rows; ++y)
      cv::multiply(rounded_.row(y), k * row_gain_[static_cast<std::size_t>(y)], lit_background_.row(y));
    expected_ = lit_background_;
    return;
  }
  if (gain_ == cv::Vec3d(1, 1, 1)) {
    expected_ = rounded_;
    return;
  }
  cv::multiply(rounded_, k, lit_background_);
  expected_ = lit_background_;
}

cv::Mat AdaptiveSpotFinder::previous_in_this_light(const cv::Rect& area) const {
  // Each frame's gain is over a background that moved an eighth of the way since; beside a gain
  // of some per cent that difference is a small share of a small share.
  const cv::Vec3d k(gain_[0] / before_gain_[0], gain_[1] / before_gain_[1], gain_[2] / before_gain_[2]);
  if (row_gain_.empty() && before_row_gain_.empty()) {
    if (k == cv::Vec3d(1, 1, 1)) return previous_(area);
    cv::Mat lit;
    cv::multiply(previous_(area), cv::Scalar(k[0], k[1], k[2]), lit);
    return lit;
  }
  cv::Mat lit(area.size(), previous_.type());
  for (int y = 0; y < area.height; ++y) {
    const int row = area.y + y;
    const double r = row_gain(row) / before_row_gain(row);
    cv::multiply(previous_(area).row(y), cv::Scalar(k[0] * r, k[1] * r, k[2] * r), lit.row(y));
  }
  return lit;
}

bool AdaptiveSpotFinder::lit_still_there() const {
  // Gone once its place has dropped below half of the rise it came with. A laser held still
  // also ends up "gone" as the background takes it in; it cannot rise again until it goes off.
  const cv::Rect area = lit_->area & cv::Rect(0, 0, rise_.cols, rise_.rows);
  if (area.empty()) return false;
  double highest = 0;
  cv::minMaxLoc(rise_(area), nullptr, &highest);
  return highest >= lit_->rise / 2;
}

AdaptiveSpotFinder::Patches AdaptiveSpotFinder::rising_patches() const {
  Patches contours;
  if (!rising_part_.empty())
    cv::findContours(rising_(rising_part_), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, rising_part_.tl());
  return contours;
}

const std::vector<cv::Point>* AdaptiveSpotFinder::standing_out(const cv::Mat& frame, const Patches& patches) const {
  // Each patch's strength: how many times its bar its strongest pixel rose. Only the strongest
  // two matter.
  const auto strength = [&](const cv::Rect& box) {
    double most = 0;
    for (int y = box.y; y < box.br().y; ++y) {
      const unsigned char *on = rising_.ptr<unsigned char>(y), *rise = rise_.ptr<unsigned char>(y),
                          *limit = limit_.ptr<unsigned char>(y);
      for (int x = box.x; x < box.br().x; ++x)
        if (on[x]) most = std::max(most, rise[x] / std::max(1.0, static_cast<double>(limit[x])));
    }
    return most;
  };
  const std::vector<cv::Point>* top = nullptr;
  double first = 0, second = 0;
  for (const auto& p : patches) {
    const double s = strength(cv::boundingRect(p));
    if (s > first) {
      second = first;
      first = s;
      top = &p;
    } else {
      second = std::max(second, s);
    }
  }
  if (!top || first < STRONG_BAR || first < ALONE_SHARE * second) return nullptr;
  const cv::Rect box = cv::boundingRect(*top);
  for (int y = box.y; y < box.br().y; ++y) {
    const unsigned char *on = rising_.ptr<unsigned char>(y), *rise = rise_.ptr<unsigned char>(y),
                        *limit = limit_.ptr<unsigned char>(y);
    const cv::Vec3b *now = frame.ptr<cv::Vec3b>(y), *before = expected_.ptr<cv::Vec3b>(y);
    for (int x = box.x; x < box.br().x; ++x) {
      if (!on[x] || rise[x] < STRONG_BAR * limit[x]) continue;
      for (int c = 0; c < 3; ++c)
        if (before[x][c] < 255 && now[x][c] - before[x][c] >= SATURATION_SHARE * (255 - before[x][c])) return top;
    }
  }
  return nullptr;
}

std::optional<AdaptiveSpotFinder::Candidate> AdaptiveSpotFinder::best_candidate(const cv::Mat& frame,
                                                                                const cv::Mat& grey,
                                                                                const Patches& patches, Laser laser) {
  std::optional<Candidate> best;
  for (const auto& contour : patches) {
    auto c = judge(frame, grey, contour, laser);
    if (c && (!best || c->peak > best->peak || (c->peak == best->peak && c->blob.area > best->blob.area)))
      best = std::move(c);
  }
  return best;
}

std::optional<AdaptiveSpotFinder::Candidate> AdaptiveSpotFinder::judge(const cv::Mat& frame, const cv::Mat& grey,
                                                                       const std::vector<cv::Point>& contour,
                                                                       Laser laser) const {
  cv::Rect box = cv::boundingRect(contour);
  // A patch cut by the frame's edge cannot be measured, and things entering the view come from there.
  const auto cut_by_edge = [&frame](const cv::Rect& r) {
    return r.x == 0 || r.y == 0 || r.br().x >= frame.cols || r.br().y >= frame.rows;
  };
  if (cut_by_edge(box)) return std::nullopt;
  const int longer = std::max(box.width, box.height), shorter = std::min(box.width, box.height);
  if (longer > std::min(frame.cols, frame.rows) / MAX_GLOW_DIVISOR) return std::nullopt;
  if (longer > 4 && longer > MAX_ELONGATION * shorter) return std::nullopt;

  // The patch's own pixels: inside its outline and rising (a ring-shaped patch keeps its hole out).
  cv::Mat mask = cv::Mat::zeros(box.size(), CV_8U);
  cv::drawContours(mask, std::vector<std::vector<cv::Point>>{contour}, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8,
                   cv::noArray(), INT_MAX, -box.tl());
  cv::bitwise_and(mask, rising_(box), mask);
  int pixels = cv::countNonZero(mask);
  if (pixels == 1 && box.area() == 1) {
    // A faint dot may clear its bar at its brightest pixel alone. If that pixel's rise is the
    // laser's colour alone, its neighbours that rose the same way by half of their own bar
    // belong to it; a speck of noise seldom brings MIN_GROWN_PIXELS - 1 such neighbours along.
    auto grown = grown_speck(frame, box.tl(), laser);
    if (!grown) return std::nullopt;
    box = grown->first;
    if (cut_by_edge(box)) return std::nullopt;
    mask = grown->second;
    pixels = cv::countNonZero(mask);
  }
  if (pixels < MIN_PIXELS || pixels < MIN_FILL * box.area()) return std::nullopt;

  double peak = 0;
  cv::Point peak_at;
  cv::minMaxLoc(rise_(box), nullptr, &peak, nullptr, &peak_at, mask);
  if (longer > std::min(frame.cols, frame.rows) / MAX_SIDE_DIVISOR) {
    cv::Mat bright;
    cv::compare(rise_(box), peak / 2, bright, cv::CMP_GE);
    const cv::Rect part = cv::boundingRect(bright & mask);
    if (std::max(part.width, part.height) > std::min(frame.cols, frame.rows) / MAX_SIDE_DIVISOR) return std::nullopt;
  }

  // Each channel's rise, in the patch only.
  cv::Mat rises;
  cv::subtract(frame(box), expected_(box), rises);
  const cv::Vec3b up = rises.at<cv::Vec3b>(peak_at), before = expected_(box).at<cv::Vec3b>(peak_at);
  const cv::Vec3b now = frame(box).at<cv::Vec3b>(peak_at);
  double share = 0;
  for (int c = 0; c < 3; ++c)
    if (before[c] < 255 && (peak >= SATURATION_MIN_RISE || now[c] >= CLIPPED))
      share = std::max(share, up[c] / (255.0 - before[c]));
  const int lc = laser_channel(laser);
  double other_up = 0;
  for (int c = 0; c < 3; ++c)
    if (c != lc) other_up = std::max(other_up, static_cast<double>(up[c]));
  const bool pure = up[lc] >= peak && other_up <= PURE_SHARE * up[lc];
  // Faint light comes in two ways only: by its colour, and as a washed-out speck. Where the
  // other channels were black, or the laser's own, the colour counts only for light far over
  // its full bar, and the washed-out speck not at all. A dark area hides its noise below zero,
  // so its bars stand low and say little, and its colour noise (a webcam's chroma, compressed,
  // with the contrast turned up) lifts one channel while the others cannot fall: it looks like
  // light of one colour just over its bar, or like a grey speck far above it. In a dark corner
  // whose only colour is another one's, that noise lifts the laser's channel from black. The
  // colour counts only far over its full bar wherever any channel was nearly black, black
  // included: a faint dot on a target's black print, lit enough to be seen, leaves none of them
  // near zero.
  bool others_black = true, any_nearly_black = false;
  for (int c = 0; c < 3; ++c) {
    if (c != lc && before[c] > BLACK) others_black = false;
    if (before[c] <= NEARLY_BLACK) any_nearly_black = true;
  }
  const bool on_black = others_black || before[lc] <= BLACK;
  const int bar = limit_(box).at<unsigned char>(peak_at);
  // A clipped level says only that the light there was at least that bright. Where the picture
  // darkens, the background scaled down with it seems to sink under a lamp's core or a status
  // LED that stays clipped, and under its rim, some channel clipped and the others nearly so. A
  // rise where some channel clipped, made more by that scaling than by the pixel itself, is new
  // light only if it rose over its bar above the background as it was, too (its bar as clipped
  // light clears it: see above_floor_). A faint dot clipping a nearly white sheet as the light
  // dims a little rose by itself.
  const cv::Vec3b unscaled = rounded_(box).at<cv::Vec3b>(peak_at);
  const int peak_channel = static_cast<int>(std::max_element(&up[0], &up[0] + 3) - &up[0]);
  const bool clipped_now = std::max({now[0], now[1], now[2]}) >= CLIPPED;
  const int own_rise = now[peak_channel] - unscaled[peak_channel];
  if (clipped_now && own_rise <= bar - above_floor_ && unscaled[peak_channel] - before[peak_channel] > own_rise)
    return std::nullopt;
  const bool far_over_bar = peak >= WASHED_BAR * bar;
  const bool coloured = pure && (!any_nearly_black || far_over_bar);
  const bool held_still = bar <= MIN_RISE;
  const bool washed_out = !on_black && std::max(box.width, box.height) <= WASHED_MAX_SIDE &&
                          up[lc] >= WASHED_LEAN * other_up && far_over_bar &&
                          (!held_still || peak >= WASHED_STILL_RISE);
  const bool well_lit = share >= LIT_SHARE && peak >= STRONG_BAR * bar;
  double brightest = 0;
  cv::minMaxLoc(frame(box).reshape(1), nullptr, &brightest);
  const bool clipped = brightest >= CLIPPED;
  // Half of a pale sheet's headroom is two dozen levels, and where a compressed stream redraws
  // such a sheet grey specks of a few pixels rise that far, just over their bars. A speck that
  // went half of the way without being driven to clipping counts for that only when it rose
  // WASHED_BAR times its bar or WASHED_STILL_RISE levels, as a far dot's light does. A channel
  // that had less than MIN_HEADROOM left clips under such a speck too.
  bool driven_to_clipping = false;
  for (int c = 0; c < 3; ++c) driven_to_clipping |= now[c] >= CLIPPED && 255 - before[c] >= MIN_HEADROOM;
  const bool speck = std::max(box.width, box.height) <= WASHED_MAX_SIDE && !driven_to_clipping;
  const bool half_way = share >= SATURATION_SHARE && (!speck || far_over_bar || peak >= WASHED_STILL_RISE);
  if (!half_way && !well_lit && !coloured && !washed_out) return std::nullopt;
  if (255 - before[lc] < MIN_HEADROOM) {
    int leaked[2], k = 0;
    for (int c = 0; c < 3; ++c)
      if (c != lc) leaked[k++] = up[c];
    if (std::min(leaked[0], leaked[1]) < LEAK_SHARE * std::max(leaked[0], leaked[1])) return std::nullopt;
  }
  for (int c = 0; c < 3; ++c)
    if (before[c] - now[c] > DARKER_SHARE * peak) return std::nullopt;
  cv::Mat over;
  cv::compare(rise_(box), limit_(box), over, cv::CMP_GT);
  if (above_floor_ > 0) {
    // Light that drove a channel to clipping cleared its bar at its own pixel's noise.
    cv::Mat now[3], up[3], lowered, hot, driven;
    cv::split(frame(box), now);
    cv::split(rises, up);
    cv::subtract(limit_(box), cv::Scalar(above_floor_), lowered);
    for (int c = 0; c < 3; ++c) {
      cv::compare(now[c], CLIPPED, hot, cv::CMP_GE);
      cv::compare(up[c], lowered, driven, cv::CMP_GT);
      over |= hot & driven;
    }
  }
  if (cv::countNonZero(over & mask) == 0) {
    // Nothing in the patch cleared the full bar: it was let in by the laser channel's lower bar,
    // for its colour, and must show that colour, as real light. On a bright sheet little headroom
    // is left, and a grey speck of compression or flicker reaches half of it without being any
    // colour at all; a speck of one colour's wobble is that colour but no more than a score of
    // levels, unless it filled the channel.
    if (!pure || on_black || (peak < SATURATION_MIN_RISE && now[lc] < 255)) return std::nullopt;
    if (beside_larger_change(frame, box, peak)) return std::nullopt;
  }

  if (have_before_) {
    double was = 0;
    cv::minMaxLoc(before_rise_(box), nullptr, &was, nullptr, nullptr, mask);
    if (was > NEW_SHARE * peak) return std::nullopt;
  }

  const int reach = BROAD_REACH * longer + 4;
  const cv::Rect wide =
      (box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach)) & cv::Rect(0, 0, frame.cols, frame.rows);
  cv::Mat half_as_much;
  cv::compare(rise_(wide), peak / 2, half_as_much, cv::CMP_GE);
  if (cv::countNonZero(half_as_much) - pixels > std::max(BROAD_MIN_PIXELS, pixels)) return std::nullopt;

  const int pad = std::max(2, static_cast<int>(FALL_REACH * longer));
  const cv::Rect around =
      (box + cv::Size(2 * pad, 2 * pad) - cv::Point(pad, pad)) & cv::Rect(0, 0, frame.cols, frame.rows);
  // The patch, and the patch with the pixels touching it, in the neighbourhood.
  const cv::Rect inside = box - around.tl();
  cv::Mat outline = cv::Mat::zeros(around.size(), CV_8U), rim;
  mask.copyTo(outline(inside));
  cv::dilate(outline, rim, cv::Mat());
  cv::Mat fall = fall_since_before(frame, around);
  // Not on the patch's own rim: a compressed picture rings around a bright new dot, and a green
  // or red one pulls its neighbours' other channels down with it, so pixels touching a laser's
  // dot can come out darker than the frame before. Where something left lies beyond that.
  fall(inside).setTo(0, rim(inside));
  double fell = 0;
  cv::minMaxLoc(fall, nullptr, &fell);
  if (fell > FALL_SHARE * peak) return std::nullopt;
  if (made_up_by_a_shift(frame, box, mask)) return std::nullopt;

  // The patch must stand out from the rise around it: a piece of a broad rise (a lamp's light
  // spreading, a bright object whose noisy body only pokes through the bar here and there) has
  // surroundings that rose almost as much.
  cv::Mat ring(around.size(), CV_8U, cv::Scalar(255));
  ring(inside).setTo(0, rim(inside));
  if (cv::mean(rise_(around), ring)[0] > SURROUND_SHARE * peak) return std::nullopt;
  cv::Mat as_bright;
  cv::compare(rise_(around), CUT_OUT_SHARE * peak, as_bright, cv::CMP_GE);
  as_bright.setTo(0, outline);
  if (cv::countNonZero(as_bright & rim) >= CUT_OUT_PIXELS) return std::nullopt;

  const cv::Scalar rose = cv::mean(rises, mask), was = cv::mean(expected_(box), mask);
  double used[3];
  for (int c = 0; c < 3; ++c) {
    // A channel already near saturation before the flash cannot show the laser's colour; it
    // counts as fully used, like a channel the laser drove to saturation.
    const double headroom = 255.0 - was[c];
    used[c] = headroom < MIN_HEADROOM ? 1.0 : rose[c] / headroom;
  }
  // Another channel took more of the light when it used more of its headroom than the laser's
  // channel did and also, over the pixels where nothing clipped (the rim, where a dot shows its
  // colour), rose more. Either measure alone misleads on a bright coloured scene, where a channel
  // with little headroom left fills it with little light: a red dot on a pale blue sky fills
  // blue's, and where green is nearly full a green dot's rim rises most in blue.
  std::optional<cv::Scalar> rim_rise;
  for (int c = 0; c < 3; ++c) {
    if (c == lc || used[c] - used[lc] <= COLOUR_SLACK) continue;
    if (!rim_rise) rim_rise = unclipped_rise(rises, frame(box), mask);
    if (!rim_rise || (*rim_rise)[c] > (1 + COLOUR_SLACK) * (*rim_rise)[lc]) return std::nullopt;
  }

  // Sub-pixel centre: the brightest part of the patch (the laser's core), weighted by how far
  // each pixel stands above the core's lower edge. Where the sensor clipped, that is read in the
  // raw image's laser channel (not the blurred one, so a dot of two pixels keeps its own shape),
  // and each pixel counts as far again as it rose: near-white paper beside a core clips under
  // the faint glow alone, and that brightness is the paper's, while a dark neighbour lit by the
  // same glow rises more than a core on such paper can, so neither the raw level nor the rise
  // alone finds the core. The rise is the largest channel's: where the laser's own channel was
  // full before the flash, the others show the dot. Not in grey: a core clipped in red or green
  // alone is darker in grey than white paper lit by its glow. Where nothing clipped the rise
  // is the dot's own light, free of the scene's texture under it, which on a dappled or printed
  // background would pull a faint dot's centre to the brighter side.
  const cv::Mat rise = rise_(box);
  cv::Mat core;
  if (clipped)
    cv::extractChannel(frame(box), core, lc);
  else
    core = rise;
  double top = 0;
  cv::minMaxLoc(core, nullptr, &top, nullptr, nullptr, mask);
  cv::Mat weight = cv::Mat::zeros(box.size(), CV_8U);
  cv::subtract(core, cv::Scalar(top - std::max(8.0, peak / 4)), weight, mask);
  // Summed here rather than by cv::moments, which on a patch of a few pixels in floating point
  // gave centres outside the patch.
  double sum = 0, sum_x = 0, sum_y = 0;
  for (int y = 0; y < box.height; ++y) {
    const unsigned char *w = weight.ptr<unsigned char>(y), *up_here = rise.ptr<unsigned char>(y);
    for (int x = 0; x < box.width; ++x) {
      const double v = clipped ? static_cast<double>(w[x]) * up_here[x] : w[x];
      sum += v;
      sum_x += v * x;
      sum_y += v * y;
    }
  }
  if (sum <= 0) return std::nullopt;

  Candidate c;
  c.box = box;
  c.peak = peak;
  c.blob.cx = box.x + sum_x / sum;
  c.blob.cy = box.y + sum_y / sum;
  c.blob.area = pixels;
  // Brightness is read where the standard finder reads it: the blurred grey image at the centre.
  const cv::Point at(std::clamp(static_cast<int>(c.blob.cx), 0, frame.cols - 1),
                     std::clamp(static_cast<int>(c.blob.cy), 0, frame.rows - 1));
  c.blob.brightness = grey.size() == frame.size() ? grey.at<unsigned char>(at) : static_cast<int>(brightest);
  return c;
}

cv::Mat AdaptiveSpotFinder::fall_since_before(const cv::Mat& frame, const cv::Rect& area) const {
  cv::Mat down, parts[3], fall;
  cv::subtract(previous_in_this_light(area), frame(area), down);
  channel_max(down, parts, fall);
  return fall;
}

bool AdaptiveSpotFinder::made_up_by_a_shift(const cv::Mat& frame, const cv::Rect& box, const cv::Mat& mask) const {
  if (!have_before_) return false;
  // The patch and SHIFT_LOOK pixels around it, inside the frame by as far as the frame before is
  // moved, so that every shift of it stays in the frame: SHIFT_REACH, or less for a patch that
  // close to the frame's edge (it is off the edge itself: patches cut by it are not judged).
  const int reach = std::min({SHIFT_REACH, box.x, box.y, frame.cols - box.br().x, frame.rows - box.br().y});
  const cv::Rect inner(reach, reach, frame.cols - 2 * reach, frame.rows - 2 * reach);
  const cv::Rect near = (box + cv::Size(2 * SHIFT_LOOK, 2 * SHIFT_LOOK) - cv::Point(SHIFT_LOOK, SHIFT_LOOK)) & inner;
  const cv::Mat before = previous_in_this_light(near + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach));
  cv::Mat patch = cv::Mat::zeros(near.size(), CV_8U), ring;
  mask.copyTo(patch(box - near.tl()));
  cv::bitwise_not(patch, ring);
  // How much the frame differs from the frame before moved by `by`, over the patch and around it
  // (the largest channel's difference, on average).
  const auto changed = [&](cv::Point by) {
    cv::Mat apart, parts[3], most;
    cv::absdiff(frame(near), before(cv::Rect(cv::Point(reach, reach) + by, near.size())), apart);
    channel_max(apart, parts, most);
    return std::make_pair(cv::mean(most, patch)[0], cv::mean(most, ring)[0]);
  };
  const auto [still, still_around] = changed({0, 0});
  if (still <= 0) return false;
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      if (!dx && !dy) continue;
      const auto [moved, moved_around] = changed({dx, dy});
      if (moved < SHIFTED_SHARE * still && moved_around <= still_around) return true;
    }
  return false;
}

bool AdaptiveSpotFinder::beside_larger_change(const cv::Mat& frame, const cv::Rect& box, double peak) const {
  const int reach = std::max(FRINGE_REACH, FRINGE_REACH_SIDES * std::max(box.width, box.height));
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  const cv::Rect near = (box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach)) & whole;
  // The patch and the pixels within two of it are its own light and the ringing around it.
  const cv::Rect own = ((box + cv::Size(4, 4) - cv::Point(2, 2)) & whole) - near.tl();
  cv::Mat rose = rise_(near).clone();
  rose(own).setTo(0);
  double most = 0;
  cv::minMaxLoc(rose, nullptr, &most);
  if (most > peak) return true;
  cv::Mat fell = fall_since_before(frame, near);
  fell(own).setTo(0);
  cv::minMaxLoc(fell, nullptr, &most);
  return most > peak;
}

std::optional<std::pair<cv::Rect, cv::Mat>> AdaptiveSpotFinder::grown_speck(const cv::Mat& frame, cv::Point at,
                                                                            Laser laser) const {
  const int lc = laser_channel(laser);
  const unsigned char* own = own_limit_table().ptr<unsigned char>();
  const cv::Rect near(at.x - 1, at.y - 1, 3, 3);  // inside the frame: the speck is off its edge
  cv::Mat part = cv::Mat::zeros(near.size(), CV_8U);
  for (int y = 0; y < near.height; ++y)
    for (int x = 0; x < near.width; ++x) {
      const cv::Point p = near.tl() + cv::Point(x, y);
      int up = 0;
      if (!rose_purely(frame.at<cv::Vec3b>(p), expected_.at<cv::Vec3b>(p), lc, up)) continue;
      if (p == at || GROWN_SHARE * up > own[limit_.at<unsigned char>(p)]) part.at<unsigned char>(y, x) = 255;
    }
  if (!part.at<unsigned char>(1, 1) || cv::countNonZero(part) < MIN_GROWN_PIXELS) return std::nullopt;
  const cv::Rect held = cv::boundingRect(part);
  return std::make_pair(held + near.tl(), part(held).clone());
}

std::optional<cv::Point2d> AdaptiveSpotFinder::where_it_began(const Candidate& c, Laser laser) const {
  if (!have_before_) return std::nullopt;
  const int reach = std::max(LOOK_BACK_REACH, std::max(c.box.width, c.box.height));
  const cv::Rect frame_area(0, 0, before_rise_.cols, before_rise_.rows);
  const cv::Rect around = (c.box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach)) & frame_area;
  const cv::Mat rise = before_rise_(around);
  // The strongest pixel that cleared its bar in the frame before, then all that rose at least
  // half as much with it: a faint or streaked first frame may clear the bar at one pixel only.
  double top = 0;
  cv::Point at;
  cv::minMaxLoc(rise, nullptr, &top, nullptr, &at, before_rising_(around));
  // Brighter, it would have been judged on its own; and it must have been there at all.
  if (top <= 0 || top > NEW_SHARE * c.peak) return std::nullopt;
  cv::Mat upper, labels, stats, centres;
  cv::compare(rise, top / 2, upper, cv::CMP_GE);
  cv::connectedComponentsWithStats(upper, labels, stats, centres, 8, CV_32S);
  const int mine = labels.at<int>(at);
  const cv::Rect part(stats.at<int>(mine, cv::CC_STAT_LEFT), stats.at<int>(mine, cv::CC_STAT_TOP),
                      stats.at<int>(mine, cv::CC_STAT_WIDTH), stats.at<int>(mine, cv::CC_STAT_HEIGHT));
  // A dot lies wholly inside the watched place (a part cut by its edge belongs to something
  // larger), and a lone pixel is as likely noise as light.
  if (part.x == 0 || part.y == 0 || part.br().x >= around.width || part.br().y >= around.height) return std::nullopt;
  const int pixels = stats.at<int>(mine, cv::CC_STAT_AREA);
  if (pixels < MIN_PIXELS || BEGAN_SHARE * pixels < c.blob.area) return std::nullopt;
  // One pass over its pixels: its centre, the rise-weighted centroid of its upper half (that
  // frame's light without the scene), and each channel's rise, for its colour. The frame before
  // against the background (which has moved an eighth of the way since), both in this frame's
  // light, tells those rises.
  const cv::Mat previous = previous_in_this_light(around);
  double sum = 0, sx = 0, sy = 0;
  double rose[3] = {0, 0, 0};
  for (int y = part.y; y < part.br().y; ++y) {
    const int* label = labels.ptr<int>(y);
    const unsigned char* r = rise.ptr<unsigned char>(y);
    const cv::Vec3b* was = previous.ptr<cv::Vec3b>(y);
    const cv::Vec3b* under = expected_.ptr<cv::Vec3b>(around.y + y) + around.x;
    for (int x = part.x; x < part.br().x; ++x) {
      if (label[x] != mine) continue;
      sum += r[x];
      sx += static_cast<double>(r[x]) * x;
      sy += static_cast<double>(r[x]) * y;
      for (int ch = 0; ch < 3; ++ch) rose[ch] += std::max(0, was[x][ch] - under[x][ch]);
    }
  }
  if (sum <= 0) return std::nullopt;
  // And it leant to the laser's colour, as a faint dot does: the start of a white core, a glow
  // or a reflection beside a close dot is not where the shot began. Its colour is the sum of its
  // pixels' rises, not its brightest pixel's: compression keeps a small dot's brightness where
  // it was but spreads its colour over the block around it.
  const int lc = laser_channel(laser);
  for (int ch = 0; ch < 3; ++ch)
    if (ch != lc && rose[ch] > LEAN_SHARE * rose[lc]) return std::nullopt;
  return cv::Point2d(around.x + sx / sum, around.y + sy / sum);
}

}  // namespace vision
