// A simulated popper board: the plates on its channels, the board's HTTP routes and the ways a
// real board misbehaves (late, silent, failing, disconnected plates, broken answers), plus the
// firmware update a board runs when told to fetch a new image.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/owned_thread.h"

namespace popper_sim {

enum class Answer { Normal, NotJson, Huge, Endless };

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int channels = 4;
  bool v1 = false;  // version 1 firmware: one channel, status without `channels`
  std::set<int> disconnected;
  int delay_ms = 0;
  bool hang = false;
  double fail_rate = 0.0;
  std::uint32_t seed = 1;
  Answer answer = Answer::Normal;
  std::string id;
  std::string fw;
  int reboot_ms = 1500;
  std::string status_reply;  // replaces the /status body verbatim (other firmware's replies)
};

class Board {
 public:
  explicit Board(Options o);
  ~Board();

  void install(httplib::Server& server);
  // Releases hung requests and ends a firmware download; called before the server stops.
  void shut_down();
  const Options& options() const { return o_; }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Handler route(Handler fn);
  // Answers the request itself when the board is configured to misbehave; true when it did.
  bool misbehave(const httplib::Request& req, httplib::Response& res);
  void log(const httplib::Request& req, const std::string& outcome);
  // One line "<time> perintah-ota <body>" (printable ASCII; anything else as "?").
  void log_order(const httplib::Request& req);
  std::string plates_locked() const;
  // The channel named by `ch`, or an answer already written.
  std::optional<int> channel(const httplib::Request& req, httplib::Response& res, bool required);

  void hit(const httplib::Request& req, httplib::Response& res);
  void reset(const httplib::Request& req, httplib::Response& res);
  void status(const httplib::Request& req, httplib::Response& res);
  void channels(const httplib::Request& req, httplib::Response& res);
  void test(const httplib::Request& req, httplib::Response& res);
  void ota(const httplib::Request& req, httplib::Response& res);
  void ota_status(const httplib::Request& req, httplib::Response& res);
  void run_ota(const std::string& url, std::int64_t size, const std::string& sha256, const std::string& version,
               common::StopSignal& stop);

  const Options o_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex m_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<bool> down_;
  std::mt19937 rng_;
  std::string fw_;
  // Firmware update: idle, downloading, verifying, rebooting, done or failed.
  std::string ota_state_ = "idle";
  std::string ota_error_;
  std::string ota_version_;
  std::int64_t ota_size_ = 0, ota_received_ = 0;
  std::chrono::steady_clock::time_point reboot_until_{};

  std::mutex log_m_;
  common::OwnedThread ota_thread_;
};

}  // namespace popper_sim
