#include "vision/detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "common/json_rules.h"
#include "platform/process.h"
#include "vision/frame_loop.h"
#include "vision/paper.h"
#include "vision/settings.h"
#include "vision/webcam.h"

namespace vision {

void RunSignal::set() {
  {
    std::lock_guard lk(m_);
    flag_ = true;
  }
  cv_.notify_all();
}

bool RunSignal::wait(double seconds) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return flag_.load(); });
  return flag_.load();
}

namespace {

std::unique_ptr<FrameSource> open_by_source_rules(Detector& d, RunContext& ctx) {
  nlohmann::json source = d.source();
  std::string type = source.is_object() ? source.value("type", std::string()) : std::string();
  if (type == "webcam") return acquire_webcam(d, ctx);
  return acquire_tablet(d, ctx);
}

// Settings files are hand-editable; keep wild numbers inside int without changing their meaning.
constexpr std::int64_t kIntLimit = 1'000'000;

void run_quietly(const std::vector<std::string>& argv) {
  platform::run(argv, std::chrono::seconds(5), {.discard_output = true});
}

}  // namespace

Detector::Detector(std::filesystem::path data_dir, BoardLink* boards)
    : data_dir_(std::move(data_dir)),
      boards_(boards),
      source_({{"type", "tablet"}, {"id", CAM_ID}}),
      opener_(open_by_source_rules),
      run_command_(run_quietly) {
  reload_calib();
}

Detector::~Detector() {
  stop();
  std::vector<std::shared_ptr<Run>> rest;
  {
    std::lock_guard lk(runs_mutex_);
    rest.swap(lingering_);
  }
  for (auto& r : rest)
    if (r->thread.joinable() && r->thread.get_id() != std::this_thread::get_id()) r->thread.join();
}

void Detector::reload_calib() {
  // Files are read before any lock is taken; fields are then replaced in one step.
  nlohmann::json settings = read_settings(data_dir_ / "settings.json");
  std::vector<Zone> zones = load_zones(data_dir_ / "zone.json");
  std::optional<cv::Matx33d> paper = paper::load_calib(data_dir_ / "paper_calib.json");

  if (auto it = settings.find("threshold"); it != settings.end())
    if (auto v = common::to_int(*it))
      threshold_ = static_cast<int>(std::clamp<std::int64_t>(*v, -kIntLimit, kIntLimit));
  {
    std::lock_guard lk(fields_);
    if (auto it = settings.find("source"); it != settings.end() && it->is_object()) source_ = *it;
    if (auto it = settings.find("laser_mode");
        it != settings.end() && it->is_string() && !it->get<std::string>().empty())
      laser_mode_ = it->get<std::string>();
    if (auto it = settings.find("green_hsv"); it != settings.end() && it->is_object()) {
      const std::pair<const char*, int*> members[] = {
          {"h_min", &green_hsv_.h_min}, {"h_max", &green_hsv_.h_max}, {"s_min", &green_hsv_.s_min}};
      for (const auto& [key, field] : members) {
        if (auto m = it->find(key); m != it->end())
          if (auto v = common::to_int(*m))
            *field = static_cast<int>(std::clamp<std::int64_t>(*v, -kIntLimit, kIntLimit));
      }
    }
    zones_ = std::move(zones);
    paper_H_ = paper;
  }
  paper_manual_ = paper.has_value();
  detector_kind_ = detector_kind_from(settings.value("deteksi", nlohmann::json()));
  if (boards_) boards_->load_config();
}

void Detector::prepare_run(const std::string& mode, HitCallback on_hit, bool scoring) {
  {
    std::lock_guard lk(fields_);
    mode_ = mode;
    on_hit_ = std::move(on_hit);
    editing_.reset();
    shot_pts_.clear();
    shot_vals_.clear();
    trial_shots_.clear();
  }
  scoring_ = scoring;
  auto_rearm_ = false;
  popper_down_ = false;
  reload_calib();
}

std::uint64_t Detector::start(const std::string& mode, HitCallback on_hit, bool scoring) {
  if (running_) stop();
  reap_lingering();
  prepare_run(mode, std::move(on_hit), scoring);

  auto run = std::make_shared<Run>();
  {
    std::lock_guard lk(runs_mutex_);
    run->id = next_run_id_++;
    run_ = run;
  }
  current_run_ = run->id;
  {
    std::lock_guard lk(fields_);
    status_ = STATUS_STARTING;
  }
  std::thread worker([this, run] {
    run_worker(*run);
    {
      std::lock_guard lk(run->m);
      run->done = true;
    }
    run->cv.notify_all();
  });
  {
    std::lock_guard lk(runs_mutex_);
    run->thread = std::move(worker);
  }
  running_ = true;
  return run->id;
}

void Detector::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(runs_mutex_);
    run.swap(run_);
  }
  if (run) {
    run->stop.set();
    bool ended = false;
    bool on_worker = false;
    {
      std::lock_guard lk(runs_mutex_);
      on_worker = run->thread.get_id() == std::this_thread::get_id();
    }
    if (!on_worker) {
      std::unique_lock lk(run->m);
      ended = run->cv.wait_for(lk, std::chrono::seconds(3), [&] { return run->done; });
    }
    if (ended) {
      std::thread t;
      {
        std::lock_guard lk(runs_mutex_);
        t = std::move(run->thread);
      }
      if (t.joinable()) t.join();
    } else {
      // Still busy (or this is the worker itself): it ends at its next look at its own signal.
      std::lock_guard lk(runs_mutex_);
      lingering_.push_back(run);
    }
  }
  // No stray streamer survives a stop, whatever the source was.
  CommandRunner runner;
  {
    std::lock_guard lk(fields_);
    runner = run_command_;
  }
  try {
    runner({"pkill", "-f", "vorelin_ir_web"});
  } catch (...) {
  }
  running_ = false;
  std::lock_guard lk(fields_);
  status_ = STATUS_IDLE;
}

void Detector::stop_run(std::uint64_t run_id) {
  if (run_id != 0 && current_run_.load() == run_id) stop();
}

void Detector::reap_lingering() {
  std::vector<std::shared_ptr<Run>> finished;
  {
    std::lock_guard lk(runs_mutex_);
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      bool done = false;
      {
        std::lock_guard rl((*it)->m);
        done = (*it)->done;
      }
      if (done && (*it)->thread.get_id() != std::this_thread::get_id()) {
        finished.push_back(*it);
        it = lingering_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished)
    if (r->thread.joinable()) r->thread.join();
}

void Detector::set_run_status(const Run& run, const std::string& text) {
  if (current_run_.load() != run.id) return;
  std::lock_guard lk(fields_);
  status_ = text;
}

void Detector::run_worker(Run& run) {
  RunContext ctx{run.stop, [this, &run](const std::string& text) { set_run_status(run, text); }};
  SourceOpener opener;
  std::string failure;
  {
    std::lock_guard lk(fields_);
    opener = opener_;
    failure = source_.is_object() && source_.value("type", std::string()) == "webcam" ? STATUS_WEBCAM_FAILED
                                                                                      : STATUS_TABLET_FAILED;
  }
  std::unique_ptr<FrameSource> source = opener(*this, ctx);
  if (!source) {
    set_run_status(run, failure);
    return;
  }
  set_run_status(run, STATUS_RUNNING);
  run_frame_loop(*this, *source, run.stop);
}

std::optional<std::shared_ptr<const std::vector<unsigned char>>> Detector::get_jpeg() const {
  std::lock_guard lk(jpeg_mutex_);
  if (!latest_jpeg_) return std::nullopt;
  return latest_jpeg_;
}

void Detector::publish_jpeg(std::vector<unsigned char> jpeg) {
  auto frame = std::make_shared<const std::vector<unsigned char>>(std::move(jpeg));
  std::lock_guard lk(jpeg_mutex_);
  latest_jpeg_.swap(frame);
}

void Detector::_emit(std::int64_t nilai) {
  HitCallback callback;
  {
    std::lock_guard lk(fields_);
    if (!on_hit_) {
      trial_shots_.push_back(nilai);
      return;
    }
    callback = on_hit_;
  }
  try {
    callback(nilai);
  } catch (const std::exception& e) {
    std::cerr << "[detector] hit callback gagal: " << e.what() << std::endl;
  } catch (...) {
  }
}

void Detector::reset_trial() {
  {
    std::lock_guard lk(fields_);
    trial_shots_.clear();
    shot_pts_.clear();
    shot_vals_.clear();
    for (auto& z : zones_) z.down = false;
  }
  popper_down_ = false;
  if (boards_) boards_->reset_all();
}

void Detector::raise_zones(std::int64_t device_id, std::optional<std::int64_t> channel) {
  {
    std::lock_guard lk(fields_);
    for (auto& z : zones_)
      if (z.device_id == device_id && (!channel || z.channel == *channel)) z.down = false;
  }
  refresh_popper_down();
}

nlohmann::ordered_json Detector::zone_states() const {
  std::lock_guard lk(fields_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& z : zones_) out.push_back(zone_state(z));
  return out;
}

std::string Detector::mode() const {
  std::lock_guard lk(fields_);
  return mode_;
}
std::optional<std::string> Detector::editing() const {
  std::lock_guard lk(fields_);
  return editing_;
}
void Detector::set_editing(std::optional<std::string> what) {
  std::lock_guard lk(fields_);
  editing_ = std::move(what);
}
nlohmann::json Detector::source() const {
  std::lock_guard lk(fields_);
  return source_;
}
void Detector::set_source(nlohmann::json source) {
  std::lock_guard lk(fields_);
  source_ = std::move(source);
}
std::string Detector::laser_mode() const {
  std::lock_guard lk(fields_);
  return laser_mode_;
}
void Detector::set_laser_mode(std::string mode) {
  std::lock_guard lk(fields_);
  laser_mode_ = std::move(mode);
}
GreenHsv Detector::green_hsv() const {
  std::lock_guard lk(fields_);
  return green_hsv_;
}
void Detector::set_green_hsv(GreenHsv bounds) {
  std::lock_guard lk(fields_);
  green_hsv_ = bounds;
}
std::string Detector::exposure_note() const {
  std::lock_guard lk(fields_);
  return exposure_note_;
}
void Detector::set_exposure(bool locked, std::string note) {
  exposure_locked_ = locked;
  std::lock_guard lk(fields_);
  exposure_note_ = std::move(note);
}
std::vector<std::int64_t> Detector::trial_shots() const {
  std::lock_guard lk(fields_);
  return trial_shots_;
}
std::string Detector::status() const {
  std::lock_guard lk(fields_);
  return status_;
}
std::optional<cv::Matx33d> Detector::paper_H() const {
  std::lock_guard lk(fields_);
  return paper_H_;
}
std::vector<cv::Point2d> Detector::shot_pts() const {
  std::lock_guard lk(fields_);
  return shot_pts_;
}
std::vector<std::int64_t> Detector::shot_vals() const {
  std::lock_guard lk(fields_);
  return shot_vals_;
}

Tuning Detector::tuning() const {
  Tuning t;
  t.threshold = threshold_;
  t.scoring = scoring_;
  t.paper_manual = paper_manual_;
  t.detector = detector_kind_;
  std::lock_guard lk(fields_);
  t.mode = mode_;
  t.editing = editing_;
  t.source = source_;
  t.laser_mode = laser_mode_;
  t.green_hsv = green_hsv_;
  t.paper_H = paper_H_;
  return t;
}

void Detector::set_live_homography(const cv::Matx33d& H) {
  std::lock_guard lk(fields_);
  paper_H_ = H;
}

void Detector::record_paper_shot(cv::Point2d print_pt, std::int64_t value) {
  std::lock_guard lk(fields_);
  shot_pts_.push_back(print_pt);
  shot_vals_.push_back(value);
}

void Detector::set_source_opener(SourceOpener opener) {
  std::lock_guard lk(fields_);
  opener_ = opener ? std::move(opener) : SourceOpener(open_by_source_rules);
}

void Detector::set_command_runner(CommandRunner runner) {
  std::lock_guard lk(fields_);
  run_command_ = runner ? std::move(runner) : CommandRunner(run_quietly);
}

}  // namespace vision

namespace vision {

// Zone changes happen under the field lock; board commands are sent after it is released.
bool Detector::_fire_zone_at(double x, double y, double now) {
  std::optional<Zone> fell;
  {
    std::lock_guard lk(fields_);
    for (auto& z : zones_) {
      double dx = x - static_cast<double>(z.cx), dy = y - static_cast<double>(z.cy);
      if (!z.down && std::hypot(dx, dy) <= static_cast<double>(z.r)) {
        z.down = true;
        z.down_at = now;
        fell = z;
        break;
      }
    }
  }
  if (!fell) return false;
  _emit(1);
  if (boards_) boards_->hit(fell->device_id, fell->channel);
  return true;
}

void Detector::_rearm_zones(double now) {
  if (!auto_rearm_) return;
  std::vector<Zone> raised;
  {
    std::lock_guard lk(fields_);
    for (auto& z : zones_) {
      if (z.down && now - z.down_at > rearm_delay_) {
        z.down = false;
        raised.push_back(z);
      }
    }
  }
  if (boards_)
    for (const auto& z : raised) boards_->reset(z.device_id, z.channel);
}

void Detector::refresh_popper_down() {
  bool any = false;
  {
    std::lock_guard lk(fields_);
    for (const auto& z : zones_) any = any || z.down;
  }
  popper_down_ = any;
}

void Detector::draw_zone_overlay(cv::Mat& frame, const Tuning& t) const {
  if (!(t.mode == "baja" || t.mode == "campuran") || t.editing == std::optional<std::string>("baja")) return;
  std::vector<Zone> zones;
  {
    std::lock_guard lk(fields_);
    zones = zones_;
  }
  for (const auto& z : zones) {
    const cv::Scalar colour = z.down ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 180, 0);
    const cv::Point centre(static_cast<int>(z.cx), static_cast<int>(z.cy));
    // A negative radius cannot be drawn; such a zone still scores nothing and is shown as a point.
    const int r = static_cast<int>(std::max<std::int64_t>(0, z.r));
    cv::circle(frame, centre, r, colour, 3);
    cv::drawMarker(frame, centre, colour, cv::MARKER_CROSS, 12, 2);
    std::string text =
        std::string(z.down ? "ROBOH " : "TEGAK ") + (z.label.empty() ? "CH" + std::to_string(z.channel) : z.label);
    cv::putText(frame, text, cv::Point(centre.x - r, centre.y - r - 6), cv::FONT_HERSHEY_SIMPLEX, 0.6, colour, 2);
  }
}

}  // namespace vision
