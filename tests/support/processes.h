// Looking at processes from tests: whether one has ended (and been collected, when it is ours),
// and what is left of the process groups that stand-in programs led.
#pragma once

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <vector>

#include "support/wait.h"

namespace testsupport {

// True once `pid` has ended: for a child of this process, also collected (no zombie); for anyone
// else's, a zombie waiting for its parent counts as ended.
bool process_gone(pid_t pid);
// Processes still in the process groups led by `leaders` (stand-ins and what they started); a
// zombie counts only when it is ours to collect.
std::vector<pid_t> processes_in_groups(const std::vector<pid_t>& leaders);

}  // namespace testsupport
