// Stand-ins for adb and scrcpy in one private folder, for tests of the tablet camera. The folder
// is the adb folder of the configuration, so scrcpy is found there too (adb's folder leads
// scrcpy's PATH). Each stand-in appends "name arg1 arg2 ..." to calls.log, its exact arguments
// to NAME.args and its pid to NAME.pids; the scrcpy stand-in also writes its PATH to scrcpy.env.
// What each does after that is the test's shell snippet, in which $out is the pipe named by
// --record= and $n the number of the scrcpy call (1 for the first).
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/processes.h"
#include "vision/tablet.h"

namespace testsupport {

class TabletStandins {
 public:
  // The capture pipe lies in `dir` under a name of its own per instance and process: it is also
  // the pattern pkill ends streamers by, so tests running at once never end each other's.
  TabletStandins(const std::filesystem::path& dir, const std::string& adb_body, const std::string& scrcpy_body);

  vision::TabletConfig config() const;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path pipe() const;
  std::vector<std::string> calls() const;
  // The calls of one program ("adb" or "scrcpy"), in order.
  std::vector<std::string> calls_of(const std::string& program) const;
  // One line per call of `program`, each argument in brackets: "[-s][127.0.0.1:5555]...".
  std::vector<std::string> arguments(const std::string& program) const;
  std::vector<pid_t> pids(const std::string& program) const;

 private:
  std::filesystem::path dir_;
  std::string pipe_name_;
};

// A scrcpy snippet that notes "scrcpy ended" in calls.log when it is asked to end; set first, so
// an end that comes early is noted too.
std::string scrcpy_notes_its_end();
// A scrcpy snippet that never opens the pipe (a camera that does not start) and notes in calls.log
// that it was asked to end.
std::string scrcpy_never_opens();
// Streams `clip` into the pipe at its own frame rate with ffmpeg, on the first call only; later
// calls never open the pipe.
std::string scrcpy_streams_once(const std::filesystem::path& clip);

}  // namespace testsupport
