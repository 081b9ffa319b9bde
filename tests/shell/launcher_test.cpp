// Whole program starts through the real launcher, on a free port with a private home folder and
// stand-ins for the programs it starts (browser openers, pkill).
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Launch {
  testsupport::TempDir dir;
  int port = testsupport::free_port();
  fs::path home = dir / "home";
  fs::path bin = testsupport::make_standins(dir / "bin", {"xdg-open", "open", "pkill"});

  std::unique_ptr<testsupport::Child> start(const std::string& mode, const fs::path& custom_home = {},
                                            std::vector<std::string> extra = {}) {
    fs::create_directories(custom_home.empty() ? home : custom_home);
    std::vector<std::string> argv{
        (testsupport::test_bin_dir() / "shell" / "harness" / "vorelin-launch-harness").string(),
        "--port",
        std::to_string(port),
        "--mode",
        mode,
        "--source-root",
        (dir / "checkout").string(),
        "--resources",
        testsupport::source_root().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testsupport::Child>(
        argv,
        std::map<std::string, std::string>{{"HOME", (custom_home.empty() ? home : custom_home).string()},
                                           {"PATH", bin.string() + ":/usr/bin:/bin"}},
        dir / "output.txt");
  }
  std::vector<std::string> calls() const { return testsupport::read_lines(bin / "calls.log"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The window opens after the readiness poll; give it a moment.
  std::vector<std::string> wait_for_calls(std::size_t n) const {
    for (int i = 0; i < 1000 && calls().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return calls();
  }
};

}  // namespace

TEST(Launcher, SecondInstanceOpensAWindowOnTheFirstAndLeavesItsDataAlone) {
  Launch l;
  auto first = l.start("packaged");
  ASSERT_TRUE(testsupport::wait_until_serving(l.port, 10s)) << testsupport::read_file(l.dir / "output.txt");
  EXPECT_EQ(l.wait_for_calls(1), (std::vector<std::string>{"xdg-open " + l.url()}));

  auto other_home = l.dir / "home2";
  auto second = l.start("packaged", other_home);
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_FALSE(fs::exists(other_home / ".vorelin"));
  EXPECT_EQ(l.calls().size(), 2u);
  EXPECT_EQ(l.calls().back(), "xdg-open " + l.url());

  // The first keeps serving; SIGTERM stops its detector and ends it with status 0.
  ASSERT_TRUE(testsupport::wait_until_serving(l.port, 2s));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
  EXPECT_EQ(l.calls().back(), "pkill -f vorelin_ir_web");
}

TEST(Launcher, SigintEndsLikeSigterm) {
  Launch l;
  auto app = l.start("development");
  ASSERT_TRUE(testsupport::wait_until_serving(l.port, 10s));
  app->signal(SIGINT);
  EXPECT_EQ(app->wait(10s), 0);
  // Development mode keeps data in the checkout and writes no log file.
  EXPECT_TRUE(fs::exists(l.dir / "checkout" / "data" / "vorelin.db"));
  EXPECT_FALSE(fs::exists(l.dir / "checkout" / "data" / "app.log"));
  EXPECT_FALSE(fs::exists(l.home / ".vorelin"));
}

TEST(Launcher, SuppressMarkerSkipsTheWindowOnce) {
  Launch l;
  testsupport::write_file(l.home / ".vorelin" / ".suppress_window", "");
  auto app = l.start("packaged");
  ASSERT_TRUE(testsupport::wait_until_serving(l.port, 10s));
  std::this_thread::sleep_for(1s);  // the window would have opened right after the server answered
  EXPECT_TRUE(l.calls().empty());
  EXPECT_FALSE(fs::exists(l.home / ".vorelin" / ".suppress_window"));
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(10s), 0);
  fs::remove(l.bin / "calls.log");

  auto again = l.start("packaged");
  EXPECT_EQ(l.wait_for_calls(1), (std::vector<std::string>{"xdg-open " + l.url()}));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0);
}

TEST(Launcher, PrefersTheFirstChromiumFamilyBundleInAppMode) {
  Launch l;
  fs::create_directories(l.dir / "Applications" / "Microsoft Edge.app");
  fs::create_directories(l.dir / "Applications" / "Google Chrome.app");
  auto app = l.start("packaged", {}, {"--applications", (l.dir / "Applications").string()});
  auto calls = l.wait_for_calls(1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(l.calls(), (std::vector<std::string>{"open -na Google Chrome --args --app=" + l.url() +
                                                 " --user-data-dir=" + (l.home / ".vorelin" / "browser").string() +
                                                 " --no-first-run --no-default-browser-check"}));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), 0);
}

TEST(Launcher, ATakenPortOrAnUnusableDatabaseEndsTheStartWithAnError) {
  Launch l;
  // Something holds the port without answering HTTP: the probe fails, then the bind does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(l.port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto blocked = l.start("packaged");
  auto status = blocked->wait(15s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(testsupport::read_file(l.home / ".vorelin" / "app.log").find("sudah dipakai"), std::string::npos);

  fs::create_directories(l.dir / "checkout" / "data" / "vorelin.db");  // a folder where the database belongs
  auto broken = l.start("development");
  status = broken->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(testsupport::read_file(l.dir / "output.txt").find("database tidak bisa dipakai"), std::string::npos);
}

TEST(Launcher, LogFileIsStartedAfreshOnlyWhenOverTheLimit) {
  const struct {
    std::uintmax_t size;
    bool kept;
  } cases[] = {{5'242'880, true}, {5'242'881, false}};
  for (const auto& c : cases) {
    Launch l;
    auto log = l.home / ".vorelin" / "app.log";
    testsupport::write_file(log, std::string(c.size, 'x'));
    auto app = l.start("packaged");
    ASSERT_TRUE(testsupport::wait_until_serving(l.port, 10s));
    app->signal(SIGTERM);
    ASSERT_EQ(app->wait(10s), 0);
    std::string text = testsupport::read_file(log);
    EXPECT_EQ(text.size() > c.size, c.kept) << c.size;
    EXPECT_EQ(text.rfind(std::string(100, 'x'), 0) == 0, c.kept) << c.size;
    // The program's own output reaches the log, not the console.
    EXPECT_NE(text.find("melayani " + l.url()), std::string::npos) << c.size;
    EXPECT_EQ(testsupport::read_file(l.dir / "output.txt").find("melayani"), std::string::npos);
  }
}
