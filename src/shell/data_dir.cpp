/*
 * Works out where the program keeps its data and finds its assets. current_os and current_env
 * gather facts about the machine, data_dir_for turns them into a path, and ensure_dir creates it.
 * detect_launch decides the mode from the executable's location, and that mode selects which data
 * folder rule applies.
 */
#include "shell/data_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace shell {

namespace fs = std::filesystem;

Os current_os() {
#if defined(__APPLE__)
  return Os::MacOS;
#elif defined(_WIN32)
  return Os::Windows;
#else
  return Os::Other;
#endif
}

Env current_env() {
  Env env;
  // An empty HOME counts as unset, so the account database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) {
    env.home = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    env.home = pw->pw_dir;
  }
  if (const char* appdata = std::getenv("APPDATA")) env.appdata = appdata;
  return env;
}

fs::path data_dir_for(Mode mode, Os os, const Env& env, const fs::path& source_root) {
  if (mode == Mode::Development) return source_root / "data";
  switch (os) {
    case Os::MacOS:
      return fs::path(env.home) / "Library" / "Application Support" / APP_DIR_NAME;
    case Os::Windows:
      return fs::path(env.appdata.empty() ? env.home : env.appdata) / APP_DIR_NAME;
    case Os::Other:
      break;
  }
  return fs::path(env.home) / ".vorelin";
}

fs::path current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, with which detect_launch stays in Development.
  return ec ? fs::path() : exe;
}

Launch detect_launch(const fs::path& executable) {
  Launch launch;
  launch.source_root = VORELIN_SOURCE_ROOT;
  launch.resource_root = launch.source_root;
  launch.executable = executable;
  fs::path bin = executable.parent_path();
  // For a program at /opt/app/bin/vorelin these are /opt/app/share/vorelin and /opt/app/Resources.
  const fs::path candidates[] = {bin.parent_path() / "share" / "vorelin", bin.parent_path() / "Resources"};
  std::error_code ec;
  for (const auto& root : candidates) {
    if (!executable.empty() && fs::is_regular_file(root / "packaged", ec)) {
      launch.mode = Mode::Packaged;
      launch.resource_root = root;
      break;
    }
  }
  return launch;
}

fs::path ensure_dir(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

}  // namespace shell
