#include "common/owned_thread.h"

#include <chrono>

namespace common {

void StopSignal::set() {
  {
    std::lock_guard lk(m_);
    flag_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::wait(double seconds) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return flag_.load(); });
  return flag_.load();
}

void OwnedThread::start(Body body) {
  stop();
  // Only when restarted from its own body: that body is already on its way out.
  if (thread_.joinable()) thread_.detach();
  auto state = std::make_shared<State>();
  state_ = state;
  thread_ = std::thread([state, body = std::move(body)] {
    body(state->stop);
    {
      std::lock_guard lk(state->m);
      state->done = true;
    }
    state->cv.notify_all();
  });
}

OwnedThread::~OwnedThread() {
  stop();
  if (thread_.joinable()) thread_.detach();  // destroyed by its own body: it ends by itself
}

bool OwnedThread::wait_finished(double seconds) {
  if (!state_) return true;
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return state_->done.load(); });
}

void OwnedThread::request_stop() {
  if (state_) state_->stop.set();
}

void OwnedThread::stop() {
  request_stop();
  if (thread_.joinable() && !running_on_this_thread()) thread_.join();
}

}  // namespace common
