// The popper board client: the device table from devices.json, and every command and query the
// application sends to the boards.
//
// Knock-downs and raises come from the frame worker and from request threads and must never
// wait for a board, so `hit`, `reset` and `reset_all` only put a command on an unbounded queue;
// one sender thread, owned by the client, posts them one by one with a bounded deadline each.
// `status` and `test` are synchronous for request threads, bounded the same way.
//
// `lock_` guards the device table, the debounce times, the firmware kinds and the printed
// warnings; it is held only for those map operations, never during a request or while printing.
// Console lines begin "[esp32] ".
#pragma once

#include <atomic>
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

class Esp32Client final : public vision::BoardLink {
 public:
  using Clock = std::function<double()>;                // seconds; monotonic by default
  using Log = std::function<void(const std::string&)>;  // one console line; stdout by default

  struct Options {
    Clock clock;
    Log log;
  };

  // Starts the sender and loads the device list.
  explicit Esp32Client(std::filesystem::path config_path, Options options = {});
  // Drops what is still queued, ends a request in flight and joins the sender: at most about
  // one request deadline.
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

  // True once the queue is empty and nothing is being sent, within `seconds`.
  bool wait_idle(double seconds) const;

 private:
  enum class Action { Hit, Reset };
  struct Command {
    Action action;
    std::int64_t device_id;
    std::optional<std::int64_t> channel;
  };

  void enqueue(Command c);
  void run_sender(common::StopSignal& stop);
  void send(const Command& c);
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

  mutable std::mutex queue_mutex_;  // guards the queue, the in-flight count and `closing_`
  mutable std::condition_variable queue_cv_;
  std::deque<Command> queue_;
  int in_flight_ = 0;
  bool closing_ = false;
  std::atomic<bool> abort_{false};  // ends a request in flight at shutdown

  common::OwnedThread sender_;  // last: started after every field above exists, stopped first
};

}  // namespace boards
