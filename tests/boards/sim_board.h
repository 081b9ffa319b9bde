// A simulated popper board (vorelin-popper-sim) as a child process on a loopback port, with the
// requests it logged. Any test that needs real plates can use it.
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testsupport {

class SimBoard {
 public:
  // `args` are the simulator's options; `port` 0 lets it take a free port.
  explicit SimBoard(std::vector<std::string> args = {}, int port = 0) {
    std::vector<std::string> argv{VORELIN_POPPER_SIM, "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, log_file());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
      auto lines = read_lines(log_file());
      if (!lines.empty() && lines[0].rfind("PORT ", 0) == 0) port_ = std::stoi(lines[0].substr(5));
      if (port_ == 0 && (std::chrono::steady_clock::now() > deadline || child_->wait(std::chrono::milliseconds(10))))
        throw std::runtime_error("popper simulator did not start: " + read_file(log_file()));
    }
  }

  int port() const { return port_; }
  // "127.0.0.1:PORT", an `ip` as a shooter would type it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return read_file(log_file()); }

  // Requests the board received, in order, as "METHOD TARGET" ("POST /hit?ch=2").
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : read_lines(log_file())) {
      std::istringstream words(line);
      std::string time, method, target, arrow;
      if (words >> time >> method >> target >> arrow && arrow == "->") out.push_back(method + " " + target);
    }
    return out;
  }
  std::size_t count(const std::string& request) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r == request ? 1 : 0;
    return n;
  }
  // Polls until the board has logged at least `n` requests.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return testsupport::wait_until([&] { return requests().size() >= n; }, timeout);
  }

  // The board's own status, asked directly.
  nlohmann::json status() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto res = c.Get("/status");
    return res && res->status == 200 ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }

  // Ends the simulator (SIGTERM); its port is free again afterwards.
  void stop() {
    child_->signal(SIGTERM);
    if (!child_->wait(std::chrono::seconds(10))) child_->signal(SIGKILL);
    child_->wait(std::chrono::seconds(10));
  }

 private:
  std::filesystem::path log_file() const { return dir_ / "sim.log"; }

  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace testsupport
