#include "shell/launcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "common/owned_thread.h"
#include "session/db.h"
#include "session/live.h"
#include "shell/app.h"

namespace shell {

namespace fs = std::filesystem;

LaunchOptions native_launch_options() {
  LaunchOptions o;
  o.launch = detect_launch(current_executable());
  o.os = current_os();
  o.env = current_env();
  o.browser = platform::native_browser_setup();
  return o;
}

bool already_running(const std::string& host, int port, double timeout_seconds) {
  httplib::Client client(host, port);
  auto usec = static_cast<time_t>(timeout_seconds * 1e6);
  client.set_connection_timeout(usec / 1000000, usec % 1000000);
  client.set_read_timeout(usec / 1000000, usec % 1000000);
  client.set_write_timeout(usec / 1000000, usec % 1000000);
  client.set_follow_location(true);
  auto res = client.Get("/api/version");
  return res && res->status >= 200 && res->status < 300;
}

bool suppress_window_once(const fs::path& dir) {
  fs::path marker = dir / ".suppress_window";
  std::error_code ec;
  if (!fs::exists(marker, ec)) return false;
  fs::remove(marker, ec);  // a marker that cannot be removed still suppresses this once
  return true;
}

void redirect_output_to_log(const fs::path& log_file) {
  std::error_code ec;
  if (fs::exists(log_file, ec) && fs::file_size(log_file, ec) > LOG_LIMIT && !ec) fs::remove(log_file, ec);
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

namespace {

// Where the marker and the browser profile live even when the data folder cannot be made.
fs::path data_dir_safe(const LaunchOptions& o) {
  fs::path dir = data_dir_for(o.launch.mode, o.os, o.env, o.launch.source_root);
  try {
    return ensure_dir(dir);
  } catch (const std::exception&) {
    return fs::path(o.env.home) / ".vorelin";
  }
}

void open_window(const LaunchOptions& o, const std::string& url) {
  platform::open_app_window(
      url, [&o] { return data_dir_safe(o) / "browser"; }, o.browser);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Closing the terminal that runs the program must stop the camera and its streamer too; so
  // must Ctrl-\, which would otherwise leave them running behind a core dump.
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// A start that fails must say why where the user can see it: on the console the program was
// started from (kept aside before standard error went to the log) and in app.log.
class FailureReport {
 public:
  void keep_console() { console_ = ::dup(STDERR_FILENO); }
  ~FailureReport() {
    if (console_ >= 0) ::close(console_);
  }
  int fail(const std::string& message) {
    const std::string line = "vorelin: " + message + "\n";
    std::cerr << line << std::flush;
    if (console_ >= 0) {
      ssize_t ignored = ::write(console_, line.data(), line.size());
      (void)ignored;
    }
    return 1;
  }

 private:
  int console_ = -1;
};

}  // namespace

int run(const LaunchOptions& o) {
  // SIGTERM/SIGINT/SIGHUP/SIGQUIT are taken by one thread with sigwait; every thread inherits this mask,
  // and children get their signals back when they are spawned.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string url = "http://" + o.host + ":" + std::to_string(o.port);
  if (already_running(o.host, o.port, 1.5)) {
    open_window(o, url);
    return 0;
  }

  FailureReport report;
  const fs::path data_dir = data_dir_for(o.launch.mode, o.os, o.env, o.launch.source_root);
  std::unique_ptr<App> app;
  try {
    ensure_dir(data_dir);
    if (::access(data_dir.c_str(), W_OK) != 0) throw std::runtime_error(std::strerror(errno));
  } catch (const std::exception& e) {
    return report.fail("folder data " + data_dir.string() +
                       " tidak bisa dibuat atau ditulis; periksa izin dan ruang disk di sana (" + e.what() + ")");
  }
  if (o.launch.mode == Mode::Packaged) {
    report.keep_console();
    redirect_output_to_log(data_dir / "app.log");
  }
  try {
    app = std::make_unique<App>(AppPaths::make(o.launch.resource_root, data_dir), o.host, o.port, o.launch);
  } catch (const std::exception& e) {
    return report.fail("tidak bisa menyiapkan aplikasi: " + std::string(e.what()));
  }

  try {
    session::init_db(app->paths().db_path);
  } catch (const std::exception& e) {
    return report.fail("database tidak bisa dipakai (" + app->paths().db_path.string() + "): " + e.what());
  }

  // Declared after the application, so it is stopped before the application goes away.
  common::OwnedThread release_checks(
      [&releases = app->releases()](common::StopSignal& stop) { releases.check_loop(stop); });

  vision::Detector& detector = app->detector();
  session::Live& live = app->live();
  common::OwnedThread stop_handler([signals, &detector, &live](common::StopSignal& stop) {
    const timespec tick{0, 250'000'000};
    while (!stop.is_set()) {
      if (sigtimedwait(&signals, nullptr, &tick) < 0) continue;
      // The detector stops first (it ends the tablet streamer); a stop that hangs must not keep
      // the process from ending.
      try {
        detector.stop_for(std::chrono::seconds(4));
      } catch (...) {
      }
      // Then the session under way is kept: stored, or in the pending file when the database
      // refuses it (that takes at most the store's short wait for a locked database).
      try {
        if (live.store_before_exit() != session::FinishResult::NoSession)
          std::cout << "sesi yang berjalan disimpan sebelum aplikasi berhenti" << std::endl;
      } catch (const std::exception& e) {
        std::cerr << "sesi yang berjalan tidak bisa disimpan: " << e.what() << std::endl;
      }
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });

  common::OwnedThread window;
  if (suppress_window_once(data_dir_safe(o))) {
    // Left by the update helper: the window of the previous version reloads by itself.
    std::cout << "jendela aplikasi tidak dibuka kali ini (.suppress_window)" << std::endl;
  } else {
    window.start([o, url](common::StopSignal& stop) {
      for (int attempt = 0; attempt < 40; ++attempt) {
        if (already_running(o.host, o.port, 1.0)) break;
        if (stop.wait(0.25)) return;
      }
      open_window(o, url);
      std::cout << "jendela aplikasi dibuka: " << url << std::endl;
    });
  }

  std::string error;
  if (!app->server().bind(error)) {
    report.fail(error);
    std::fflush(nullptr);
    std::_Exit(1);  // the readiness poll ends with the process; no window opens
  }
  std::cout << "vorelin " << APP_VERSION << " melayani " << url << std::endl;
  app->server().listen();
  return 0;
}

}  // namespace shell
