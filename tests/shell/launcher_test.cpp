// Whole program starts through the real launcher, on a free port with a private home folder and
// stand-ins for the programs it starts (browser openers, pkill).
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/sqlite.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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
    const fs::path at = custom_home.empty() ? home : custom_home;
    fs::create_directories(at);
    return testsupport::start_program({dir / "checkout", at, bin, dir / "output.txt", mode, std::move(extra)}, port);
  }
  // Starts the program as start() does, on a free port of its own, and waits until it serves:
  // `port` then names that port, or is 0 when it did not serve (see serve_on_free_port).
  std::unique_ptr<testsupport::Child> serve(const std::string& mode, const fs::path& custom_home = {},
                                            const std::vector<std::string>& extra = {}) {
    const fs::path log = (custom_home.empty() ? home : custom_home) / ".vorelin" / "app.log";
    auto served = testsupport::serve_on_free_port(
        [&](int p) {
          port = p;
          return start(mode, custom_home, extra);
        },
        [&] { return testsupport::read_file(dir / "output.txt") + testsupport::read_file(log); }, 10s);
    port = served.port;
    return std::move(served.child);
  }
  std::vector<std::string> calls() const { return testsupport::read_lines(bin / "calls.log"); }
  // Waits until the program's output (the console, or app.log in packaged mode) holds `text`.
  bool wait_for_output(const std::string& text) const {
    return testsupport::wait_until(
        [&] {
          const std::string out =
              testsupport::read_file(dir / "output.txt") + testsupport::read_file(home / ".vorelin" / "app.log");
          return out.find(text) != std::string::npos;
        },
        10s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The window opens after the readiness poll; give it a moment.
  std::vector<std::string> wait_for_calls(std::size_t n) const {
    testsupport::wait_until([&] { return calls().size() >= n; }, 10s);
    return calls();
  }
};

}  // namespace

TEST(Launcher, SecondInstanceOpensAWindowOnTheFirstAndLeavesItsDataAlone) {
  Launch l;
  auto first = l.serve("packaged");
  ASSERT_NE(l.port, 0) << testsupport::read_file(l.dir / "output.txt");
  EXPECT_EQ(l.wait_for_calls(1), (std::vector<std::string>{"xdg-open " + l.url()}));

  auto other_home = l.dir / "home2";
  auto second = l.start("packaged", other_home);
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_FALSE(fs::exists(other_home / ".vorelin"));
  // The second instance leaves its opener running as it ends; the line may come a moment later.
  const auto calls = l.wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "xdg-open " + l.url());

  // The first keeps serving; SIGTERM stops its detector and ends it with status 0.
  ASSERT_TRUE(testsupport::wait_until_serving(l.port, 2s));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
  EXPECT_EQ(l.calls().back(), "pkill -f vorelin_ir_web");
}

TEST(Launcher, SigintAndSighupEndLikeSigterm) {
  // Ctrl-C, and closing the terminal the program runs in, stop the detector (and so the tablet
  // streamer) before the process ends with status 0.
  for (int sig : {SIGINT, SIGHUP}) {
    Launch l;
    auto app = l.serve("development");
    ASSERT_NE(l.port, 0) << testsupport::read_file(l.dir / "output.txt");
    app->signal(sig);
    EXPECT_EQ(app->wait(10s), 0) << sig;
    // (The window's opener may still be writing its own line: look for the stop's.)
    const auto calls = l.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "pkill -f vorelin_ir_web"), calls.end()) << sig;
    // Development mode keeps data in the checkout and writes no log file.
    EXPECT_TRUE(fs::exists(l.dir / "checkout" / "data" / "vorelin.db"));
    EXPECT_FALSE(fs::exists(l.dir / "checkout" / "data" / "app.log"));
    EXPECT_FALSE(fs::exists(l.home / ".vorelin"));
  }
}

TEST(Launcher, SuppressMarkerSkipsTheWindowOnce) {
  Launch l;
  testsupport::write_file(l.home / ".vorelin" / ".suppress_window", "");
  auto app = l.serve("packaged");
  ASSERT_NE(l.port, 0) << testsupport::read_file(l.dir / "output.txt");
  // The decision is taken once, before serving: without a window thread nothing can open one.
  ASSERT_TRUE(l.wait_for_output("jendela aplikasi tidak dibuka"));
  EXPECT_TRUE(l.calls().empty());
  EXPECT_FALSE(fs::exists(l.home / ".vorelin" / ".suppress_window"));
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(10s), 0);
  fs::remove(l.bin / "calls.log");

  auto again = l.serve("packaged");
  ASSERT_NE(l.port, 0);
  EXPECT_EQ(l.wait_for_calls(1), (std::vector<std::string>{"xdg-open " + l.url()}));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0);
}

TEST(Launcher, PrefersTheFirstChromiumFamilyBundleInAppMode) {
  Launch l;
  fs::create_directories(l.dir / "Applications" / "Microsoft Edge.app");
  fs::create_directories(l.dir / "Applications" / "Google Chrome.app");
  auto app = l.serve("packaged", {}, {"--applications", (l.dir / "Applications").string()});
  ASSERT_NE(l.port, 0);
  // Once the window is reported open, every browser it was going to try has been started (the
  // stand-in writes its line on its own time).
  ASSERT_TRUE(l.wait_for_output("jendela aplikasi dibuka"));
  l.wait_for_calls(1);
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

  // A packaged start that fails says why on the console it was started from and in app.log.
  fs::remove(l.home / ".vorelin" / "vorelin.db");
  fs::create_directories(l.home / ".vorelin" / "vorelin.db");  // a folder where the database belongs
  fs::remove(l.dir / "output.txt");
  auto broken = l.start("packaged");
  status = broken->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(testsupport::read_file(l.dir / "output.txt").find("database tidak bisa dipakai"), std::string::npos);
  EXPECT_NE(testsupport::read_file(l.home / ".vorelin" / "app.log").find("database tidak bisa dipakai"),
            std::string::npos);

  // A data folder that cannot be made at all: the console names the path to check.
  Launch nowhere;
  testsupport::write_file(nowhere.home / ".vorelin", "a file where the data folder belongs");
  auto lost = nowhere.start("packaged");
  status = lost->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(testsupport::read_file(nowhere.dir / "output.txt").find((nowhere.home / ".vorelin").string()),
            std::string::npos);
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
    auto app = l.serve("packaged");
    ASSERT_NE(l.port, 0) << testsupport::read_file(l.dir / "output.txt");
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

TEST(Launcher, ASessionTheDatabaseRefusedIsStoredAfterAKillAndARestart) {
  Launch l;
  const fs::path data = l.dir / "checkout" / "data";
  auto app = l.serve("development");
  ASSERT_NE(l.port, 0) << testsupport::read_file(l.dir / "output.txt");
  httplib::Client c("127.0.0.1", l.port);
  c.set_read_timeout(10, 0);
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Tertunda&target=foo", "application/x-www-form-urlencoded")->status, 302);
  ASSERT_EQ(c.Post("/api/hit", R"({"nilai": 7})", "application/json")->status, 200);
  {
    // Another program holds the database's write lock while the shooter finishes.
    sql::Db other(data / "vorelin.db");
    other.exec("BEGIN IMMEDIATE");
    auto finish = c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 302);
    EXPECT_TRUE(fs::exists(data / "sesi_tertunda.json"));
    auto history = c.Get("/riwayat");
    ASSERT_TRUE(history);
    EXPECT_NE(history->body.find("1 sesi belum tersimpan"), std::string::npos);
    app->signal(SIGKILL);  // before any retry could succeed
    app->wait(10s);
    other.exec("ROLLBACK");
  }
  const auto stored = [&] {
    sql::Db db(data / "vorelin.db");
    auto st = db.prepare("SELECT COUNT(*) FROM sesi WHERE nama = 'Tertunda' AND skor = 7");
    st.step();
    return st.int64(0);
  };
  EXPECT_EQ(stored(), 0);

  auto again = l.serve("development");
  ASSERT_NE(l.port, 0) << testsupport::read_file(l.dir / "output.txt");
  testsupport::wait_until([&] { return !fs::exists(data / "sesi_tertunda.json"); }, 10s);
  EXPECT_FALSE(fs::exists(data / "sesi_tertunda.json"));
  EXPECT_EQ(stored(), 1);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0);
}
