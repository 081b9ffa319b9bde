// A child process with its own environment and captured output, for whole-program tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class Child {
 public:
  // Starts `argv` with the current environment plus `env` (overriding), stdout and stderr
  // appended to `output`.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output);
  ~Child();  // kills it if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Exit status (128+signal when killed by one), or none when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A loopback port that was free a moment ago, and that no other test process on this machine is
// given while this one runs.
int free_port();

// The whole program through the launcher's test harness, on a given port: in `mode`, run from
// `checkout`, with HOME at `home` and `bin` (the stand-ins) first on PATH, its console appended
// to `output`.
struct ProgramStart {
  std::filesystem::path checkout, home, bin, output;
  std::string mode = "development";
  std::vector<std::string> extra;  // further arguments
};
std::unique_ptr<Child> start_program(const ProgramStart& how, int port);

// Starts a whole program on a free port and waits until it serves there: `start` starts it on a
// given port, `said` reads what it has printed so far (its console, or its log). A free port
// stays free only until somebody binds it, and another test's server may take it first: the
// program then ends at once, and what answers on that port is not it. So it counts as serving
// once its own line "melayani http://127.0.0.1:<port>" is printed and the port answers, and a
// program that ended before that is started again on another port.
struct Serving {
  int port = 0;                  // 0: it did not serve within the time
  std::unique_ptr<Child> child;  // the last one started
};
Serving serve_on_free_port(const std::function<std::unique_ptr<Child>(int port)>& start,
                           const std::function<std::string()>& said, std::chrono::milliseconds timeout);

// A folder of stand-in programs that append "name arg1 arg2 ..." to `calls.log` beside them.
std::filesystem::path make_standins(const std::filesystem::path& dir, const std::vector<std::string>& names);
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Polls GET /api/version until it answers or `timeout` passes.
bool wait_until_serving(int port, std::chrono::milliseconds timeout);

}  // namespace testsupport
