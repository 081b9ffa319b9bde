/*
 * Opens the capture pipe on a helper thread, then serves frames from it while a second thread
 * watches for silence. CaptureOpener and its thread share a mutex-guarded state: wait() reports
 * the end of the opening, take() moves the decoder out, abandon() disowns it. TabletSource then
 * reads that decoder and stores each frame's time in an atomic, which guard() compares with
 * LOST_AFTER.
 */
#include "vision/tablet_source.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "vision/webcam.h"

namespace vision::tablet {

namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CaptureOpener::CaptureOpener(std::string pipe) : pipe_(std::move(pipe)), shared_(std::make_shared<Shared>()) {
  thread_.start([shared = shared_, pipe = pipe_](common::StopSignal&) {
    StreamDecoder cap;
    bool given_up = false;
    {
      std::lock_guard lk(shared->m);
      given_up = shared->abandoned;
    }
    if (!given_up && !cap.open(pipe)) std::cerr << "[tablet] " << cap.error() << std::endl;
    bool keep = false;
    {
      // One lock covers the decision and the hand-over, so an abandon() comes either before, and
      // the capture is released below, or after, and it stays in `shared` for take().
      std::lock_guard lk(shared->m);
      keep = !shared->abandoned && cap.is_open();
      if (keep) shared->cap = std::move(cap);
      shared->done = true;
    }
    shared->cv.notify_all();
    if (!keep) cap.release();
  });
}

CaptureOpener::~CaptureOpener() {
  abandon();
  // Repeated because a release fails while the thread has not yet reached its open; one early try
  // could leave it blocked.
  while (!finished()) {
    release_pipe(pipe_);
    thread_.wait_finished(0.02);
  }
  thread_.stop();
  if (auto cap = take()) cap->release();
}

bool CaptureOpener::wait(double seconds, common::StopSignal& run) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::unique_lock lk(shared_->m);
  while (!shared_->done) {
    // The run's stop is a different signal: look at it between short waits.
    if (run.is_set()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Capped at 50 ms so a stop is noticed: a 0.12 s wait sleeps about 50, 50 and 20 ms.
    shared_->cv.wait_for(lk, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  return true;
}

bool CaptureOpener::finished() const {
  std::lock_guard lk(shared_->m);
  return shared_->done;
}

std::optional<StreamDecoder> CaptureOpener::take() {
  std::lock_guard lk(shared_->m);
  // Moving out alone would leave the optional engaged, and a second take() would return an emptied
  // decoder.
  return std::exchange(shared_->cap, std::nullopt);
}

void CaptureOpener::abandon() {
  std::lock_guard lk(shared_->m);
  shared_->abandoned = true;
}

TabletSource::TabletSource(std::shared_ptr<Streamer> streamer, std::unique_ptr<Keepalive> keepalive,
                           StreamDecoder cap, common::StopSignal& run,
                           std::vector<std::unique_ptr<CaptureOpener>> stuck_openers)
    : streamer_(std::move(streamer)),
      keepalive_(std::move(keepalive)),
      cap_(std::move(cap)),
      run_(run),
      stuck_openers_(std::move(stuck_openers)),
      last_frame_at_(steady_seconds()) {
  guard_.start([this](common::StopSignal& own) { guard(own); });
}

TabletSource::~TabletSource() {
  // The guard uses streamer_, so it stops first; the streamer ends before the stuck openers, whose
  // destructors need a pipe without a writer.
  guard_.stop();
  keepalive_.reset();
  streamer_->end();
  cap_.release();
  stuck_openers_.clear();
}

ReadStatus TabletSource::read(cv::Mat& frame, double& t) {
  std::optional<double> stream_time;
  const bool ok = cap_.read(frame, stream_time) && !frame.empty();
  const double now = steady_seconds();
  if (ok) {
    last_frame_at_ = now;
    // Steady, and as far apart as filmed: the firing gap and the re-arm delay are measured
    // between these stamps.
    t = clock_.stamp(now, stream_time);
    return ReadStatus::Frame;
  }
  // With the last frame at 10.0, a failed read at 12.9 is NotYet and at 13.1 Lost.
  return now - last_frame_at_.load() > LOST_AFTER ? ReadStatus::Lost : ReadStatus::NotYet;
}

void TabletSource::guard(common::StopSignal& own) {
  for (;;) {
    if (wait_for_stop(run_, &own, 0.05)) {
      // The worker may be blocked reading the pipe: without a writer the read returns.
      if (run_.is_set()) streamer_->end();
      return;
    }
    if (steady_seconds() - last_frame_at_.load() > LOST_AFTER) {
      streamer_->end();
      return;
    }
  }
}

}  // namespace vision::tablet
