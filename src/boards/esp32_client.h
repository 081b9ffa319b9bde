// The popper board client: the device table from devices.json, and every command and query the
// application sends to the boards.
//
// Knock-downs and raises come from the frame worker and from request threads and must never
// wait for a board, so `hit`, `reset` and `reset_all` only put a command on the board's own
// queue. Every board has its own lane (queue plus sender thread, started on its first command),
// so a board that hangs delays nobody else. A queue holds only the latest wish per channel (a
// later command for the same channel replaces the waiting one; a whole-board raise replaces them
// all) and at most MAX_QUEUED commands. A board whose request timed out is paused, the pause
// doubling from BACKOFF_FIRST up to BACKOFF_MAX while it keeps timing out; its queue keeps
// collapsing meanwhile, so it gets the final state when it is back.
// `status` and `test` are synchronous for request threads, bounded the same way.
//
// `lock_` guards the device table, the debounce times, the firmware kinds and the printed
// warnings; `queue_mutex_` the lanes. Neither is held during a request, while printing or while a
// thread is started or joined.
// Console lines begin "[esp32] ".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/devices.h"
#include "common/owned_thread.h"
#include "vision/detector.h"

namespace boards {

inline constexpr double HIT_DEBOUNCE = 1.0;                 // s, per device and channel
inline constexpr double HTTP_TIMEOUT = 1.5;                 // s, queued commands
inline constexpr double STATUS_TIMEOUT = 1.0;               // s, status query
inline constexpr double TEST_TIMEOUT = HTTP_TIMEOUT + 1.5;  // s, channel probe
inline constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024;   // a status of many channels is a few KB
inline constexpr std::size_t MAX_QUEUED = 16;               // commands waiting per board
inline constexpr double BACKOFF_FIRST = 2.0;                // s, pause after a first time-out
inline constexpr double BACKOFF_MAX = 30.0;                 // s, longest pause

class Esp32Client final : public vision::BoardLink {
 public:
  using Clock = std::function<double()>;                // seconds; monotonic by default
  using Log = std::function<void(const std::string&)>;  // one console line; stdout by default

  struct Options {
    Clock clock;
    Log log;
    // Pause after a time-out and its cap, in seconds (tests shorten them); 0 takes the defaults.
    double backoff_first;
    double backoff_max;
  };

  // Starts the sender and loads the device list.
  explicit Esp32Client(std::filesystem::path config_path, Options options = {});
  // Drops what is still queued, ends the requests in flight and joins every sender: at most
  // about one request deadline.
  ~Esp32Client() override;
  Esp32Client(const Esp32Client&) = delete;
  Esp32Client& operator=(const Esp32Client&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }

  // Re-reads devices.json; printed warnings are re-armed. Debounce times and firmware kinds stay.
  void load_config() override;
  // Ids whose `enabled` is on or missing, in file order.
  std::vector<std::int64_t> enabled_ids() const;

  // Queued knock-down, debounced per (device, channel); a board known to run version 1 firmware
  // only has channel 1, so other channels are dropped with one warning.
  void hit(std::int64_t device_id, std::int64_t channel) override;
  // Queued raise of one channel (BoardLink's form, used by the zones' re-arm).
  void reset(std::int64_t device_id, std::int64_t channel) override;
  // Queued raise of one channel, or of the whole board without a channel.
  void reset(std::int64_t device_id, std::optional<std::int64_t> channel);
  // A whole-board raise for every enabled board.
  void reset_all() override;

  // The board's status in the multi-channel shape (a version 1 board's reply is filled in), or
  // none when the board is unknown, disabled, unreachable or answers something other than an
  // object. Records the board's firmware kind.
  std::optional<nlohmann::ordered_json> status(std::int64_t device_id);
  // The board's parsed reply to POST /test?ch=N, or none as for `status` (any valid JSON counts).
  std::optional<nlohmann::ordered_json> test(std::int64_t device_id, std::int64_t channel);

  // True once every queue is empty and nothing is being sent, within `seconds`.
  bool wait_idle(double seconds) const;
  // Commands waiting for `device_id` (not the one being sent).
  std::size_t queued(std::int64_t device_id) const;
  // True while `device_id` is paused after a time-out.
  bool paused(std::int64_t device_id) const;

 private:
  enum class Action { Hit, Reset };
  struct Command {
    Action action;
    std::int64_t device_id;
    std::optional<std::int64_t> channel;
  };

  using SteadyTime = std::chrono::steady_clock::time_point;
  // One board's queue and sender; the fields are guarded by `queue_mutex_`.
  struct Lane {
    std::deque<Command> queue;
    SteadyTime paused_until{};
    double backoff = 0;    // s, the last pause; 0 after a success
    bool retired = false;  // lost the race to be the board's lane: ends at once
    common::OwnedThread sender;
  };

  void enqueue(Command c);
  std::shared_ptr<Lane> lane_for(std::int64_t device_id);
  void run_lane(Lane& lane, std::int64_t device_id, common::StopSignal& stop);
  // False only when the request timed out.
  bool send(const Command& c);
  // The stored address of an enabled, known board.
  std::optional<nlohmann::json> resolve(std::int64_t device_id) const;
  // Adds (kind, id) to the printed set; true when it was not there yet.
  bool first_warning(const std::string& kind, std::int64_t device_id);
  void forget_warning(const std::string& kind, std::int64_t device_id);
  void log(const std::string& line) const;

  const std::filesystem::path config_path_;
  const Clock clock_;
  const Log log_;

  mutable std::mutex lock_;  // guards the four fields below
  std::shared_ptr<const DeviceTable> devices_;
  std::map<std::pair<std::int64_t, std::int64_t>, double> last_hit_;
  std::map<std::int64_t, bool> legacy_;
  std::set<std::pair<std::string, std::int64_t>> warned_;

  const double backoff_first_;
  const double backoff_max_;

  mutable std::mutex queue_mutex_;  // guards the lanes, the in-flight count and `closing_`
  mutable std::condition_variable queue_cv_;
  std::map<std::int64_t, std::shared_ptr<Lane>> lanes_;
  int in_flight_ = 0;
  bool closing_ = false;
  std::atomic<bool> abort_{false};  // ends the requests in flight at shutdown
};

}  // namespace boards
