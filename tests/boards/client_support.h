// What the board tests share: a settable clock and a collector for the client's console lines.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "boards/esp32_client.h"

namespace testsupport {

// Time stands still until a test moves it; the atomic lets other threads read it meanwhile.
class FakeClock {
 public:
  explicit FakeClock(double start = 1000.0) : now_(start) {}
  void set(double t) { now_ = t; }
  void advance(double dt) { now_ = now_.load() + dt; }
  double now() const { return now_.load(); }
  // The returned function points at this clock, which must outlive it.
  std::function<double()> fn() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<double> now_;
};

class Lines {
 public:
  // The callback keeps a pointer to this collector, so the collector must outlive the client.
  boards::Esp32Client::Log sink() {
    return [this](const std::string& line) {
      std::lock_guard lk(m_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Counts lines, not occurrences: a line holding part twice adds one. The search runs on a copy,
  // outside the lock.
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : all()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
