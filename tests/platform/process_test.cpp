// External programs are started from argument lists with clean signal state.
#include "platform/process.h"

#include <csignal>
#include <pthread.h>

#include <gtest/gtest.h>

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
