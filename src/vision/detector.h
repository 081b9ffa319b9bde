// The one camera pipeline of the application: detection settings (settings.json), calibrations
// (zones, paper homography), the run records, the status text and the latest annotated JPEG.
// `start`/`stop` own the frame worker thread; every fired shot leaves through `_emit`.
//
// Request threads change settings while the worker reads them once per frame, so every shared
// field is an atomic or lives under `fields_`; the latest JPEG has its own lock. No lock is held
// while calling the hit callback, the board client, or joining the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "vision/spot_finder.h"
#include "vision/spots.h"
#include "vision/zones.h"

namespace vision {

inline constexpr int CAM_ID = 3;  // default camera id of the tablet source

inline constexpr const char* STATUS_IDLE = "idle";
inline constexpr const char* STATUS_STARTING = "menyalakan kamera...";
inline constexpr const char* STATUS_RUNNING = "berjalan";
inline constexpr const char* STATUS_WEBCAM_FAILED = "gagal buka webcam \u2014 cek izin kamera / pilih kamera lain";
inline constexpr const char* STATUS_TABLET_FAILED = "gagal buka kamera IR \u2014 pastikan tablet MENYALA & coba lagi";

// What the detector asks of the popper board client; absent (null) means no board commands.
class BoardLink {
 public:
  virtual ~BoardLink() = default;
  virtual void load_config() = 0;
  virtual void reset_all() = 0;
  virtual void hit(std::int64_t device_id, std::int64_t channel) = 0;
  virtual void reset(std::int64_t device_id, std::int64_t channel) = 0;
};

// One camera, opened by the worker. `read` fills the frame and its time in seconds on the loop's
// clock (wall-clock for live cameras; a recording's own times, offset, for replays).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual bool read(cv::Mat& frame, double& t) = 0;
};

// The stop signal of one run. Each run has its own, so a worker that outlives stop()'s 3 s wait
// still sees its own signal set even after a new run has started.
class RunSignal {
 public:
  void set();
  bool is_set() const { return flag_.load(); }
  // Waits up to `seconds`; true when the signal is set.
  bool wait(double seconds);

 private:
  std::atomic<bool> flag_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

// What a run's camera opening may use: its stop signal (long openings give up when it is set)
// and the status text, which only the current run may change.
struct RunContext {
  RunSignal& stop;
  std::function<void(const std::string&)> set_status;
};

class Detector;
// Opens the camera named by the detector's source; null when it cannot be opened.
using SourceOpener = std::function<std::unique_ptr<FrameSource>(Detector&, RunContext&)>;
using HitCallback = std::function<void(std::int64_t)>;

// The settings the frame loop reads, copied once per frame under one lock.
struct Tuning {
  std::string mode;
  int threshold = 200;
  bool scoring = true;
  std::optional<std::string> editing;
  bool paper_manual = false;
  nlohmann::json source;
  std::string laser_mode;
  GreenHsv green_hsv;
  std::optional<cv::Matx33d> paper_H;
  DetectorKind detector = DetectorKind::Standar;
};

class Detector {
 public:
  // Loads settings and calibrations from `data_dir` before returning.
  explicit Detector(std::filesystem::path data_dir, BoardLink* boards = nullptr);
  ~Detector();  // stops the worker
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  void reload_calib();
  // Begins a run (stopping a running one first) and answers its id.
  std::uint64_t start(const std::string& mode, HitCallback on_hit, bool scoring = true);
  // Everything `start` does before its worker: mode, callback and scoring stored, run records
  // emptied, settings and calibrations reloaded. Tools that drive frames themselves use it.
  void prepare_run(const std::string& mode, HitCallback on_hit, bool scoring = true);
  void stop();
  // Stops only while `run_id` is still the current run: a finished challenge must not stop the
  // camera of a session started after it.
  void stop_run(std::uint64_t run_id);
  std::optional<std::shared_ptr<const std::vector<unsigned char>>> get_jpeg() const;
  void _emit(std::int64_t nilai);
  void reset_trial();
  // Stands up the zones of one board (all its channels, or one): what a manual reset of that
  // board means for the picture. Sends no board command; the caller does.
  void raise_zones(std::int64_t device_id, std::optional<std::int64_t> channel);
  nlohmann::ordered_json zone_states() const;

  // Field access for routes and the session; each is safe from any thread.
  std::string mode() const;
  int threshold() const { return threshold_.load(); }
  void set_threshold(int v) { threshold_ = v; }
  bool scoring() const { return scoring_.load(); }
  void set_scoring(bool on) { scoring_ = on; }
  std::optional<std::string> editing() const;
  void set_editing(std::optional<std::string> what);
  bool paper_manual() const { return paper_manual_.load(); }
  nlohmann::json source() const;
  void set_source(nlohmann::json source);
  std::string laser_mode() const;
  void set_laser_mode(std::string mode);
  GreenHsv green_hsv() const;
  void set_green_hsv(GreenHsv bounds);
  bool exposure_locked() const { return exposure_locked_.load(); }
  std::string exposure_note() const;
  void set_exposure(bool locked, std::string note);
  std::vector<std::int64_t> trial_shots() const;
  bool auto_rearm() const { return auto_rearm_.load(); }
  void set_auto_rearm(bool on) { auto_rearm_ = on; }
  double rearm_delay() const { return rearm_delay_; }
  bool running() const { return running_.load(); }
  std::string status() const;
  std::optional<cv::Matx33d> paper_H() const;
  std::vector<cv::Point2d> shot_pts() const;
  std::vector<std::int64_t> shot_vals() const;
  bool popper_down() const { return popper_down_.load(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  BoardLink* boards() const { return boards_; }

  // Used by the frame loop on the worker thread.
  Tuning tuning() const;
  void set_live_homography(const cv::Matx33d& H);
  void record_paper_shot(cv::Point2d print_pt, std::int64_t value);
  bool _fire_zone_at(double x, double y, double now);
  void _rearm_zones(double now);
  void refresh_popper_down();
  void draw_zone_overlay(cv::Mat& frame, const Tuning& t) const;
  void publish_jpeg(std::vector<unsigned char> jpeg);

  // How the worker opens its camera; replaced by the replay tool and by tests that feed
  // recorded video. The default follows the source rules (webcam by index, else the tablet).
  void set_source_opener(SourceOpener opener);
  // Runs `pkill` and similar commands; replaced only to observe them.
  using CommandRunner = std::function<void(const std::vector<std::string>& argv)>;
  void set_command_runner(CommandRunner runner);

 private:
  const std::filesystem::path data_dir_;
  BoardLink* const boards_;
  const double rearm_delay_ = 2.0;

  std::atomic<int> threshold_{200};
  std::atomic<bool> scoring_{true};
  std::atomic<bool> paper_manual_{false};
  std::atomic<bool> exposure_locked_{false};
  std::atomic<bool> auto_rearm_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> popper_down_{false};
  std::atomic<DetectorKind> detector_kind_{DetectorKind::Standar};

  mutable std::mutex fields_;  // guards everything below up to the worker state
  std::string mode_ = "baja";
  std::optional<std::string> editing_;
  nlohmann::json source_;
  std::string laser_mode_ = "auto";
  GreenHsv green_hsv_;
  std::string exposure_note_;
  std::vector<std::int64_t> trial_shots_;
  HitCallback on_hit_;
  std::string status_ = STATUS_IDLE;
  std::vector<Zone> zones_;
  std::optional<cv::Matx33d> paper_H_;
  std::vector<cv::Point2d> shot_pts_;
  std::vector<std::int64_t> shot_vals_;
  SourceOpener opener_;
  CommandRunner run_command_;

  mutable std::mutex jpeg_mutex_;  // guards latest_jpeg_ only
  std::shared_ptr<const std::vector<unsigned char>> latest_jpeg_;

  struct Run {
    std::uint64_t id = 0;
    RunSignal stop;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
  };
  void run_worker(Run& run);
  // Status writes from a worker count only while its run is the current one.
  void set_run_status(const Run& run, const std::string& text);
  void reap_lingering();

  std::mutex runs_mutex_;  // guards the handles below; never held while joining
  std::shared_ptr<Run> run_;
  // Workers that did not end within stop()'s wait; joined when the detector goes away.
  std::vector<std::shared_ptr<Run>> lingering_;
  std::uint64_t next_run_id_ = 1;
  std::atomic<std::uint64_t> current_run_{0};
};

}  // namespace vision
