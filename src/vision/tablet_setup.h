// Setting the tablet up from the calibration page instead of a terminal: pairing with a code,
// connecting over wireless adb, and a test that lists the tablet's cameras through scrcpy. Each
// step answers a value that names the step that failed, the address tried and, when a program
// is missing or too old, what to install. Called by the tablet routes; every adb and scrcpy run
// is bounded by the caller's deadline, so an answer never waits for a tablet that is not there.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/tablet.h"

namespace vision::tablet_setup {

using Clock = std::chrono::steady_clock;

// "HOST:PORT" with HOST an IPv4 address or a host name (never starting with '-': it becomes an
// argument of adb) and PORT 1 to 65535, blanks around it dropped; none when it is not one.
std::optional<std::string> parse_address(std::string_view text);
// Exactly six digits.
bool valid_pairing_code(std::string_view text);
// The version on the first line of `scrcpy --version` ("scrcpy 2.1.1 <https://...>"), as
// {major, minor, patch}; none when the line does not start that way.
std::optional<std::array<int, 3>> parse_scrcpy_version(std::string_view output);

// Where the programs are: `adb` as configured (a path or a plain name) and the folders searched
// for plain names (scrcpy is looked for in adb's folder first, as the camera run finds it).
struct Tools {
  std::string adb = "adb";
  std::string search_path;
};

// The step that failed ("adb", "scrcpy", "pasang", "sambung", "uji"), the Indonesian text
// shown to the user and, for a missing or old program, what to install.
struct Failure {
  std::string step;
  std::string error;
  std::string install;
};

struct Outcome {
  std::optional<Failure> failure;  // none: the step worked
  std::string adb;                 // the adb program used, as found
  std::vector<TabletCamera> cameras;
  std::string scrcpy_version;  // "2.4.0" once checked
  std::string warning;         // a problem that does not stop this step (scrcpy for a connect)
  bool ok() const { return !failure; }
};

// `adb pair ADDRESS` with the code on its standard input.
Outcome pair(const Tools& tools, const std::string& address, const std::string& code, Clock::time_point deadline);
// `adb connect ADDRESS`; notes in `warning` when scrcpy is missing or too old for the camera.
Outcome connect(const Tools& tools, const std::string& address, Clock::time_point deadline);
// Checks both programs, connects and lists the tablet's cameras; no camera is a failed "uji".
Outcome test(const Tools& tools, const std::string& address, Clock::time_point deadline);

}  // namespace vision::tablet_setup
