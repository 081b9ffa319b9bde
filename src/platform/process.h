// Starting external programs (pkill, xdg-open, open, adb, scrcpy, the update helper) from an
// argument list, never through a shell. Children get default signal dispositions and an empty
// signal mask: the HTTP library ignores SIGPIPE process-wide and that must not leak into them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct SpawnOptions {
  bool discard_output = false;  // stdout/stderr to /dev/null
  bool new_session = false;     // setsid: survives our process group (detached helpers)
};

// The child's pid, or none when the program could not be started (not found, not executable).
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Runs to completion; the exit status, or none when it could not start or exceeded `timeout`
// (then it is killed).
std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const SpawnOptions& opts = {});

// Starts a program nobody waits for (a browser window); one reaper thread collects the exits of
// all such children, so no zombie is left. False when it could not be started.
bool spawn_and_forget(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Full path of `program` on PATH (or the path itself when it contains a slash), if executable.
std::optional<std::string> find_program(const std::string& program);

}  // namespace platform
