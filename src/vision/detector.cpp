#include "vision/detector.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/data_files.h"
#include "platform/process.h"
#include "vision/settings.h"
#include "vision/target_geometry.h"
#include "vision/webcam.h"

namespace vision {

namespace {

void run_quietly(const std::vector<std::string>& argv) {
  platform::run(argv, std::chrono::seconds(5), {.discard_output = true});
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// One line per status change of the current run ("[kamera] berjalan"), outside every lock.
void log_status(const std::string& text) { std::cerr << "[kamera] " + text + "\n" << std::flush; }

// Set on a frame worker's thread: a stop asked from inside a run must not wait for that run.
thread_local const void* tl_worker_of = nullptr;

}  // namespace

Detector::Detector(std::filesystem::path data_dir, BoardLink* boards)
    : data_dir_(std::move(data_dir)),
      boards_(boards),
      tablet_(tablet_config_from(read_settings(data_dir_ / common::files::SETTINGS), home_folder())),
      opener_(default_opener()),
      run_command_(run_quietly) {
  reload_calib();
  controller_.start([this](common::StopSignal&) { controller_loop(); });
}

Detector::~Detector() {
  Command quit{Command::Kind::Quit};
  submit(std::move(quit)).wait();
  controller_.stop();
}

void Detector::reload_calib() {
  store_.reload();
  popper_down_ = false;
  if (boards_) boards_->load_config();  // outside every lock of ours: the client has its own
}

TuningStore::Saved Detector::store_zones(std::vector<Zone> zones) {
  TuningStore::Saved saved = store_.update_zones(std::move(zones));
  if (saved) popper_down_ = false;
  return saved;
}

TuningStore::Saved Detector::store_paper(const std::array<cv::Point2d, 4>& corners) {
  TuningStore::Saved saved = store_.update_paper(corners);
  if (saved) {
    zones_.raise_all();
    popper_down_ = false;
  }
  return saved;
}

void Detector::set_editing(Editing what) {
  store_.set([&](Tuning& t) {
    t.editing = what;
    return true;
  });
}
bool Detector::set_scoring_for(RunId run, bool on) {
  return store_.set([&](Tuning& t) {
    const RunId now_current = current_run_.load();
    if (now_current != run && now_current != 0) return false;
    t.scoring = on;
    return true;
  });
}
void Detector::set_auto_rearm(bool on) {
  store_.set([&](Tuning& t) {
    t.auto_rearm = on;
    return true;
  });
}

// ---- runs ----------------------------------------------------------------------------------

std::future<RunId> Detector::submit(Command command) {
  std::future<RunId> done = command.done.get_future();
  {
    std::lock_guard lk(queue_mutex_);
    queue_.push_back(std::move(command));
  }
  queue_cv_.notify_one();
  return done;
}

RunId Detector::start(RunRequest request) {
  Command c{Command::Kind::Start};
  c.request = std::move(request);
  return submit(std::move(c)).get();
}

RunId Detector::start(const std::string& mode, HitCallback on_hit, bool scoring) {
  return start(RunRequest{mode, std::move(on_hit), scoring});
}

void Detector::stop() {
  auto done = submit(Command{Command::Kind::Stop});
  // The worker asking for its own run's end cannot wait for it: the controller waits for the
  // worker to return.
  if (tl_worker_of != this) done.wait();
}

bool Detector::stop_for(std::chrono::milliseconds max_wait) {
  return submit(Command{Command::Kind::Stop}).wait_for(max_wait) == std::future_status::ready;
}

void Detector::stop_run(RunId id) {
  if (id == 0) return;
  Command c{Command::Kind::StopRun};
  c.id = id;
  auto done = submit(std::move(c));
  if (tl_worker_of != this) done.wait();
}

void Detector::controller_loop() {
  for (;;) {
    Command cmd;
    {
      std::unique_lock lk(queue_mutex_);
      // Wakes now and then without a command to join workers that ended late.
      if (!queue_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return !queue_.empty(); })) {
        lk.unlock();
        reap_finished();
        continue;
      }
      cmd = std::move(queue_.front());
      queue_.pop_front();
    }
    RunId answer = 0;
    try {
      switch (cmd.kind) {
        case Command::Kind::Start:
          if (do_start(cmd.request)) answer = current_->id;
          break;
        case Command::Kind::Stop:
          do_stop();
          break;
        case Command::Kind::StopRun:
          if (current_ && current_->id == cmd.id) do_stop();
          break;
        case Command::Kind::Quit:
          do_stop();
          for (auto& run : lingering_) run->worker.stop();  // the last owner joins, however long
          lingering_.clear();
          cmd.done.set_value(0);
          return;
      }
    } catch (const std::exception& e) {
      std::cerr << "[detector] perintah kamera gagal: " << e.what() << std::endl;
    }
    cmd.done.set_value(answer);
    reap_finished();
  }
}

bool Detector::do_start(RunRequest& request) {
  const bool busy = current_ || running_;
  if (request.only_if_idle && busy) return false;
  if (request.only_replacing != 0 && !(current_ && current_->id == request.only_replacing)) return false;
  if (busy) do_stop();

  auto run = std::make_shared<Run>();
  run->id = next_run_id_++;
  {
    // The run is current before its settings are published, so a change meant for the run
    // before it (set_scoring_for) either lands before them or not at all.
    std::lock_guard lk(status_mutex_);
    current_run_ = run->id;
    status_ = STATUS_STARTING;
  }
  log_status(STATUS_STARTING);
  status_changed();
  const Target target = target_from(request.mode);
  store_.set([&](Tuning& t) {
    t.mode = target;
    t.scoring = request.scoring;
    t.auto_rearm = request.auto_rearm;
    t.editing = Editing::None;
    return true;
  });
  {
    std::lock_guard lk(records_mutex_);
    trial_shots_.clear();
    trial_paper_mm_.clear();
    // A caller that only wants values gets them from the same path.
    if (request.on_placed_hit)
      current_on_hit_ = request.on_placed_hit;
    else if (request.on_hit)
      current_on_hit_ = [value_only = request.on_hit](const Hit& hit) { value_only(hit.value); };
    else
      current_on_hit_ = nullptr;
    run->on_hit = current_on_hit_;
  }
  stats_.reset();
  popper_down_ = false;
  reload_calib();

  current_ = run;
  running_ = true;
  if (request.on_started) request.on_started(run->id);
  ++workers_alive_;
  run->worker.start([this, r = run.get()](common::StopSignal& stop) {
    tl_worker_of = this;
    try {
      run_worker(*r, stop);
    } catch (const std::exception& e) {
      std::cerr << "[detector] frame worker berhenti: " << e.what() << std::endl;
    }
    --workers_alive_;
  });
  return true;
}

void Detector::do_stop() {
  std::shared_ptr<Run> run = std::move(current_);
  current_.reset();
  {
    // From here on the old worker's status writes and results no longer count.
    std::lock_guard lk(status_mutex_);
    current_run_ = 0;
  }
  {
    std::lock_guard lk(records_mutex_);
    current_on_hit_ = nullptr;
  }
  if (run) retire(std::move(run));

  // No stray streamer survives a stop, whatever the source was. Runs are serialised, so this
  // never reaches a streamer of a later run.
  CommandRunner runner;
  std::string pattern;
  {
    std::lock_guard lk(records_mutex_);
    runner = run_command_;
    pattern = streamer_pattern(tablet_);
  }
  try {
    runner({"pkill", "-f", pattern});
  } catch (...) {
  }
  running_ = false;
  bool changed = false;
  {
    std::lock_guard lk(status_mutex_);
    changed = status_ != STATUS_IDLE;
    status_ = STATUS_IDLE;
  }
  if (changed) {
    log_status(STATUS_IDLE);
    status_changed();
  }
}

void Detector::retire(std::shared_ptr<Run> run) {
  run->worker.request_stop();
  if (run->worker.running_on_this_thread()) return;
  if (run->worker.wait_finished(STOP_WAIT)) {
    run->worker.stop();
  } else {
    // Still busy (a camera opening that takes its time): it ends at its next look at its own
    // signal and is joined then.
    lingering_.push_back(std::move(run));
  }
}

void Detector::reap_finished() {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    if ((*it)->worker.finished()) {
      (*it)->worker.stop();
      it = lingering_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- the frame worker ----------------------------------------------------------------------

void Detector::run_worker(Run& run, common::StopSignal& stop) {
  OpenContext ctx{stop, [this, &run](const std::string& text) { set_status_for(run, text); }, run.id};
  const SourceSpec spec = tuning()->source_spec;
  SourceOpener opener;
  {
    std::lock_guard lk(records_mutex_);
    opener = opener_;
  }
  Opened opened = opener(spec, ctx);
  if (opened.exposure) set_exposure(run, *opened.exposure);
  std::unique_ptr<FrameSource> source = std::move(opened.source);
  if (!source) {
    set_status_for(run, spec.webcam() ? STATUS_WEBCAM_FAILED : STATUS_TABLET_FAILED);
    return;
  }
  set_status_for(run, STATUS_RUNNING);

  FrameStage stage;
  cv::Mat frame;
  while (!stop.is_set()) {
    double now = 0.0;
    switch (source->read(frame, now)) {
      case ReadStatus::Frame:
        process_frame(run, stage, frame, now);
        break;
      case ReadStatus::NotYet:
        stop.wait(0.03);
        break;
      case ReadStatus::Lost:
        source.reset();  // let the camera go before opening it again
        source = reconnect(run, spec, opener, stop);
        if (!source) return;
        set_status_for(run, STATUS_RUNNING);
        break;
    }
  }
}

std::unique_ptr<FrameSource> Detector::reconnect(Run& run, const SourceSpec& spec, const SourceOpener& opener,
                                                 common::StopSignal& stop) {
  double pause = RECONNECT_FIRST;
  for (;;) {
    set_status_for(run, spec.webcam() ? STATUS_WEBCAM_LOST : STATUS_TABLET_LOST);
    if (stop.wait(pause)) return nullptr;
    pause = std::min(pause * 2, RECONNECT_MAX);
    // The lost-camera text stays up while the attempts go on.
    OpenContext quiet{stop, [](const std::string&) {}, run.id};
    Opened opened = opener(spec, quiet);
    if (opened.exposure) set_exposure(run, *opened.exposure);
    if (opened.source) return std::move(opened.source);
    if (stop.is_set()) return nullptr;
  }
}

void Detector::process_frame(Run& run, FrameStage& stage, cv::Mat& frame, double now) {
  const auto began = FrameStats::Clock::now();
  if (raw_wanted_.load() > 0 && is_current(run)) {
    cv::Mat copy = frame.clone();  // the stage draws onto `frame` below
    {
      std::lock_guard lk(raw_mutex_);
      raw_frame_ = std::move(copy);
      ++raw_seq_;
    }
    raw_cv_.notify_all();
  }
  const std::shared_ptr<const Tuning> t = tuning();
  // A trial reset (a route) clears the rings of the run's stage, which only this thread touches.
  if (const std::uint64_t resets = trial_resets_.load(); resets != run.resets_seen) {
    run.resets_seen = resets;
    stage.clear_shots();
  }
  FrameResult r = stage.process(frame, now, *t, zones_);

  // A worker that outlived its stop must not touch the records, shots or boards of a later run.
  if (!is_current(run)) return;
  for (const auto& shot : r.fired) {
    Hit hit{shot.value, std::nullopt, shot.plate, std::nullopt};
    if (shot.print) hit.mm = target::to_mm(*shot.print);
    if (shot.raw_print) hit.raw_mm = target::to_mm(*shot.raw_print);
    deliver(run.on_hit, hit);
  }
  stage.finish(frame, r, *t, zones_, boards_);
  popper_down_ = r.popper_down;

  // Encoded only when somebody asks for a picture (a viewer, a route): most frames nobody sees.
  feed_.offer(std::move(frame));
  const auto done = FrameStats::Clock::now();
  stats_.record(now, done, done - began);
}

void Detector::deliver(const PlacedHitCallback& on_hit, const Hit& hit) {
  if (!on_hit) {
    std::lock_guard lk(records_mutex_);
    trial_shots_.push_back(hit.value);
    if (hit.raw_mm)
      trial_paper_mm_.push_back(*hit.raw_mm);
    else if (hit.mm)
      trial_paper_mm_.push_back(*hit.mm);
    return;
  }
  // A failing session must not end the frame worker that delivered the shot.
  try {
    on_hit(hit);
  } catch (const std::exception& e) {
    std::cerr << "[detector] hit callback gagal: " << e.what() << std::endl;
  } catch (...) {
  }
}

PlacedHitCallback Detector::current_on_hit() const {
  std::lock_guard lk(records_mutex_);
  return current_on_hit_;
}

void Detector::_emit(std::int64_t nilai) {
  deliver(current_on_hit(), Hit{nilai, std::nullopt, std::nullopt, std::nullopt});
}
void Detector::_emit_hit(const Hit& hit) { deliver(current_on_hit(), hit); }

void Detector::set_status_for(const Run& run, const std::string& text) {
  {
    std::lock_guard lk(status_mutex_);
    if (current_run_.load() != run.id || status_ == text) return;
    status_ = text;
  }
  log_status(text);  // a failed camera must be findable in the log afterwards
  status_changed();
}

void Detector::set_status_observer(std::function<void()> observer) {
  std::lock_guard lk(status_mutex_);
  status_observer_ = std::move(observer);
}

void Detector::status_changed() {
  std::function<void()> observer;
  {
    std::lock_guard lk(status_mutex_);
    observer = status_observer_;
  }
  if (!observer) return;
  try {
    observer();
  } catch (const std::exception& e) {
    std::cerr << "[detector] status observer gagal: " << e.what() << std::endl;
  }
}

void Detector::set_exposure(const Run& run, const ExposureInfo& info) {
  if (!is_current(run)) return;
  std::lock_guard lk(records_mutex_);
  exposure_locked_ = info.locked;
  exposure_note_ = info.note;
}

void Detector::publish_jpeg(std::vector<unsigned char> jpeg) { feed_.publish(std::move(jpeg)); }

std::optional<cv::Mat> Detector::next_raw_frame(std::chrono::milliseconds max_wait) {
  std::unique_lock lk(raw_mutex_);
  ++raw_wanted_;
  const std::uint64_t seen = raw_seq_;
  const bool got = raw_cv_.wait_for(lk, max_wait, [&] { return raw_seq_ != seen; });
  --raw_wanted_;
  if (!got) return std::nullopt;
  // Shared pixels: the worker replaces raw_frame_ with a new copy and never writes into this one.
  return raw_frame_;
}

std::optional<std::shared_ptr<const std::vector<unsigned char>>> Detector::get_jpeg() const {
  auto part = feed_.latest();
  if (!part) return std::nullopt;
  return part->jpeg;
}

// ---- run records ---------------------------------------------------------------------------

void Detector::reset_trial() {
  {
    std::lock_guard lk(records_mutex_);
    trial_shots_.clear();
    trial_paper_mm_.clear();
  }
  ++trial_resets_;
  zones_.raise_all();
  popper_down_ = false;
  if (boards_) boards_->reset_all();
}

bool Detector::_fire_zone_at(double x, double y, double now) {
  auto fell = zones_.fire_at(x, y, now);
  if (!fell) return false;
  popper_down_ = true;
  deliver(current_on_hit(), Hit{1, std::nullopt, *fell, std::nullopt});
  if (boards_) boards_->hit(fell->device_id, fell->channel);
  return true;
}

void Detector::raise_zones(std::int64_t device_id, std::optional<std::int64_t> channel) {
  zones_.raise(device_id, channel);
  popper_down_ = zones_.any_down();
}

bool Detector::exposure_locked() const {
  std::lock_guard lk(records_mutex_);
  return exposure_locked_;
}
std::string Detector::exposure_note() const {
  std::lock_guard lk(records_mutex_);
  return exposure_note_;
}
std::vector<std::int64_t> Detector::trial_shots() const {
  std::lock_guard lk(records_mutex_);
  return trial_shots_;
}
std::vector<cv::Point2d> Detector::trial_paper_mm() const {
  std::lock_guard lk(records_mutex_);
  return trial_paper_mm_;
}
std::optional<Health> Detector::health() const {
  if (!running()) return std::nullopt;
  return stats_.summary();
}

std::string Detector::status() const {
  std::lock_guard lk(status_mutex_);
  return status_;
}

SourceOpener Detector::default_opener() const {
  return [this](const SourceSpec& spec, OpenContext& ctx) {
    return spec.webcam() ? open_webcam(spec, ctx) : open_tablet(tablet_config(), spec, ctx);
  };
}

TabletConfig Detector::tablet_config() const {
  std::lock_guard lk(records_mutex_);
  return tablet_;
}

void Detector::set_tablet_config(TabletConfig config) {
  std::lock_guard lk(records_mutex_);
  tablet_ = std::move(config);
}

void Detector::set_source_opener(SourceOpener opener) {
  std::lock_guard lk(records_mutex_);
  opener_ = opener ? std::move(opener) : default_opener();
}

void Detector::set_command_runner(CommandRunner runner) {
  std::lock_guard lk(records_mutex_);
  run_command_ = runner ? std::move(runner) : CommandRunner(run_quietly);
}

}  // namespace vision
