#include "support/processes.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

struct Stat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<Stat> read_stat(const std::filesystem::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;  // the process ended between the open and the read (ESRCH)
  }
  // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  Stat st;
  rest >> st.state >> st.ppid >> st.pgrp;
  if (!rest) return std::nullopt;
  return st;
}

// A process that still matters: running, or a zombie we have to collect.
bool lingers(const Stat& st) { return st.state != 'Z' || st.ppid == ::getpid(); }

}  // namespace

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto st = read_stat("/proc/" + std::to_string(pid));
  return st && !lingers(*st);
}

std::vector<pid_t> processes_in_groups(const std::vector<pid_t>& leaders) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = read_stat(entry.path());
    if (!st || !lingers(*st)) continue;
    for (pid_t leader : leaders)
      if (st->pgrp == leader) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace testsupport
