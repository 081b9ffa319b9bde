// Waiting in tests for something another thread or process does, without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls `done` every 10 ms until it holds or `limit` passes; the last look decides.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testsupport
