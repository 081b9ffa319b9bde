#include "vision/tablet_streamer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace vision::tablet {

namespace {

platform::SpawnOptions quiet_group() {
  platform::SpawnOptions o;
  o.discard_output = true;
  o.new_group = true;  // a time-out or a stop ends whatever the command started too
  return o;
}

}  // namespace

bool stopping(const common::StopSignal& run, const common::StopSignal* own) {
  return run.is_set() || (own && own->is_set());
}

bool wait_for_stop(common::StopSignal& run, common::StopSignal* own, double seconds) {
  // Waits on one signal in short slices and looks at the other between them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (stopping(run, own)) return true;
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const double slice = std::min(left, 0.05);
    if (own ? own->wait(slice) : run.wait(slice)) return true;
  }
}

void adb(const TabletConfig& config, const std::vector<std::string>& args, const platform::Cancelled& cancelled) {
  std::vector<std::string> argv{config.adb, "-s", config.device};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::run(argv, ADB_LIMIT, quiet_group(), cancelled);
}

bool wake(const TabletConfig& config, common::StopSignal& run) {
  const platform::Cancelled cancelled = [&run] { return run.is_set(); };
  platform::run({config.adb, "connect", config.device}, CONNECT_LIMIT, quiet_group(), cancelled);
  if (run.is_set()) return false;
  adb(config, {"shell", "svc", "power", "stayon", "true"}, cancelled);
  adb(config, {"shell", "settings", "put", "system", "screen_off_timeout", "1800000"}, cancelled);
  adb(config, {"shell", "input", "keyevent", "KEYCODE_WAKEUP"}, cancelled);
  if (run.wait(WAKE_KEY_GAP)) return false;
  adb(config, {"shell", "input", "keyevent", "KEYCODE_WAKEUP"}, cancelled);
  adb(config, {"shell", "input", "keyevent", "82"}, cancelled);  // the menu key: unlocks a plain lock screen
  return !run.is_set();
}

std::vector<std::string> scrcpy_arguments(const TabletConfig& config, int camera_id) {
  return {"scrcpy",
          "-s",
          config.device,
          "--video-source=camera",
          "--camera-id=" + std::to_string(camera_id),
          "--no-audio",
          "--no-window",
          "--max-size=800",
          "--camera-fps=30",
          "--video-bit-rate=4M",
          "--record-format=mkv",
          "--record=" + config.fifo};
}

std::string adb_folder(const TabletConfig& config) {
  const auto slash = config.adb.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : config.adb.substr(0, slash);
}

Streamer::Start Streamer::start(int camera_id, common::StopSignal& run) {
  if (!wake(config_, run)) return Start::Stopped;
  // The tablet's own camera app holds the camera; scrcpy cannot have it while it runs.
  adb(config_, {"shell", "am", "force-stop", "com.mediatek.camera"}, [&run] { return run.is_set(); });
  end();
  if (run.wait(SETTLE_AFTER_KILL)) return Start::Stopped;
  if (!prepare_pipe()) return Start::Failed;

  platform::SpawnOptions opts = quiet_group();
  // scrcpy runs adb itself: it must find the same one, so adb's folder leads its PATH.
  const std::string folder = adb_folder(config_);
  if (!folder.empty()) opts.env = platform::environment_with_path_front(folder);
  auto pid = platform::spawn(scrcpy_arguments(config_, camera_id), opts);
  if (!pid) {
    std::cerr << "[tablet] scrcpy tidak bisa dijalankan" << std::endl;
    return Start::Failed;
  }
  std::optional<pid_t> old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(pid_, pid);
  }
  if (old) platform::terminate(*old, true, TERM_GRACE);
  return Start::Launched;
}

Streamer::~Streamer() {
  if (pid_) platform::terminate(*pid_, true, TERM_GRACE);
}

void Streamer::end() {
  std::optional<pid_t> pid;
  {
    std::lock_guard lk(m_);
    pid = std::exchange(pid_, std::nullopt);
  }
  if (pid) platform::terminate(*pid, true, TERM_GRACE);
  // Also ends a streamer left behind by an earlier run of the application, whose handle is lost.
  platform::run({"pkill", "-f", streamer_pattern(config_)}, PKILL_LIMIT, {.discard_output = true});
}

bool Streamer::prepare_pipe() const {
  ::unlink(config_.fifo.c_str());
  if (::mkfifo(config_.fifo.c_str(), 0666) != 0) {
    std::cerr << "[tablet] pipa " << config_.fifo << " tidak bisa dibuat: " << std::strerror(errno) << std::endl;
    return false;
  }
  return true;
}

bool release_pipe(const std::string& pipe) {
  // Non-blocking: with no reader there, a blocking open for writing would wait forever.
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Keepalive::Keepalive(TabletConfig config, common::StopSignal& run) {
  thread_.start([config = std::move(config), &run](common::StopSignal& own) {
    const platform::Cancelled cancelled = [&] { return stopping(run, &own); };
    while (!wait_for_stop(run, &own, KEEPALIVE_PERIOD))
      adb(config, {"shell", "input", "keyevent", "KEYCODE_WAKEUP"}, cancelled);
  });
}

}  // namespace vision::tablet
