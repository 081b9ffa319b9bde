/*
 * Measures the limit on the steady clock, so a change of the system time can neither stretch nor
 * cut a wait.
 */
#include "support/wait.h"

#include <thread>

namespace testsupport {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace testsupport
