#include "scene/scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "vision/paper.h"
#include "vision/spots.h"
#include "vision/target_geometry.h"
#include "vision/target_sheet.h"

namespace scene {

namespace {

namespace tg = vision::target;

// How each style renders: grey levels of ink and paper, the wall, and the laser's look.
struct Look {
  double ink, paper;       // sheet levels (grey)
  cv::Vec3d wall_top;      // BGR wall at the top of the frame ...
  cv::Vec3d wall_bottom;   // ... and at the bottom
  double vignette;         // brightness lost in the corners, fraction
  cv::Vec3d laser_colour;  // per-channel share of the laser's light
  double laser_peak;       // peak added light, grey levels (well over 255: the core saturates)
  double laser_sigma;      // spot radius scale at 800 pixels width
};

Look look_of(Laser laser) {
  if (laser == Laser::ir) {
    // The IR view is colourless and dim; the laser saturates a core a few pixels wide.
    return {28, 118, {58, 58, 58}, {44, 44, 44}, 0.30, {1, 1, 1}, 600, 1.8};
  }
  // A lit room with exposure locked down: the sheet is light grey, the wall a warm beige. The
  // laser floods its own channel and barely touches the others, so it stays saturated in HSV.
  if (laser == Laser::red) return {36, 165, {150, 168, 184}, {128, 142, 158}, 0.22, {0.05, 0.05, 1}, 260, 2.0};
  return {36, 165, {150, 168, 184}, {128, 142, 158}, 0.22, {0.05, 1, 0.05}, 260, 2.0};
}

// A webcam's saturated laser: a white core clipped in every channel, and around it a glow of the
// laser's colour too faint to pass for that colour on a light sheet.
constexpr double CORE_PEAK = 400;   // added to every channel at the centre
constexpr double RIM_PEAK = 40;     // added to the laser's own channel
constexpr double RIM_SPREAD = 2.5;  // the glow's radius against the core's

// Lamp flicker (100 Hz from mains light) filmed at 30 fps with a rolling shutter: about three
// bright and dark bands over the picture's height, a third of a cycle further on every frame.
constexpr double FLICKER_BANDS = 10.0 / 3.0;
constexpr double FLICKER_STEP = 1.0 / 3.0;

cv::Vec3d light_colour(bool green) { return green ? cv::Vec3d(0.05, 1, 0.05) : cv::Vec3d(1, 1, 1); }

cv::Point2d map_point(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Vec3d v = H * cv::Vec3d(p.x, p.y, 1);
  return {v[0] / v[2], v[1] / v[2]};
}

// The static part of every frame, in float so flashes and noise can overshoot before clipping.
cv::Mat render_base(const SceneConfig& cfg, const cv::Matx33d& print_to_camera) {
  const Look look = look_of(cfg.laser);
  const int w = cfg.size.width, h = cfg.size.height;

  cv::Mat base(cfg.size, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const double f = h > 1 ? static_cast<double>(y) / (h - 1) : 0;
    const cv::Vec3d c = look.wall_top * (1 - f) + look.wall_bottom * f;
    base.row(y).setTo(cv::Scalar(c[0], c[1], c[2]));
  }

  // The sheet, printed and filmed: smoothed first, as the lens would, so the downscaled rings
  // and markers do not alias.
  cv::Mat sheet = tg::render_sheet(tg::CANVAS), grey;
  cv::cvtColor(sheet, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_32F, (look.paper - look.ink) / 255.0, look.ink);
  const double shrink = tg::CANVAS / std::max(1.0, cv::norm(cfg.sheet_corners[1] - cfg.sheet_corners[0]));
  cv::GaussianBlur(grey, grey, {0, 0}, std::max(0.5, 0.5 * shrink));
  cv::cvtColor(grey, sheet, cv::COLOR_GRAY2BGR);
  // The warp reads sheet pixel i at coordinate i, while that pixel covers print space [i, i+1]:
  // half a pixel on, so the filmed sheet sits exactly where its corners say.
  const cv::Matx33d pixel_centres(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
  cv::warpPerspective(sheet, base, print_to_camera * pixel_centres, cfg.size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);

  // Lenses and IR illuminators both darken the corners.
  cv::Mat gain(cfg.size, CV_32F);
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, r2max = cx * cx + cy * cy;
  for (int y = 0; y < h; ++y) {
    auto* row = gain.ptr<float>(y);
    for (int x = 0; x < w; ++x)
      row[x] = static_cast<float>(1 - look.vignette * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2max);
  }
  cv::Mat gain3;
  cv::cvtColor(gain, gain3, cv::COLOR_GRAY2BGR);
  cv::multiply(base, gain3, base);

  // Lights: a filled ellipse far over saturation, softened so it has a halo like a real lamp.
  cv::Mat lights = cv::Mat::zeros(cfg.size, CV_32FC3);
  for (const LightSpec& l : cfg.lights) {
    const cv::Vec3d c = light_colour(l.green) * l.level;
    cv::ellipse(lights,
                cv::RotatedRect(cv::Point2f(l.camera), cv::Size2f(l.half_axes * 2.0), static_cast<float>(l.angle)),
                cv::Scalar(c[0], c[1], c[2]), cv::FILLED, cv::LINE_8);
  }
  cv::GaussianBlur(lights, lights, {0, 0}, 1.2);
  base += lights;
  return base;
}

// Adds a flash centred on a sub-pixel position: a Gaussian of light whose core clips at 255.
void add_flash(cv::Mat& img, const cv::Point2d& at, double sigma, double peak, const cv::Vec3d& colour) {
  const int reach = static_cast<int>(std::ceil(4 * sigma));
  const int x0 = std::max(0, static_cast<int>(at.x) - reach),
            x1 = std::min(img.cols - 1, static_cast<int>(at.x) + reach);
  const int y0 = std::max(0, static_cast<int>(at.y) - reach),
            y1 = std::min(img.rows - 1, static_cast<int>(at.y) + reach);
  for (int y = y0; y <= y1; ++y) {
    auto* row = img.ptr<cv::Vec3f>(y);
    for (int x = x0; x <= x1; ++x) {
      const double d2 = (x - at.x) * (x - at.x) + (y - at.y) * (y - at.y);
      const double light = peak * std::exp(-d2 / (2 * sigma * sigma));
      for (int c = 0; c < 3; ++c) row[x][c] += static_cast<float>(light * colour[c]);
    }
  }
}

// Paints an opaque ellipse over the view, its edge anti-aliased as a lens would soften it.
void add_moving(cv::Mat& view, const MovingSpec& m, const cv::Point2d& at);

void add_gliding(cv::Mat& view, const GlideSpec& g, const cv::Point2d& at) {
  MovingSpec m;
  m.half_axes = g.half_axes;
  m.colour = g.colour;
  add_moving(view, m, at);
}

void add_moving(cv::Mat& view, const MovingSpec& m, const cv::Point2d& at) {
  const cv::Rect reach =
      cv::Rect(
          cv::Point(static_cast<int>(at.x - m.half_axes.width) - 2, static_cast<int>(at.y - m.half_axes.height) - 2),
          cv::Size(static_cast<int>(2 * m.half_axes.width) + 5, static_cast<int>(2 * m.half_axes.height) + 5)) &
      cv::Rect(0, 0, view.cols, view.rows);
  if (reach.empty()) return;
  cv::Mat cover = cv::Mat::zeros(reach.size(), CV_8U);
  // Drawn with 4 bits of sub-pixel position so slow movement still shifts the edge smoothly.
  constexpr int SHIFT = 4;
  const cv::Point centre(static_cast<int>(std::lround((at.x - reach.x) * (1 << SHIFT))),
                         static_cast<int>(std::lround((at.y - reach.y) * (1 << SHIFT))));
  const cv::Size axes(static_cast<int>(std::lround(m.half_axes.width * (1 << SHIFT))),
                      static_cast<int>(std::lround(m.half_axes.height * (1 << SHIFT))));
  cv::ellipse(cover, centre, axes, 0, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_AA, SHIFT);
  cv::Mat alpha, alpha3;
  cover.convertTo(alpha, CV_32F, 1.0 / 255);
  cv::cvtColor(alpha, alpha3, cv::COLOR_GRAY2BGR);
  cv::Mat region = view(reach);
  const cv::Mat paint(reach.size(), CV_32FC3, cv::Scalar(m.colour[0], m.colour[1], m.colour[2]));
  const cv::Mat blended = region.mul(cv::Scalar::all(1.0) - alpha3) + paint.mul(alpha3);
  blended.copyTo(region);
}

nlohmann::json matx_json(const cv::Matx33d& m) {
  nlohmann::json rows = nlohmann::json::array();
  for (int r = 0; r < 3; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
  return rows;
}

}  // namespace

std::string laser_mode_name(Laser laser) { return laser == Laser::green ? "hijau" : "ir"; }

std::string style_name(Laser laser) { return laser == Laser::green ? "hijau" : laser == Laser::red ? "merah" : "ir"; }

SceneConfig standard_config(Laser laser, cv::Size size) {
  SceneConfig cfg;
  cfg.laser = laser;
  cfg.size = size;
  const double w = size.width, h = size.height, k = w / 800.0;
  // Camera left of the sheet's centre line and rolled by a few degrees: the far (right) edge
  // comes out shorter, so the view is a true perspective, not just an affine tilt.
  cfg.sheet_corners = {cv::Point2d(0.290 * w, 0.060 * h), cv::Point2d(0.735 * w, 0.120 * h),
                       cv::Point2d(0.722 * w, 0.895 * h), cv::Point2d(0.272 * w, 0.950 * h)};

  // (distance from the centre, angle in degrees, lit frames): every distance sits mid-band, so a
  // sub-pixel error in the spot cannot move a shot into the neighbouring ring.
  struct Polar {
    double r, deg;
    int frames;
  };
  const Polar shots[] = {{20, 30, 3},   {112, 200, 4}, {247, 320, 5}, {67, 135, 6},
                         {383, 100, 3}, {428, 250, 2}, {472, 15, 4}};
  int first = 20;
  for (const Polar& s : shots) {
    const double a = s.deg * std::numbers::pi / 180.0;
    cfg.flashes.push_back({tg::CENTER + cv::Point2d(s.r * std::cos(a), s.r * std::sin(a)), first, s.frames});
    first += 30;
  }
  cfg.frames = first;

  std::vector<cv::Point2f> canvas, cam;
  for (const auto& c : tg::canvas_corners()) canvas.emplace_back(c);
  for (const auto& c : cfg.sheet_corners) cam.emplace_back(c);
  const cv::Matx33d H = cv::getPerspectiveTransform(canvas, cam);
  // A lamp on the wall, a glare streak on the glossy sheet, a small LED in the corner.
  const bool green = laser == Laser::green;
  cfg.lights = {{{0.10 * w, 0.20 * h}, {7 * k, 7 * k}, 0, green},
                {map_point(H, {720, 760}), {13 * k, 2.5 * k}, 28, green},
                {{0.95 * w, 0.90 * h}, {2.5 * k, 2.5 * k}, 0, green}};
  if (laser != Laser::ir) cfg.lights.push_back({{0.12 * w, 0.75 * h}, {8 * k, 8 * k}, 0, false});
  return cfg;
}

std::string effect_name(Effect effect) {
  switch (effect) {
    case Effect::saturated_core:
      return "saturated_core";
    case Effect::flicker:
      return "flicker";
    case Effect::compression:
      return "compression";
    case Effect::exposure:
      return "exposure";
    case Effect::moving:
      return "moving";
    case Effect::small_dot:
      return "small_dot";
    case Effect::streak_fading:
      return "streak_fading";
    case Effect::streak_rising:
      return "streak_rising";
    case Effect::faint_on_sun:
      return "faint_on_sun";
    case Effect::glide_and_stop:
      return "glide_and_stop";
    case Effect::far_dot:
      return "far_dot";
  }
  return "?";
}

void add_effect(SceneConfig& cfg, Effect effect) {
  const double w = cfg.size.width, h = cfg.size.height, k = w / 800.0;
  switch (effect) {
    case Effect::saturated_core:
      cfg.saturated_core = true;
      break;
    case Effect::flicker: {
      cfg.flicker = 0.06;
      // A soft glare on the sheet lit to about 200 grey levels, so flicker pushes it across the
      // brightness threshold and back.
      std::vector<cv::Point2f> canvas, cam;
      for (const auto& c : tg::canvas_corners()) canvas.emplace_back(c);
      for (const auto& c : cfg.sheet_corners) cam.emplace_back(c);
      const cv::Matx33d H = cv::getPerspectiveTransform(canvas, cam);
      cfg.lights.push_back({map_point(H, {250, 820}), {14 * k, 6 * k}, -20, false, 80});
      break;
    }
    case Effect::compression:
      cfg.jpeg_quality = 40;
      break;
    case Effect::exposure: {
      // Up in one frame after the second flash, back down over four frames after the fourth: what
      // auto exposure does when a lamp behind the camera goes on and off. Up so far that the
      // sheet reaches about 215 grey levels, bright but not washed out (a laser on a sheet that
      // the camera clips to white is lost to any detector).
      auto after = [&](std::size_t i) { return cfg.flashes.at(i).first_frame + cfg.flashes.at(i).frames + 5; };
      const double gain = 215.0 / look_of(cfg.laser).paper;
      if (cfg.flashes.size() >= 4) cfg.exposure = {{after(1), gain, 1}, {after(3), 1.0, 4}};
      break;
    }
    case Effect::moving:
      // A white ball swinging along the wall left of the sheet, about 8 pixels a frame.
      cfg.moving.push_back({{0.03 * w, 0.45 * h}, {0.22 * w, 0.50 * h}, 40, {10 * k, 10 * k}, {235, 235, 235}});
      break;
    case Effect::small_dot:
      cfg.dot_px = 2;
      break;
    case Effect::streak_fading:
    case Effect::streak_rising: {
      // Moving 3-5 pixels a frame at 800 wide, each flash its own way, so an error does not
      // hide in one direction. Fading: the pulse fills its first frame, then the dot tires.
      // Rising: the pulse began late in the first frame, which caught only a faint dot.
      const bool fading = effect == Effect::streak_fading;
      for (std::size_t i = 0; i < cfg.flashes.size(); ++i) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(cfg.flashes.size());
        const double speed = (3.0 + static_cast<double>(i % 3)) * k;
        FlashSpec& f = cfg.flashes[i];
        f.drift = {speed * std::cos(a), speed * std::sin(a)};
        f.frames = std::max(f.frames, 3);
        f.levels = fading ? std::vector<double>{1.0, 0.5, 0.35} : std::vector<double>{0.15, 1.0};
      }
      break;
    }
    case Effect::faint_on_sun:
      // Sun through leaves on the sheet and the wall: the sheet at about 200 grey levels give or
      // take 20, and a dot 2.5 pixels across that adds about 40 levels to its own channel: as
      // much as the dapple's own highlights, and where the dapple is dark, under half of the
      // headroom left.
      cfg.sun_gain = 0.2;
      cfg.dapple = 0.25;
      cfg.dot_px = 2.5;
      for (FlashSpec& f : cfg.flashes) f.levels = {0.16};
      break;
    case Effect::glide_and_stop: {
      // Steel plates swung into place, a bright ball rolling to a stop, two of them in the
      // laser's own colour: each as small as a close dot, and each comes to rest as a flash
      // lights elsewhere, so a gate kept busy by them would lose that flash too.
      const cv::Vec3d tint = cfg.laser == Laser::red     ? cv::Vec3d(90, 110, 245)
                             : cfg.laser == Laser::green ? cv::Vec3d(120, 245, 140)
                                                         : cv::Vec3d(240, 240, 240);
      const GlideSpec paths[] = {
          {{0.05 * w, 0.35 * h}, {0.20 * w, 0.55 * h}, 0, 22, {6 * k, 6 * k}, {240, 240, 240}},
          {{0.96 * w, 0.15 * h}, {0.84 * w, 0.50 * h}, 0, 28, {5 * k, 5 * k}, tint},
          {{0.20 * w, 0.92 * h}, {0.06 * w, 0.60 * h}, 0, 25, {4 * k, 4 * k}, tint},
      };
      for (std::size_t i = 0; i < std::size(paths) && i + 1 < cfg.flashes.size(); ++i) {
        GlideSpec g = paths[i];
        g.start = std::max(0, cfg.flashes[i + 1].first_frame - g.frames);
        cfg.gliding.push_back(g);
      }
      break;
    }
    case Effect::far_dot:
      // A dot about a pixel and a half across that lights its own channel by about 100 levels
      // over a light sheet: not saturated, and much of it falls between pixels.
      cfg.dot_px = 1.4;
      for (FlashSpec& f : cfg.flashes) f.levels = {0.45};
      break;
  }
}

Scene::Scene(SceneConfig config) : config_(std::move(config)) {
  std::vector<cv::Point2f> canvas, cam;
  for (const auto& c : tg::canvas_corners()) canvas.emplace_back(c);
  for (const auto& c : config_.sheet_corners) cam.emplace_back(c);
  print_to_camera_ = cv::getPerspectiveTransform(canvas, cam);
  camera_to_print_ = print_to_camera_.inv();

  for (const FlashSpec& f : config_.flashes) {
    FlashTruth t;
    t.first_frame = f.first_frame;
    t.last_frame = f.first_frame + f.frames - 1;
    t.t = time(f.first_frame);
    t.print = f.print;
    t.camera = map_point(print_to_camera_, f.print);
    t.value = vision::paper::score_from_dist(cv::norm(f.print - tg::CENTER));
    flashes_.push_back(t);
  }
  base_ = render_base(config_, print_to_camera_);
  if (config_.dapple > 0) {
    // Leaves: noise smoothed to blobs a few pixels to a dozen across, scaled to about +-1.
    cv::RNG rng(config_.seed * 0x2545F4914F6CDD1DULL + 7);
    cv::Mat coarse(config_.size, CV_32F), fine(config_.size, CV_32F);
    rng.fill(coarse, cv::RNG::NORMAL, 0.0, 1.0);
    rng.fill(fine, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(coarse, coarse, {0, 0}, 6.0);
    cv::GaussianBlur(fine, fine, {0, 0}, 2.0);
    dapple_ = coarse / 0.047 * 0.7 + fine / 0.14 * 0.3;  // each blurred field's sigma brought to 1
    cv::min(cv::max(dapple_, -2.0), 2.0, dapple_);
    dapple_ *= 0.5;
  }
}

cv::Mat Scene::frame(int index) const {
  cv::Mat out;
  frame(index, out);
  return out;
}

void Scene::frame(int index, cv::Mat& out) const {
  // Noise drawn from a generator seeded by the clip and the frame, so any frame can be rendered
  // alone and still match the clip.
  cv::RNG rng(config_.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(index) + 1);
  // The float images are drawn into buffers kept per thread: a fresh one for every frame costs
  // more than the drawing wherever large blocks are not recycled (under AddressSanitizer each
  // is mapped anew and its every page faulted in).
  thread_local Scratch scratch;
  cv::Mat& img = scratch.img;
  img.create(base_.size(), base_.type());
  rng.fill(img, cv::RNG::NORMAL, 0.0, config_.noise_sigma);
  if (config_.moving.empty() && config_.gliding.empty()) {
    img += base_;
  } else {
    cv::Mat& view = scratch.view;
    base_.copyTo(view);
    for (std::size_t i = 0; i < config_.moving.size(); ++i) add_moving(view, config_.moving[i], moving_at(i, index));
    for (std::size_t i = 0; i < config_.gliding.size(); ++i)
      add_gliding(view, config_.gliding[i], gliding_at(i, index));
    img += view;
  }
  if (config_.dapple > 0) apply_sun(img, index, scratch);
  if (auto f = flash_at(index)) add_flash_frame(img, *f, index);
  if (config_.flicker > 0 || !config_.exposure.empty()) apply_gain(img, index);

  img.convertTo(out, CV_8UC3);
  if (config_.jpeg_quality > 0) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", out, jpeg, {cv::IMWRITE_JPEG_QUALITY, config_.jpeg_quality});
    cv::imdecode(jpeg, cv::IMREAD_COLOR, &out);
  }
}

void Scene::add_flash_frame(cv::Mat& img, std::size_t flash, int index) const {
  const Look look = look_of(config_.laser);
  const FlashSpec& spec = config_.flashes[flash];
  const int lit = index - spec.first_frame;
  const double level = spec.levels.empty()
                           ? 1.0
                           : spec.levels[std::min<std::size_t>(static_cast<std::size_t>(lit), spec.levels.size() - 1)];
  const cv::Point2d centre = flashes_[flash].camera + spec.drift * lit;
  // A dot of a given size: its full width at half light is dot_px.
  const double sigma = config_.dot_px > 0 ? config_.dot_px / 2.3548 : look.laser_sigma * (config_.size.width / 800.0);
  // A moving dot leaves a streak over this frame's stretch of its path, its light shared along
  // it as the exposure adds it up: dots half a pixel apart.
  const int steps = spec.drift == cv::Point2d(0, 0) ? 1 : 2 * static_cast<int>(std::ceil(cv::norm(spec.drift))) + 1;
  for (int s = 0; s < steps; ++s) {
    const double along = steps == 1 ? 0.0 : static_cast<double>(s) / (steps - 1) - 0.5;
    const cv::Point2d at = centre + spec.drift * along;
    const double share = level / steps;
    if (config_.saturated_core) {
      add_flash(img, at, sigma, CORE_PEAK * share, {1, 1, 1});
      add_flash(img, at, RIM_SPREAD * sigma, RIM_PEAK * share, look.laser_colour);
    } else {
      add_flash(img, at, sigma, look.laser_peak * share, look.laser_colour);
    }
  }
}

void Scene::apply_sun(cv::Mat& img, int index, Scratch& scratch) const {
  // The leaves sway by up to 0.6 pixels over three seconds and the sun brightens and dims by 3 %
  // over five: every pixel on an edge of the dapple changes a little from frame to frame.
  const double phase = 2 * std::numbers::pi * index / 90.0;
  const cv::Matx23d shift(1, 0, 0.6 * std::sin(phase), 0, 1, 0.4 * std::cos(phase));
  cv::Mat& moved = scratch.moved;
  cv::warpAffine(dapple_, moved, shift, dapple_.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const double sun = (1 + config_.sun_gain) * (1 + 0.03 * std::sin(2 * std::numbers::pi * index / 150.0));
  moved.convertTo(moved, CV_32F, sun * config_.dapple, sun);
  // Sunlight through leaves is a little warmer than the room's light.
  moved.convertTo(scratch.warm[0], CV_32F, 0.97);
  moved.convertTo(scratch.warm[2], CV_32F, 1.02);
  scratch.warm[1] = moved;
  cv::merge(scratch.warm, 3, scratch.gain3);
  cv::multiply(img, scratch.gain3, img);
}

void Scene::apply_gain(cv::Mat& img, int index) const {
  const double exposure = exposure_gain(index);
  for (int y = 0; y < img.rows; ++y) {
    const double band = std::sin(2 * std::numbers::pi * (FLICKER_STEP * index + FLICKER_BANDS * y / img.rows));
    img.row(y) *= exposure * (1 + config_.flicker * band);
  }
}

double Scene::exposure_gain(int index) const {
  double gain = 1.0;
  for (const ExposureStep& step : config_.exposure) {
    if (index < step.frame) break;
    const double done = std::min(1.0, (index - step.frame + 1) / static_cast<double>(std::max(1, step.frames)));
    gain += (step.gain - gain) * done;
  }
  return gain;
}

cv::Point2d Scene::moving_at(std::size_t which, int index) const {
  const MovingSpec& m = config_.moving.at(which);
  const double phase = std::fmod(index / std::max(1.0, m.period), 1.0);
  const double along = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
  return m.from + (m.to - m.from) * along;
}

cv::Point2d Scene::gliding_at(std::size_t which, int index) const {
  const GlideSpec& g = config_.gliding.at(which);
  const double t = std::clamp((index - g.start) / static_cast<double>(std::max(1, g.frames)), 0.0, 1.0);
  const double eased = 1 - (1 - t) * (1 - t);  // slows down as it arrives
  return g.from + (g.to - g.from) * eased;
}

std::vector<cv::Mat> Scene::frames() const {
  std::vector<cv::Mat> all;
  all.reserve(config_.frames);
  for (int i = 0; i < config_.frames; ++i) all.push_back(frame(i));
  return all;
}

std::optional<std::size_t> Scene::flash_at(int index) const {
  for (std::size_t i = 0; i < flashes_.size(); ++i)
    if (index >= flashes_[i].first_frame && index <= flashes_[i].last_frame) return i;
  return std::nullopt;
}

int Scene::settled_from() const { return static_cast<int>(vision::PERSISTENCE_LIMIT); }

nlohmann::json Scene::truth() const {
  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : config_.sheet_corners) points.push_back({c.x, c.y});
  nlohmann::json flashes = nlohmann::json::array();
  for (const FlashTruth& f : flashes_) {
    flashes.push_back({{"first_frame", f.first_frame},
                       {"last_frame", f.last_frame},
                       {"t", f.t},
                       {"x", f.camera.x},
                       {"y", f.camera.y},
                       {"print_x", f.print.x},
                       {"print_y", f.print.y},
                       {"value", f.value}});
  }
  for (std::size_t i = 0; i < config_.flashes.size(); ++i) {
    const FlashSpec& f = config_.flashes[i];
    if (f.drift != cv::Point2d(0, 0)) flashes[i]["drift"] = {f.drift.x, f.drift.y};
    if (!f.levels.empty()) flashes[i]["levels"] = f.levels;
  }
  nlohmann::json lights = nlohmann::json::array();
  for (const LightSpec& l : config_.lights)
    lights.push_back({{"x", l.camera.x}, {"y", l.camera.y}, {"green", l.green}});
  nlohmann::json truth = {{"laser_mode", laser_mode_name(config_.laser)},
                          {"width", config_.size.width},
                          {"height", config_.size.height},
                          {"fps", config_.fps},
                          {"frames", config_.frames},
                          {"seed", config_.seed},
                          {"settled_from", settled_from()},
                          {"print_to_camera", matx_json(print_to_camera_)},
                          {"camera_to_print", matx_json(camera_to_print_)},
                          {"paper_calib", {{"points", points}}},
                          {"flashes", flashes},
                          {"lights", lights}};
  // Written only when used, so the truth of a clip without them reads as it always did.
  if (config_.laser == Laser::red) truth["style"] = style_name(config_.laser);
  nlohmann::json webcam = nlohmann::json::object();
  if (config_.saturated_core) webcam["saturated_core"] = true;
  if (config_.dot_px > 0) webcam["dot_px"] = config_.dot_px;
  if (config_.flicker > 0) webcam["flicker"] = config_.flicker;
  if (config_.jpeg_quality > 0) webcam["jpeg_quality"] = config_.jpeg_quality;
  for (const ExposureStep& e : config_.exposure)
    webcam["exposure"].push_back({{"frame", e.frame}, {"gain", e.gain}, {"frames", e.frames}});
  for (const MovingSpec& m : config_.moving)
    webcam["moving"].push_back({{"from", {m.from.x, m.from.y}},
                                {"to", {m.to.x, m.to.y}},
                                {"period", m.period},
                                {"half_axes", {m.half_axes.width, m.half_axes.height}}});
  for (const GlideSpec& g : config_.gliding)
    webcam["gliding"].push_back({{"from", {g.from.x, g.from.y}},
                                 {"to", {g.to.x, g.to.y}},
                                 {"start", g.start},
                                 {"frames", g.frames},
                                 {"half_axes", {g.half_axes.width, g.half_axes.height}}});
  if (config_.dapple > 0) webcam["dapple"] = {{"sun_gain", config_.sun_gain}, {"dapple", config_.dapple}};
  if (!webcam.empty()) truth["webcam"] = webcam;
  return truth;
}

WriteResult write_mkv(const Scene& scene, const std::filesystem::path& file) {
  const SceneConfig& cfg = scene.config();
  WriteResult result;
  cv::VideoWriter writer;
  // FFV1 keeps every pixel. MJPG is the fallback for FFmpeg builds without it, at the backend's
  // default quality: OpenCV 4.6's FFmpeg writer accepts no quality setting.
  if (writer.open(file.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), cfg.fps, cfg.size)) {
    result.codec = "FFV1";
  } else if (writer.open(file.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), cfg.fps,
                         cfg.size)) {
    result.codec = "MJPG";
  } else {
    result.error = "cannot open a video writer for " + file.string();
    return result;
  }
  for (int i = 0; i < scene.frame_count(); ++i) writer.write(scene.frame(i));
  writer.release();
  result.ok = true;
  return result;
}

bool write_truth(const Scene& scene, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << scene.truth().dump(2) << '\n';
  out.close();
  return static_cast<bool>(out);
}

}  // namespace scene
