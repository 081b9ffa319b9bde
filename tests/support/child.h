// A child process with its own environment and captured output, for whole-program tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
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

// A loopback port that was free a moment ago.
int free_port();

// A folder of stand-in programs that append "name arg1 arg2 ..." to `calls.log` beside them.
std::filesystem::path make_standins(const std::filesystem::path& dir, const std::vector<std::string>& names);
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Polls GET /api/version until it answers or `timeout` passes.
bool wait_until_serving(int port, std::chrono::milliseconds timeout);

}  // namespace testsupport
