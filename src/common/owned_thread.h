// Threads with one owner. `OwnedThread` starts a body that receives its own stop signal; the
// owner (or the owner's destructor) sets the signal and joins, so no thread of ours is ever
// dropped running. Bodies wait on the signal instead of sleeping, and end promptly when it is set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace common {

// A one-way flag that sleepers can wait on.
class StopSignal {
 public:
  void set();
  bool is_set() const { return flag_.load(); }
  // Waits up to `seconds`; true when the signal is set (at once or during the wait).
  bool wait(double seconds);

 private:
  std::atomic<bool> flag_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

class OwnedThread {
 public:
  using Body = std::function<void(StopSignal&)>;

  OwnedThread() = default;
  explicit OwnedThread(Body body) { start(std::move(body)); }
  ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Starts the body on a new thread; a thread started before is stopped and joined first.
  void start(Body body);
  // Sets the stop signal without waiting.
  void request_stop();
  // Sets the stop signal and joins. Called from the thread itself it only sets the signal: the
  // body ends on its own and the owner's next stop (or destructor) joins it.
  void stop();
  // True once the body has returned (or before any start).
  bool finished() const { return !state_ || state_->done.load(); }
  // Waits up to `seconds` for the body to return; true when it has.
  bool wait_finished(double seconds);
  bool running_on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  struct State {
    StopSignal stop;
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace common
