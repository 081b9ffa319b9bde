// The one camera pipeline of the application: detection settings (settings.json), calibrations
// (zones, paper homography), the runs of the frame worker, the status text and the feed of
// annotated frames. Every fired shot leaves through the hit callback of the run that saw it.
//
// Runs have one owner: a controller thread executes start, stop and stop-by-id one after the
// other, so two sessions started at once (a double click) cannot overlap their runs, and a stop
// can never hit the run started after it. Callers wait for their command without holding a lock.
// A worker that does not end within 3 s is kept by the controller and joined once it has ended.
//
// Settings reach the frame worker as one immutable `Tuning` value swapped whole by the tuning
// store, which also writes every stored change in the same step; the run records and the frame
// feed have their own locks. No lock is held while calling a hit callback, the
// board client, opening a camera or joining a thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/owned_thread.h"
#include "vision/frame_feed.h"
#include "vision/frame_source.h"
#include "vision/frame_stage.h"
#include "vision/frame_stats.h"
#include "vision/tablet.h"
#include "vision/tuning.h"
#include "vision/tuning_store.h"
#include "vision/zones.h"

namespace vision {

inline constexpr const char* STATUS_IDLE = "idle";
inline constexpr const char* STATUS_STARTING = "menyalakan kamera...";
inline constexpr const char* STATUS_RUNNING = "berjalan";
inline constexpr const char* STATUS_WEBCAM_FAILED = "gagal buka webcam \u2014 cek izin kamera / pilih kamera lain";
inline constexpr const char* STATUS_TABLET_FAILED = "gagal buka kamera IR \u2014 pastikan tablet MENYALA & coba lagi";
// A camera that stopped delivering frames mid-run; the run keeps trying to open it again.
inline constexpr const char* STATUS_WEBCAM_LOST =
    "webcam terputus \u2014 cek kabel USB / izin kamera; mencoba menyambung lagi...";
inline constexpr const char* STATUS_TABLET_LOST =
    "kamera IR terputus \u2014 pastikan tablet MENYALA & tersambung; mencoba menyambung lagi...";

inline constexpr double STOP_WAIT = 3.0;        // seconds a stop waits for the worker to end
inline constexpr double RECONNECT_FIRST = 0.5;  // first pause before opening a lost camera again
inline constexpr double RECONNECT_MAX = 5.0;    // longest pause between two attempts

using HitCallback = std::function<void(std::int64_t)>;
// A fired shot with where it landed, when that is known.
struct Hit {
  std::int64_t value = 0;
  std::optional<cv::Point2d> mm;  // paper: millimetres from the target centre, x right, y up
  std::optional<Zone> plate;      // steel: the zone that fell
  // paper: the position before the aim correction (equal to mm without one). A new correction
  // is measured on these, so measuring twice does not correct twice.
  std::optional<cv::Point2d> raw_mm;
};
using PlacedHitCallback = std::function<void(const Hit&)>;
using RunId = std::uint64_t;

struct RunRequest {
  std::string mode = "baja";  // "baja", "kertas", "campuran" (other texts score nothing)
  HitCallback on_hit;         // none: fired values collect in trial_shots
  bool scoring = true;
  bool auto_rearm = false;
  // Runs on the controller once the run is current and before its worker starts, in run order:
  // what belongs to the run (a session record) becomes visible in the same order as the runs.
  // In-memory work only.
  std::function<void(RunId)> on_started;
  // Conditions checked on the controller, in run order, so no other start or stop can slip in
  // between the check and the start: a calibration preview starts only while nothing runs, a
  // camera retry only while the run it replaces is still the current one (0: no such condition).
  bool only_if_idle = false;
  RunId only_replacing = 0;
  // The session's callback: each value with where it landed; taken instead of on_hit when set.
  PlacedHitCallback on_placed_hit;
};

class Detector {
 public:
  // Loads settings and calibrations from `data_dir` before returning.
  explicit Detector(std::filesystem::path data_dir, BoardLink* boards = nullptr);
  ~Detector();  // stops the run and joins every worker
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Ends the current run (if any), then begins a new one; answers its id, or 0 when the
  // request's condition did not hold and nothing changed.
  RunId start(RunRequest request);
  RunId start(const std::string& mode, HitCallback on_hit, bool scoring = true);
  // Ends the current run and the tablet streamer; safe when nothing runs. From a run's own
  // worker it only asks, without waiting.
  void stop();
  // As stop(), waiting at most `max_wait` for it (the stop handler must end the process soon).
  bool stop_for(std::chrono::milliseconds max_wait);
  // Stops only while `id` is still the current run: a finished challenge must not stop the
  // camera of a session started after it.
  void stop_run(RunId id);

  // The latest annotated frame as JPEG (encoded now when no viewer has asked for it yet).
  std::optional<std::shared_ptr<const std::vector<unsigned char>>> get_jpeg() const;
  // Replaces the latest frame with an encoded picture.
  void publish_jpeg(std::vector<unsigned char> jpeg);
  // Where the video viewers wait for frames; every finished frame of the current run goes there.
  FrameFeed& feed() const { return feed_; }
  // A copy of the current run's next camera frame as the camera gave it, before any overlay is
  // drawn (what the preview JPEG shows, minus the drawing), waiting at most `max_wait`. None
  // when no frame came meanwhile (nothing runs, the camera delivers nothing). Frames are copied
  // only while somebody waits for one.
  std::optional<cv::Mat> next_raw_frame(std::chrono::milliseconds max_wait);
  // Hands a value to the current run's hit callback, or to trial_shots without one: the same
  // delivery a fired shot of the worker takes.
  void _emit(std::int64_t nilai);
  // Forgets the run's shots and stands every zone up; every enabled board raises all channels.
  void reset_trial();
  // Stands up the zones of one board (all its channels, or one): what a manual reset of that
  // board means for the picture. Sends no board command; the caller does.
  void raise_zones(std::int64_t device_id, std::optional<std::int64_t> channel);
  nlohmann::ordered_json zone_states() const { return zones_.states(); }
  // A fired spot at (x, y): the first upright zone holding it falls, its 1 is emitted and its
  // board told. What the frame worker does with a spot, for a caller without frames.
  bool _fire_zone_at(double x, double y, double now);

  // The settings as the next frame will see them.
  std::shared_ptr<const Tuning> tuning() const { return store_.get(); }
  // Where stored settings change: each change is written and published in one step.
  TuningStore& tuning_store() { return store_; }
  // The calibration saves: zone.json or paper_calib.json written and in force in one step, every
  // zone up again (as after any calibration change).
  TuningStore::Saved store_zones(std::vector<Zone> zones);
  TuningStore::Saved store_paper(const std::array<cv::Point2d, 4>& corners);
  Target mode() const { return tuning()->mode; }
  int threshold() const { return tuning()->threshold; }
  bool scoring() const { return tuning()->scoring; }
  // Sets scoring only while `run` is the current run or nothing runs (checked together with the
  // change): a test switch meant for a preview never turns scoring off in a session that started
  // meanwhile. True when it was set.
  bool set_scoring_for(RunId run, bool on);
  Editing editing() const { return tuning()->editing; }
  void set_editing(Editing what);
  bool paper_manual() const { return tuning()->paper_manual(); }
  nlohmann::json source() const { return tuning()->source; }
  LaserMode laser_mode() const { return tuning()->laser_mode; }
  GreenHsv green_hsv() const { return tuning()->green_hsv; }
  bool auto_rearm() const { return tuning()->auto_rearm; }
  std::optional<cv::Point2d> koreksi_mm() const { return tuning()->koreksi_mm; }
  void set_auto_rearm(bool on);
  DetectorKind detector_kind() const { return tuning()->detector; }

  bool exposure_locked() const;
  std::string exposure_note() const;
  std::vector<std::int64_t> trial_shots() const;
  // The paper positions of the trial shots (millimetres, before any aim correction), in order.
  std::vector<cv::Point2d> trial_paper_mm() const;
  // A fired shot handed on as the frame worker hands one: for a caller without frames.
  void _emit_hit(const Hit& hit);
  bool running() const { return running_.load(); }
  std::string status() const;
  // How the current run's camera and frames are doing; none while no camera runs or before its
  // first frames.
  std::optional<Health> health() const;
  bool popper_down() const { return popper_down_.load(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Worker threads whose body has not returned yet (the current one and any still ending).
  int live_workers() const { return workers_alive_.load(); }

  // Called (outside every lock, on whichever thread changed it) after each status change; it
  // reads status() itself, so a late call still reports the newest status.
  void set_status_observer(std::function<void()> observer);

  // Where adb and the tablet are, read from settings.json when the detector was made.
  TabletConfig tablet_config() const;
  // Replaces it for the runs started afterwards.
  void set_tablet_config(TabletConfig config);
  // How runs open their camera; replaced by tests that feed their own frames. The default
  // follows the source rules (webcam by index, else the tablet).
  void set_source_opener(SourceOpener opener);
  // Runs `pkill` and similar commands; replaced only to observe them.
  using CommandRunner = std::function<void(const std::vector<std::string>& argv)>;
  void set_command_runner(CommandRunner runner);

 private:
  struct Run {
    RunId id = 0;
    PlacedHitCallback on_hit;
    common::OwnedThread worker;
    std::uint64_t resets_seen = 0;  // trial resets the worker's stage has applied; worker only
  };
  struct Command {
    enum class Kind { Start, Stop, StopRun, Quit } kind;
    RunRequest request;
    RunId id = 0;
    std::promise<RunId> done;
  };

  std::future<RunId> submit(Command command);
  void controller_loop();
  bool do_start(RunRequest& request);
  void do_stop();
  void retire(std::shared_ptr<Run> run);
  void reap_finished();

  void run_worker(Run& run, common::StopSignal& stop);
  std::unique_ptr<FrameSource> reconnect(Run& run, const SourceSpec& spec, const SourceOpener& opener,
                                         common::StopSignal& stop);
  void process_frame(Run& run, FrameStage& stage, cv::Mat& frame, double now);
  // The one way a hit leaves the detector: to `on_hit`, or into trial_shots without one.
  void deliver(const PlacedHitCallback& on_hit, const Hit& hit);
  PlacedHitCallback current_on_hit() const;
  bool is_current(const Run& run) const { return current_run_.load() == run.id; }
  // Status writes from a worker count only while its run is the current one.
  void set_status_for(const Run& run, const std::string& text);
  void set_exposure(const Run& run, const ExposureInfo& info);
  void status_changed();
  // Reads the stored settings and calibrations again (hand edits count from the next run) and
  // lets the board client re-read its list.
  void reload_calib();

  SourceOpener default_opener() const;

  const std::filesystem::path data_dir_;
  BoardLink* const boards_;
  ZoneSet zones_;
  TuningStore store_{data_dir_, zones_};  // its own locks

  mutable std::mutex records_mutex_;  // guards the run records below
  std::vector<std::int64_t> trial_shots_;
  std::vector<cv::Point2d> trial_paper_mm_;
  bool exposure_locked_ = false;
  std::string exposure_note_;
  PlacedHitCallback current_on_hit_;
  TabletConfig tablet_;
  SourceOpener opener_;
  CommandRunner run_command_;

  mutable std::mutex status_mutex_;  // guards status_; the current run id changes under it too
  std::string status_ = STATUS_IDLE;
  std::function<void()> status_observer_;
  std::atomic<RunId> current_run_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> popper_down_{false};
  // Counts trial resets; each worker clears its stage's rings when it sees a new one.
  std::atomic<std::uint64_t> trial_resets_{0};
  std::atomic<int> workers_alive_{0};

  mutable FrameFeed feed_;  // its own locks
  FrameStats stats_;        // its own lock; recorded by the current run's worker

  std::atomic<int> raw_wanted_{0};  // callers waiting in next_raw_frame
  std::mutex raw_mutex_;            // guards raw_frame_ and raw_seq_ only
  std::condition_variable raw_cv_;
  cv::Mat raw_frame_;
  std::uint64_t raw_seq_ = 0;

  // The controller's own state: touched only on the controller thread.
  std::shared_ptr<Run> current_;
  std::vector<std::shared_ptr<Run>> lingering_;
  RunId next_run_id_ = 1;

  std::mutex queue_mutex_;  // guards queue_ only
  std::condition_variable queue_cv_;
  std::deque<Command> queue_;
  common::OwnedThread controller_;
};

}  // namespace vision
