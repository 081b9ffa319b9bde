// Where the program's files live. Packaged mode (an installed tree) keeps data in the user's
// per-platform folder; development mode (a build of a checkout) keeps it in `data/` of the checkout.
#pragma once

#include <filesystem>
#include <string>

namespace shell {

enum class Mode { Packaged, Development };
enum class Os { MacOS, Windows, Other };

inline constexpr const char* APP_DIR_NAME = "VORELIN";

struct Env {
  std::string home;     // the user's home directory
  std::string appdata;  // Windows APPDATA; empty when unset
};

Os current_os();
Env current_env();

// The data directory's path under the rules for a mode and platform (nothing is created).
std::filesystem::path data_dir_for(Mode mode, Os os, const Env& env, const std::filesystem::path& source_root);

// How this process was started and where its read-only assets are.
struct Launch {
  Mode mode = Mode::Development;
  std::filesystem::path resource_root;  // holds web/templates and web/static
  std::filesystem::path source_root;    // the checkout this program was built from
  std::filesystem::path executable;     // the running program (the self-update finds its bundle)
};

// Packaged mode is recognised by the marker file `share/vorelin/packaged` that `cmake --install`
// places beside the program's `bin/` (or `Contents/Resources/packaged` in an app bundle).
Launch detect_launch(const std::filesystem::path& executable);
std::filesystem::path current_executable();

// Creates the directory (and parents); throws std::filesystem::filesystem_error when it cannot.
std::filesystem::path ensure_dir(const std::filesystem::path& dir);

}  // namespace shell
