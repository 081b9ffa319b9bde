#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/owned_thread.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool executable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> path_of(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  return std::nullopt;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// `out_fd`/`err_fd` >= 0 become the child's stdout/stderr, `in_fd` >= 0 its stdin.
std::optional<pid_t> spawn_with(const std::vector<std::string>& argv, const SpawnOptions& opts, int out_fd, int err_fd,
                                int in_fd = -1) {
  if (argv.empty()) return std::nullopt;
  std::optional<std::string> exe;
  if (opts.env) {
    // A child with an environment of its own finds its program where it would find it itself.
    exe = find_program(argv[0], path_of(*opts.env).value_or(""));
  } else {
    exe = find_program(argv[0]);
  }
  if (!exe) return std::nullopt;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& kv : *opts.env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else if (opts.discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else if (opts.new_session)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &actions, &attr, args.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void kill_child(pid_t pid, bool group, int sig) { ::kill(group ? -pid : pid, sig); }

// Kills a child that overstayed and collects it.
void kill_and_reap(pid_t pid, const SpawnOptions& opts) {
  kill_child(pid, opts.new_group && !opts.new_session, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::optional<std::string> find_program(const std::string& program, const std::string& search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return executable(program) ? std::optional(program) : std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  return find_program(program, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::string> environment_with_path_front(const std::string& dir) {
  std::vector<std::string> env;
  std::string path;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0)
      path = kv.substr(5);
    else
      env.push_back(std::move(kv));
  }
  env.push_back("PATH=" + dir + ":" + path);
  return env;
}

std::optional<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  return spawn_with(argv, opts, -1, -1);
}

std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const SpawnOptions& opts, const Cancelled& cancelled) {
  auto pid = spawn(argv, opts);
  if (!pid) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) return exit_code(status);
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline || (cancelled && cancelled())) {
      kill_and_reap(*pid, opts);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// run_capturing with `in_fd` (>= 0) as the child's standard input.
Captured capture_from(const std::vector<std::string>& argv, int in_fd, std::chrono::milliseconds timeout,
                      const SpawnOptions& opts, const Cancelled& cancelled, std::size_t limit) {
  Captured result;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    close_fd(out[0]);
    close_fd(out[1]);
    return result;
  }
  auto pid = spawn_with(argv, opts, out[1], err[1], in_fd);
  close_fd(out[1]);
  close_fd(err[1]);
  if (!pid) {
    close_fd(out[0]);
    close_fd(err[0]);
    return result;
  }

  struct Stream {
    int fd;
    std::string* text;
  };
  Stream streams[2] = {{out[0], &result.out}, {err[0], &result.err}};
  for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + timeout;
  std::optional<int> exited;
  std::optional<Clock::time_point> exited_at;
  char buf[8192];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    for (auto& s : streams)
      if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
    if (n > 0) ::poll(fds, n, 20);
    for (auto& s : streams) {
      while (s.fd >= 0) {
        ssize_t got = ::read(s.fd, buf, sizeof buf);
        if (got > 0) {
          std::size_t room = limit > s.text->size() ? limit - s.text->size() : 0;
          s.text->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          close_fd(s.fd);
        } else {
          break;
        }
      }
    }
    if (!exited) {
      int status = 0;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = exit_code(status);
        exited_at = Clock::now();
      }
    }
    // Something the child started may keep the pipes open after it has ended (a daemon it
    // launched); what the child itself wrote has arrived a moment after its exit.
    bool drained = streams[0].fd < 0 && streams[1].fd < 0;
    if (exited && (drained || Clock::now() - *exited_at > std::chrono::milliseconds(200))) break;
    if (Clock::now() >= deadline || (cancelled && cancelled())) {
      if (!exited) kill_and_reap(*pid, opts);
      for (auto& s : streams) close_fd(s.fd);
      return result;
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& s : streams) close_fd(s.fd);
  result.status = exited;
  return result;
}

}  // namespace

Captured run_capturing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const SpawnOptions& opts, const Cancelled& cancelled, std::size_t limit) {
  return capture_from(argv, -1, timeout, opts, cancelled, limit);
}

Captured run_with_input(const std::vector<std::string>& argv, const std::string& input,
                        std::chrono::milliseconds timeout, const SpawnOptions& opts, const Cancelled& cancelled) {
  if (input.size() > kMaxInput) return {};
  int in[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  // Written before the child exists and with our read end still open: the write neither blocks
  // (the pipe holds kMaxInput) nor can raise SIGPIPE, and the child then reads the input and its end.
  std::size_t put = 0;
  while (put < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + put, input.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  close_fd(in[1]);
  if (put < input.size()) {
    close_fd(in[0]);
    return {};
  }
  Captured result = capture_from(argv, in[0], timeout, opts, cancelled, std::size_t{1} << 20);
  close_fd(in[0]);
  return result;
}

namespace {

// Collects the exit of children nobody waits for, so none is left a zombie, and kills those that
// were asked to end and did not within their grace. One thread owned by this object does it for
// all of them: it starts with the first such child, sleeps while there is none and is joined when
// the process ends.
class Reaper {
 public:
  Reaper() {
    thread_.start([this](common::StopSignal&) { loop(); });
  }
  ~Reaper() {
    {
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.stop();
  }

  void add(pid_t pid, bool group = false, std::optional<Clock::time_point> kill_at = std::nullopt) {
    {
      std::lock_guard lk(m_);
      children_.push_back({pid, group, kill_at});
    }
    cv_.notify_all();
  }

 private:
  struct Child {
    pid_t pid;
    bool group;
    std::optional<Clock::time_point> kill_at;
  };

  void loop() {
    std::unique_lock lk(m_);
    while (!quit_) {
      if (children_.empty()) {
        cv_.wait(lk, [&] { return quit_ || !children_.empty(); });
        continue;
      }
      const auto now = Clock::now();
      std::erase_if(children_, [&](Child& c) {
        // Looked at without collecting it: until it is collected its pid cannot be reused, so
        // killing by it (or by the group it names) is safe.
        siginfo_t info{};
        if (::waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // not ours any more
        const bool ended = info.si_pid == c.pid;
        if (c.kill_at && (now >= *c.kill_at || (ended && c.group))) {
          // A group asked to end whose leader has gone may still hold a process that missed the
          // SIGTERM (one forked just as it came): nothing else would ever end it.
          kill_child(c.pid, c.group, SIGKILL);
          c.kill_at.reset();
        }
        if (!ended) return false;
        int status = 0;
        ::waitpid(c.pid, &status, WNOHANG);
        return true;
      });
      cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return quit_; });
    }
  }

  std::mutex m_;  // guards children_ and quit_
  std::condition_variable cv_;
  std::vector<Child> children_;
  bool quit_ = false;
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

void terminate(pid_t pid, bool group, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill_child(pid, group, SIGTERM);
  reaper().add(pid, group, Clock::now() + grace);
}

}  // namespace platform
