// Starting external programs (pkill, xdg-open, open, adb, scrcpy, the update helper) from an
// argument list, never through a shell. Children get default signal dispositions and an empty
// signal mask: the HTTP library ignores SIGPIPE process-wide and that must not leak into them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct SpawnOptions {
  bool discard_output = false;  // stdout/stderr to /dev/null
  bool new_session = false;     // setsid: survives our process group (detached helpers)
  // A process group of its own: a time-out, a cancel or terminate() then ends what the child
  // started as well, not only the child.
  bool new_group = false;
  // The child's whole environment ("NAME=value"); none: ours. The program is then looked up on
  // this environment's PATH.
  std::optional<std::vector<std::string>> env;
};

// The child's pid, or none when the program could not be started (not found, not executable).
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Asked every few milliseconds while a child runs; true ends the wait early and kills the child.
using Cancelled = std::function<bool()>;

// Runs to completion; the exit status, or none when it could not start, exceeded `timeout` or
// was cancelled (then it is killed).
std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const SpawnOptions& opts = {}, const Cancelled& cancelled = {});

struct Captured {
  std::optional<int> status;  // none: could not start, timed out or cancelled
  std::string out, err;       // what it wrote, each cut at the capture limit
};

// As run(), with standard output and standard error captured separately (`discard_output` is
// ignored). Output beyond `limit` bytes per stream is read and dropped so the child never blocks.
Captured run_capturing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const SpawnOptions& opts = {}, const Cancelled& cancelled = {},
                       std::size_t limit = std::size_t{1} << 20);

// The most `run_with_input` hands a child: it is put in the pipe before the child starts, and a
// pipe always holds this much without a reader.
inline constexpr std::size_t kMaxInput = 4096;

// As run_capturing, with `input` on the child's standard input followed by its end: for secrets
// (a pairing code) that must not be in the argument list, which other users can read. Input
// longer than kMaxInput starts nothing (status none).
Captured run_with_input(const std::vector<std::string>& argv, const std::string& input,
                        std::chrono::milliseconds timeout, const SpawnOptions& opts = {},
                        const Cancelled& cancelled = {});

// Starts a program nobody waits for (a browser window); one reaper thread collects the exits of
// all such children, so no zombie is left. False when it could not be started.
bool spawn_and_forget(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Asks a child of ours to end (SIGTERM; to its whole group when `group`) without waiting. The
// reaper collects its exit, and kills it (SIGKILL) if it is still there after `grace`; with
// `group`, whatever the group still holds once the child has ended is killed then.
void terminate(pid_t pid, bool group, std::chrono::milliseconds grace);

// Full path of `program` on PATH (or the path itself when it contains a slash), if executable.
std::optional<std::string> find_program(const std::string& program);
// The same on a given search path (directories separated by ':'; an empty one is the current
// directory).
std::optional<std::string> find_program(const std::string& program, const std::string& search_path);

// This process's environment with `dir` put in front of PATH (an unset PATH counts as empty).
std::vector<std::string> environment_with_path_front(const std::string& dir);

}  // namespace platform
