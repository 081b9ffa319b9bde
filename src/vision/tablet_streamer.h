// The tablet's side of the camera stream: the adb commands sent to the tablet, the scrcpy process
// that records the camera into the capture pipe, and the keepalive that stops the tablet from
// sleeping. Used by the tablet acquisition on the frame worker and by the tablet source.
//
// adb failures of every kind are ignored: a tablet that is off or out of reach shows up only as
// acquisition attempts that fail. Every wait here ends as soon as the run's stop signal is set.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/owned_thread.h"
#include "platform/process.h"
#include "vision/tablet.h"

namespace vision::tablet {

inline constexpr std::chrono::seconds ADB_LIMIT{8};  // every adb command sent to the tablet
// `adb connect` gets one too: an adb that never answers would otherwise hold the attempt forever.
inline constexpr std::chrono::seconds CONNECT_LIMIT{8};
inline constexpr double WAKE_KEY_GAP = 0.4;       // seconds between the two wake keys
inline constexpr double SETTLE_AFTER_KILL = 2.0;  // old streamers gone before the pipe is re-made
inline constexpr std::chrono::seconds PKILL_LIMIT{5};
inline constexpr std::chrono::seconds TERM_GRACE{2};  // a streamer still there this long after SIGTERM is killed
inline constexpr double KEEPALIVE_PERIOD = 20.0;

// True once the run has been stopped or whoever waits has given up.
bool stopping(const common::StopSignal& run, const common::StopSignal* own = nullptr);
// Waits up to `seconds` until either signal is set; true when one is.
bool wait_for_stop(common::StopSignal& run, common::StopSignal* own, double seconds);

// `adb -s DEVICE args...`: output discarded, ADB_LIMIT, failures ignored; cut short when
// `cancelled` says so.
void adb(const TabletConfig& config, const std::vector<std::string>& args, const platform::Cancelled& cancelled);

// Connects to the tablet, keeps it awake and wakes it. False when the run stopped meanwhile.
bool wake(const TabletConfig& config, common::StopSignal& run);

// The scrcpy arguments for camera `camera_id` recording into the configured pipe.
std::vector<std::string> scrcpy_arguments(const TabletConfig& config, int camera_id);

// Opens the pipe for writing and closes it at once, without blocking: a reader stuck in its open
// returns (and then sees the end of the stream). False when no reader was there.
bool release_pipe(const std::string& pipe);

// The folder of the adb program, or "" when it is a plain name.
std::string adb_folder(const TabletConfig& config);

// The scrcpy process of one acquisition. Its handle is taken under the lock and signalled outside
// it: the frame worker starts and ends streamers while the source's guard may end one at any
// moment.
class Streamer {
 public:
  explicit Streamer(TabletConfig config) : config_(std::move(config)) {}
  ~Streamer();  // a streamer still running is asked to end
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  enum class Start { Launched, Failed, Stopped };
  // Wakes the tablet, frees its camera, ends old streamers, re-creates the pipe and launches
  // scrcpy on the adb folder's extended PATH.
  Start start(int camera_id, common::StopSignal& run);
  // Asks our scrcpy to end (without waiting) and ends every process that records into the pipe.
  void end();
  const TabletConfig& config() const { return config_; }

 private:
  bool prepare_pipe() const;

  const TabletConfig config_;
  std::mutex m_;  // guards pid_ only
  std::optional<pid_t> pid_;
};

// Wakes the tablet every KEEPALIVE_PERIOD until the run stops or the keepalive is destroyed.
class Keepalive {
 public:
  Keepalive(TabletConfig config, common::StopSignal& run);
  ~Keepalive() { thread_.stop(); }

 private:
  common::OwnedThread thread_;
};

}  // namespace vision::tablet
