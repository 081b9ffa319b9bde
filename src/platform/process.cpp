#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/owned_thread.h"

extern char** environ;

namespace platform {

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program) ? std::optional(program) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return std::nullopt;
  auto exe = find_program(argv[0]);
  if (!exe) return std::nullopt;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (opts.new_session) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const SpawnOptions& opts) {
  auto pid = spawn(argv, opts);
  if (!pid) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Collects the exit of children nobody waits for, so none is left a zombie. One thread owned by
// this object does it for all of them, and ends when there is nothing left to collect.
class Reaper {
 public:
  void add(pid_t pid) {
    bool start = false;
    {
      std::lock_guard lk(m_);
      pids_.push_back(pid);
      start = !running_;
      running_ = true;
    }
    if (start) thread_.start([this](common::StopSignal& stop) { loop(stop); });
  }

 private:
  void loop(common::StopSignal& stop) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        std::erase_if(pids_, [](pid_t p) {
          int status = 0;
          return ::waitpid(p, &status, WNOHANG) != 0;  // ended, or not ours to wait for any more
        });
        if (pids_.empty() || stop.is_set()) {
          running_ = false;
          return;
        }
      }
      stop.wait(0.2);
    }
  }

  std::mutex m_;  // guards pids_ and running_
  std::vector<pid_t> pids_;
  bool running_ = false;
  common::OwnedThread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

bool spawn_and_forget(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = spawn(argv, opts);
  if (!pid) return false;
  reaper().add(*pid);
  return true;
}

}  // namespace platform
