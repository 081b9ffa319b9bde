// The whole program ending while a session is under way: a stop signal stores the session (or
// queues it in the pending file) before the process goes, and a session the pages call finished
// survives kill -9 at any moment afterwards, with the database free or held by another program.
#include <csignal>
#include <random>

#include <gtest/gtest.h>

#include "common/data_file.h"
#include "common/sqlite.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::kForm;

// One checkout with its data folder; each start() runs the real program on it.
class Program {
 public:
  Program() {
    fs::create_directories(data());
    testsupport::write_file(data() / "paper_calib.json", R"({"points": [[0,0],[640,0],[640,480],[0,480]]})");
    bin_ = testsupport::make_standins(dir_ / "bin", {"xdg-open", "pkill", "adb", "scrcpy"});
  }
  fs::path data() const { return dir_ / "checkout" / "data"; }

  void start() {
    auto served = testsupport::serve_on_free_port(
        [&](int port) {
          return testsupport::start_program({dir_ / "checkout", dir_ / "home", bin_, dir_ / "output.txt"}, port);
        },
        [&] { return output(); }, 20s);
    child_ = std::move(served.child);
    port_ = served.port;
    ASSERT_NE(port_, 0) << output();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  testsupport::Child& child() { return *child_; }
  std::string output() const { return testsupport::read_file(dir_ / "output.txt"); }

  // Sessions kept in either place; a session may briefly be in both, never in neither.
  int rows() const { return fs::exists(data() / "vorelin.db") ? testsupport::count_rows(data() / "vorelin.db") : 0; }
  // The stored rows, the data folder and the program's output, for a failure message.
  std::string dump() const {
    std::string out;
    sql::Db db(data() / "vorelin.db");
    auto st = db.prepare("SELECT id, waktu, shots, saksi, jarak_m FROM sesi");
    while (st.step()) out += st.row().dump() + "\n";
    for (auto& e : fs::directory_iterator(data())) out += e.path().filename().string() + "\n";
    return out + output();
  }
  int pending() const {
    auto doc = common::read_json_file(data() / "sesi_tertunda.json");
    return doc.is_array() ? static_cast<int>(doc.size()) : 0;
  }

 private:
  testsupport::TempDir dir_;
  fs::path bin_;
  int port_ = 0;
  std::unique_ptr<testsupport::Child> child_;
};

// Another program holding the database: no connection of ours may read or write it meanwhile.
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& db) : db_(db) { db_.exec("BEGIN EXCLUSIVE"); }
  ~ForeignLock() { db_.exec("ROLLBACK"); }

 private:
  sql::Db db_;
};

}  // namespace

TEST(SessionSurvives, EveryStopSignalStoresTheSessionUnderWay) {
  Program program;
  int expected = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    program.start();
    auto c = program.client();
    ASSERT_EQ(c.Post("/sesi/mulai", "nama=Sinyal&target=kertas&tipe=free_fire", kForm)->status, 302);
    for (int nilai : {9, 4}) ASSERT_EQ(c.Post("/api/hit", "{\"nilai\": " + std::to_string(nilai) + "}", "application/json")->status, 200);

    program.child().signal(sig);
    EXPECT_EQ(program.child().wait(10s), 0) << program.output();
    ++expected;
    EXPECT_EQ(program.rows(), expected) << program.output();
  }
  sql::Db db(program.data() / "vorelin.db");
  auto st = db.prepare("SELECT COUNT(*) FROM sesi WHERE nama = 'Sinyal' AND skor = 13 AND jumlah_tembakan = 2");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 4);
}

TEST(SessionSurvives, AFinishedChallengeOutlivesKillNineAtAnyMomentAfterThePageSaysSo) {
  Program program;
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_ms(0, 50);
  int finished = 0;
  for (bool locked : {false, true, false, true}) {
    SCOPED_TRACE(locked ? "database held by another program" : "database free");
    program.start();
    auto c = program.client();
    ASSERT_EQ(c.Post("/sesi/mulai", "nama=Kilat&target=kertas&tipe=challenge&challenge_kind=shot_count&target_tembakan=1",
                     kForm)
                  ->status,
              302);
    std::optional<ForeignLock> lock;
    if (locked) lock.emplace(program.data() / "vorelin.db");
    auto hit = c.Post("/api/hit", R"({"nilai": 10})", "application/json");
    ASSERT_TRUE(hit && hit->status == 200);
    ASSERT_EQ(nlohmann::json::parse(hit->body)["selesai"], true);  // what the live page shows
    ++finished;

    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    program.child().signal(SIGKILL);
    ASSERT_TRUE(program.child().wait(10s));
    lock.reset();
    EXPECT_GE(program.rows() + program.pending(), finished) << program.output();
  }
  // The next start stores what was pending, each session exactly once.
  program.start();
  EXPECT_TRUE(testsupport::wait_until([&] { return program.pending() == 0 && program.rows() == finished; }, 15s))
      << program.rows() << " stored, " << program.pending() << " pending\n" << program.dump();
  program.child().signal(SIGTERM);
  program.child().wait(10s);
}
