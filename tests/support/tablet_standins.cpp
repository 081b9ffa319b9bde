#include "support/tablet_standins.h"

#include <atomic>
#include <fstream>
#include <unistd.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace testsupport {

namespace {

void write_script(const std::filesystem::path& path, const std::string& text) {
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Called as adb -s X, the script adds "adb -s X" to calls.log and "[-s][X]" to adb.args, which
// keeps the argument boundaries. The pid is appended before the lines are counted, so $n is 1 on
// the first call.
std::string prelude(const std::filesystem::path& dir, const std::string& name) {
  const std::string d = "'" + dir.string() + "'";
  return "#!/bin/sh\n"
         "printf '%s\\n' \"" +
         name + " $*\" >> " + d +
         "/calls.log\n"
         "echo $$ >> " +
         d + "/" + name +
         ".pids\n"
         "n=$(wc -l < " +
         d + "/" + name +
         ".pids)\n"
         "line=; for a in \"$@\"; do line=\"$line[$a]\"; done\n"
         "printf '%s\\n' \"$line\" >> " +
         d + "/" + name +
         ".args\n"
         "out=\n"
         "for a in \"$@\"; do case \"$a\" in --record=*) out=\"${a#--record=}\";; esac; done\n";
}

}  // namespace

TabletStandins::TabletStandins(const std::filesystem::path& dir, const std::string& adb_body,
                               const std::string& scrcpy_body)
    : dir_(dir) {
  static std::atomic<int> counter{0};
  // Unique across the test processes that run at once: pkill finds streamers by this name.
  pipe_name_ = "tabpipe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  std::filesystem::create_directories(dir_);
  write_script(dir_ / "adb", prelude(dir_, "adb") + adb_body + "\n");
  // PATH is noted before the snippet, which may exec another program and never come back.
  write_script(dir_ / "scrcpy", prelude(dir_, "scrcpy") + "echo \"$PATH\" >> '" + (dir_ / "scrcpy.env").string() +
                                    "'\n" + scrcpy_body + "\n");
}

vision::TabletConfig TabletStandins::config() const {
  vision::TabletConfig c;
  c.adb = (dir_ / "adb").string();
  c.device = "127.0.0.1:5555";  // should anything reach a real adb, it stays on this machine
  c.fifo = pipe().string();
  // The attempts' tests look at their plain status texts; the silent-tablet notice has its own.
  c.notice_after = std::chrono::minutes(10);
  return c;
}

std::filesystem::path TabletStandins::pipe() const { return dir_ / (pipe_name_ + ".mkv"); }

std::vector<std::string> TabletStandins::calls() const { return read_lines(dir_ / "calls.log"); }

// The "scrcpy ended" line left by scrcpy_never_opens() also matches, so it is listed among
// scrcpy's calls.
std::vector<std::string> TabletStandins::calls_of(const std::string& program) const {
  std::vector<std::string> out;
  for (auto& line : calls())
    if (line.rfind(program + " ", 0) == 0 || line == program) out.push_back(line);
  return out;
}

std::vector<std::string> TabletStandins::arguments(const std::string& program) const {
  return read_lines(dir_ / (program + ".args"));
}

std::vector<pid_t> TabletStandins::pids(const std::string& program) const {
  std::vector<pid_t> out;
  for (const auto& line : read_lines(dir_ / (program + ".pids"))) out.push_back(std::stoi(line));
  return out;
}

std::string scrcpy_notes_its_end() {
  return "trap 'echo \"scrcpy ended\" >> \"$(dirname \"$0\")/calls.log\"; exit 0' TERM\n";
}

std::string scrcpy_never_opens() {
  // The pid is noted once the trap is set: a test that stops before then would end the
  // stand-in without its "scrcpy ended".
  return scrcpy_notes_its_end() +
         "echo $$ >> \"$(dirname \"$0\")/scrcpy.waiting\"\n"
         "sleep 600 & wait\n";
}

// exec keeps the process id, so the pid recorded by the prelude is ffmpeg's. -y lets it write to a
// pipe that already exists.
std::string scrcpy_streams_once(const std::filesystem::path& clip) {
  return "if [ \"$n\" = 1 ]; then\n"
         "  exec ffmpeg -hide_banner -loglevel error -nostdin -re -i '" +
         clip.string() +
         "' -c copy -f matroska -y \"$out\"\n"
         "fi\n" +
         scrcpy_never_opens();
}

}  // namespace testsupport
