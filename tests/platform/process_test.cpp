// External programs are started from argument lists with clean signal state.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

TEST(Process, ArgumentsArriveVerbatimWithoutAShell) {
  testsupport::TempDir dir;
  auto script = dir / "echo-args";
  testsupport::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("OUT", (dir / "out.txt").c_str(), 1);
  auto status = platform::run({script.string(), "two words", "$(touch pwned)", "a;b", "*", ""}, 5s);
  unsetenv("OUT");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testsupport::read_file(dir / "out.txt"), "[two words]\n[$(touch pwned)]\n[a;b]\n[*]\n[]\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Process, StatusTimeoutAndMissingPrograms) {
  EXPECT_EQ(platform::run({"sh", "-c", "exit 3"}, 5s), 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::run({"sleep", "30"}, 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(platform::run({"vorelin-no-such-program"}, 1s), std::nullopt);
  EXPECT_FALSE(platform::spawn_and_forget({"vorelin-no-such-program"}));
  EXPECT_FALSE(platform::find_program("vorelin-no-such-program"));
  EXPECT_TRUE(platform::find_program("sh"));
}

TEST(Process, ChildrenGetDefaultSignalDispositions) {
  // The HTTP library ignores SIGPIPE process-wide and the launcher blocks SIGTERM/SIGINT in every
  // thread; neither may leak into tools we start.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  testsupport::TempDir dir;
  auto out = dir / "status.txt";
  auto status =
      platform::run({"sh", "-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status > \"$0\"", out.string()}, 5s);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ASSERT_EQ(status, 0);
  std::string text = testsupport::read_file(out);
  auto mask_of = [&](const std::string& key) {
    auto pos = text.find(key);
    return std::stoull(text.substr(pos + key.size()), nullptr, 16);
  };
  const unsigned long long bit = [](int sig) { return 1ull << (sig - 1); }(SIGPIPE);
  EXPECT_EQ(mask_of("SigIgn:\t") & bit, 0u) << text;
  EXPECT_EQ(mask_of("SigBlk:\t"), 0u) << text;
}

namespace {

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return testsupport::wait_until([&] { return testsupport::process_gone(pid); }, limit);
}

pid_t read_pid(const std::filesystem::path& file) {
  std::string text;
  const bool written = testsupport::wait_until(
      [&] {
        text = testsupport::read_file(file);
        return !text.empty() && text.back() == '\n';
      },
      5s);
  return written ? std::stoi(text) : -1;
}

}  // namespace

TEST(Process, CapturesBothStreamsSeparatelyWithinALimit) {
  auto both = platform::run_capturing({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 4"}, 5s);
  EXPECT_EQ(both.status, 4);
  EXPECT_EQ(both.out, "to out");
  EXPECT_EQ(both.err, "to err");

  // A child that writes more than is kept still runs to its end instead of blocking on a full pipe.
  auto big = platform::run_capturing({"sh", "-c", "head -c 300000 /dev/zero; echo done >&2"}, 10s, {}, {}, 1000);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.out.size(), 1000u);
  EXPECT_EQ(big.err, "done\n");

  auto slow = platform::run_capturing({"sh", "-c", "echo early; exec sleep 30"}, 300ms);
  EXPECT_EQ(slow.status, std::nullopt);
  EXPECT_EQ(slow.out, "early\n");  // what came before the time-out is kept
  EXPECT_EQ(platform::run_capturing({"vorelin-no-such-program"}, 1s).status, std::nullopt);
}

TEST(Process, AnEnvironmentOfItsOwnAlsoDecidesWhereTheProgramIsFound) {
  testsupport::TempDir dir;
  auto tool = dir / "only-here";
  testsupport::write_file(tool, "#!/bin/sh\necho \"$PATH\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

  auto env = platform::environment_with_path_front(dir.path().string());
  const std::string ours = std::getenv("PATH") ? std::getenv("PATH") : "";
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& kv) { return kv.rfind("PATH=", 0) == 0; }), 1);
  EXPECT_FALSE(platform::find_program("only-here"));
  platform::SpawnOptions opts;
  opts.env = env;
  auto seen = platform::run_capturing({"only-here"}, 5s, opts);
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.out, dir.path().string() + ":" + ours + "\n");
  EXPECT_EQ(platform::find_program("only-here", "/nonexistent:" + dir.path().string()), tool.string());
}

TEST(Process, ATimeOutOrACancelEndsTheWholeGroup) {
  testsupport::TempDir dir;
  platform::SpawnOptions group;
  group.new_group = true;
  // The child starts a grandchild and waits: ending only the child would leave the grandchild.
  const std::vector<std::string> argv{"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", (dir / "timed").string()};
  EXPECT_EQ(platform::run(argv, 2s, group), std::nullopt);
  pid_t grandchild = read_pid(dir / "timed");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 5s));

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    read_pid(dir / "cancelled");
    cancel = true;
  });
  const std::vector<std::string> argv2{"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", (dir / "cancelled").string()};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::run(argv2, 60s, group, [&] { return cancel.load(); }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
  EXPECT_TRUE(gone_within(read_pid(dir / "cancelled"), 5s));
}

TEST(Process, TerminateAsksThenKillsAndCollects) {
  testsupport::TempDir dir;
  platform::SpawnOptions group;
  group.new_group = true;
  // Ignores the polite request: only the kill after the grace ends it.
  auto stubborn = platform::spawn(
      {"sh", "-c", "trap '' TERM; echo $$ > \"$0\"; while :; do sleep 0.05; done", (dir / "ready").string()}, group);
  ASSERT_TRUE(stubborn);
  ASSERT_EQ(read_pid(dir / "ready"), *stubborn);  // its trap is set
  platform::terminate(*stubborn, true, 300ms);
  EXPECT_TRUE(gone_within(*stubborn, 10s));

  auto polite = platform::spawn({"sleep", "30"}, group);
  ASSERT_TRUE(polite);
  platform::terminate(*polite, true, 30s);
  EXPECT_TRUE(gone_within(*polite, 5s));  // ended by the request and collected, long before the grace

  // The leader ends at the request, but a process of its group missed it (here: ignores it, as
  // one forked just as the signal came does): it goes with the leader, not after the grace.
  auto leaving = platform::spawn({"sh", "-c",
                                  "trap 'exit 0' TERM; sh -c 'trap \"\" TERM; echo $$ > \"$0\"; "
                                  "while :; do sleep 0.05; done' \"$0\" & wait",
                                  (dir / "straggler").string()},
                                 group);
  ASSERT_TRUE(leaving);
  const pid_t straggler = read_pid(dir / "straggler");
  ASSERT_GT(straggler, 0);
  platform::terminate(*leaving, true, 30s);
  EXPECT_TRUE(gone_within(*leaving, 5s));
  EXPECT_TRUE(gone_within(straggler, 5s));
  if (!testsupport::process_gone(straggler)) ::kill(-*leaving, SIGKILL);
}
