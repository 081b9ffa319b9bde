#include "support/child.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "support/temp_dir.h"

extern char** environ;

namespace testsupport {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output) {
  // Keyed by name so each variable appears once: an inherited HOME=/a with HOME=/b in `env` gives
  // only HOME=/b.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These arrays point into the strings' own buffers, so `env_strings` and `argv_copy` must not
  // change until posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 must be opened before it is duplicated onto 2. Appending lets a later start on
  // the same file keep the earlier output.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec; the reset keeps the test runner's
  // settings from changing how the child reacts to SIGINT or SIGHUP.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // On failure the pid stays -1, so wait() returns no status at once and signal() does nothing.
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

namespace {

// Holds `port` for this process among the test processes on this machine: a Unix socket bound
// to a name in the abstract namespace, which ends with the process and leaves no file behind.
// False when another process (or this one, earlier) holds it.
bool reserve(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to reserve with: the port is as free as the kernel said
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "vorelin-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the socket stays open for the rest of the process
}

}  // namespace

int free_port() {
  // The kernel names a port that is free at this moment. Two test processes asking at about the
  // same time can be given the same one, and the program that binds it second cannot start, so
  // every port handed out is reserved for this process; one reserved elsewhere is passed over.
  // The ports passed over stay bound until a free one is found, so the kernel names another.
  std::vector<int> passed;
  int port = 0;
  for (int attempt = 0; attempt < 64 && port == 0; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    passed.push_back(fd);
    if (reserve(ntohs(addr.sin_port))) port = ntohs(addr.sin_port);
  }
  for (int fd : passed) ::close(fd);
  return port;
}

std::unique_ptr<Child> start_program(const ProgramStart& how, int port) {
  std::vector<std::string> argv{(test_bin_dir() / "shell" / "harness" / "vorelin-launch-harness").string(),
                                "--port",
                                std::to_string(port),
                                "--mode",
                                how.mode,
                                "--source-root",
                                how.checkout.string(),
                                "--resources",
                                source_root().string()};
  argv.insert(argv.end(), how.extra.begin(), how.extra.end());
  return std::make_unique<Child>(
      argv, std::map<std::string, std::string>{{"HOME", how.home.string()}, {"PATH", how.bin.string() + ":/usr/bin:/bin"}},
      how.output);
}

Serving serve_on_free_port(const std::function<std::unique_ptr<Child>(int port)>& start,
                           const std::function<std::string()>& said, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Serving s;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_port();
    const std::size_t before = said().size();
    s.child = start(port);
    const std::string own = "melayani http://127.0.0.1:" + std::to_string(port);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = said();
      // Only what this start printed (a log started afresh is read from its beginning).
      const std::size_t from = text.size() >= before ? before : 0;
      if (text.find(own, from) != std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wait_until_serving(port, std::max(left, std::chrono::milliseconds(0)))) s.port = port;
        return s;
      }
      if (s.child->wait(std::chrono::milliseconds(0))) break;  // ended before serving: try another port
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!s.child->wait(std::chrono::milliseconds(0))) return s;  // still starting when the time ran out
  }
  return s;
}

std::filesystem::path make_standins(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir);
  for (const auto& name : names) {
    auto path = dir / name;
    std::ofstream out(path);
    // `$*` joins the arguments with spaces, so the log does not show where one argument ended.
    out << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> \"$(dirname \"$0\")/calls.log\"\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  }
  return dir;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_until_serving(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(0, 200000);
    if (auto r = c.Get("/api/version"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
