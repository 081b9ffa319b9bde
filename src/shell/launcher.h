// The program's start-up: one instance per user, the web application, the log file (packaged
// mode), the database, the stop handler, the app window once the server answers, then serving.
#pragma once

#include <filesystem>
#include <string>

#include "platform/browser.h"
#include "shell/data_dir.h"

namespace shell {

struct LaunchOptions {
  std::string host = "127.0.0.1";
  int port = 5057;
  Launch launch;
  Os os = Os::Other;
  Env env;
  platform::BrowserSetup browser;
};

// The options of this process as started by the user.
LaunchOptions native_launch_options();

// Runs the program; answers the exit status.
int run(const LaunchOptions& options);

// Single-instance probe: does something answer GET /api/version successfully at `base_url`?
bool already_running(const std::string& host, int port, double timeout_seconds);

// Consumes `.suppress_window` in `dir`: true (and the file removed) when it was there.
bool suppress_window_once(const std::filesystem::path& dir);

// Packaged mode's log: a file larger than 5 MiB is started afresh, then stdout and stderr are
// appended to it, line-buffered. Failures leave output where it was.
inline constexpr std::uintmax_t LOG_LIMIT = 5 * 1024 * 1024;
void redirect_output_to_log(const std::filesystem::path& log_file);

}  // namespace shell
