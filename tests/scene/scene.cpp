#include "scene/scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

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
  // laser floods the green channel and barely touches the others, so it stays saturated in HSV.
  return {36, 165, {150, 168, 184}, {128, 142, 158}, 0.22, {0.05, 1, 0.05}, 260, 2.0};
}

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
  cv::warpPerspective(sheet, base, print_to_camera, cfg.size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);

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
    const cv::Vec3d c = light_colour(l.green) * 500.0;
    cv::ellipse(lights,
                cv::RotatedRect(cv::Point2f(l.camera), cv::Size2f(l.half_axes * 2.0), static_cast<float>(l.angle)),
                cv::Scalar(c[0], c[1], c[2]), cv::FILLED, cv::LINE_8);
  }
  cv::GaussianBlur(lights, lights, {0, 0}, 1.2);
  base += lights;
  return base;
}

// Adds a flash centred on a sub-pixel position: a Gaussian of light whose core clips at 255.
void add_flash(cv::Mat& img, const cv::Point2d& at, const Look& look, double scale) {
  const double sigma = look.laser_sigma * scale;
  const int reach = static_cast<int>(std::ceil(4 * sigma));
  const int x0 = std::max(0, static_cast<int>(at.x) - reach),
            x1 = std::min(img.cols - 1, static_cast<int>(at.x) + reach);
  const int y0 = std::max(0, static_cast<int>(at.y) - reach),
            y1 = std::min(img.rows - 1, static_cast<int>(at.y) + reach);
  for (int y = y0; y <= y1; ++y) {
    auto* row = img.ptr<cv::Vec3f>(y);
    for (int x = x0; x <= x1; ++x) {
      const double d2 = (x - at.x) * (x - at.x) + (y - at.y) * (y - at.y);
      const double light = look.laser_peak * std::exp(-d2 / (2 * sigma * sigma));
      for (int c = 0; c < 3; ++c) row[x][c] += static_cast<float>(light * look.laser_colour[c]);
    }
  }
}

nlohmann::json matx_json(const cv::Matx33d& m) {
  nlohmann::json rows = nlohmann::json::array();
  for (int r = 0; r < 3; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
  return rows;
}

}  // namespace

std::string laser_mode_name(Laser laser) { return laser == Laser::ir ? "ir" : "hijau"; }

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
  cfg.lights = {{{0.10 * w, 0.20 * h}, {7 * k, 7 * k}, 0, laser == Laser::green},
                {map_point(H, {720, 760}), {13 * k, 2.5 * k}, 28, laser == Laser::green},
                {{0.95 * w, 0.90 * h}, {2.5 * k, 2.5 * k}, 0, laser == Laser::green}};
  if (laser == Laser::green) cfg.lights.push_back({{0.12 * w, 0.75 * h}, {8 * k, 8 * k}, 0, false});
  return cfg;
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
}

cv::Mat Scene::frame(int index) const {
  // Noise drawn from a generator seeded by the clip and the frame, so any frame can be rendered
  // alone and still match the clip.
  cv::RNG rng(config_.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(index) + 1);
  cv::Mat img(base_.size(), base_.type());
  rng.fill(img, cv::RNG::NORMAL, 0.0, config_.noise_sigma);
  img += base_;
  if (auto f = flash_at(index)) add_flash(img, flashes_[*f].camera, look_of(config_.laser), config_.size.width / 800.0);

  cv::Mat out;
  img.convertTo(out, CV_8UC3);
  return out;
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
  nlohmann::json lights = nlohmann::json::array();
  for (const LightSpec& l : config_.lights)
    lights.push_back({{"x", l.camera.x}, {"y", l.camera.y}, {"green", l.green}});
  return {{"laser_mode", laser_mode_name(config_.laser)},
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
