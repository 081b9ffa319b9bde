// Scoring and the challenge rules of the live session, on a controlled clock.
#include "session/live.h"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "session/db.h"
#include "session/live_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "vision/detector.h"

namespace {

// Adds a one-line start to the shared fixture. It drops the address that `live.start` answers, so
// a start refused for want of a calibration goes unnoticed here; a test on a target that needs one
// must write the file first. The default "foo" is an unknown target and needs none.
struct Fixture : testsupport::LiveFixture {
  void start(std::string tipe, std::string kind, std::string n, std::string target = "foo") {
    session::StartForm f;
    f.target = target;
    f.tipe = tipe;
    f.challenge_kind = kind;
    f.target_tembakan = n;
    live.start(f);
  }
};

}  // namespace

// The figure is a whole percentage, and a tie goes to the even neighbour: 1 of 8 is 12.5 and gives
// 12, while 3 of 8 is 37.5 and gives 38. Plain rounding up would fail on 1/8 and 5/8. No shots at
// all give 0 instead of a division by zero.
TEST(Accuracy, RoundsHalvesToEven) {
  const struct {
    std::size_t hits, shots;
    std::int64_t want;
  } cases[] = {{0, 0, 0},  {1, 8, 12}, {3, 8, 38}, {1, 3, 33}, {2, 3, 67},
               {1, 2, 50}, {5, 8, 62}, {7, 8, 88}, {4, 4, 100}};
  for (const auto& c : cases) EXPECT_EQ(session::accuracy(c.hits, c.shots), c.want) << c.hits << "/" << c.shots;
}

// A count that is absent, empty, not a number or zero falls back to 10, but a negative one is
// raised to 1, so "0" and "-4" end differently. Spaces around the number are ignored. An absent or
// unknown kind becomes shot_count.
TEST(StartForm, DefaultsAndCountRules) {
  const struct {
    std::optional<std::string> n;
    std::optional<std::string> kind;
    std::int64_t want_n;
    std::string want_kind;
  } cases[] = {
      {"0", "shot_count", 10, "shot_count"},  {"", "hit_count", 10, "hit_count"},  {std::nullopt, {}, 10, "shot_count"},
      {"abc", "x", 10, "shot_count"},         {"-4", "hit_count", 1, "hit_count"}, {"3", "shot_count", 3, "shot_count"},
      {" 7 ", "shot_count", 7, "shot_count"},
  };
  for (const auto& c : cases) {
    Fixture f;
    session::StartForm form;
    form.target = "foo";
    form.tipe = "challenge";
    form.challenge_kind = c.kind;
    form.target_tembakan = c.n;
    EXPECT_EQ(f.live.start(form), "/sesi/live");
    auto st = f.state();
    EXPECT_EQ(st["challenge"]["target_n"], c.want_n) << c.n.value_or("(absent)");
    EXPECT_EQ(st["challenge"]["kind"], c.want_kind);
  }
}

TEST(StartForm, NamesLabelsAndCalibrationRedirects) {
  Fixture f;
  // A name of nothing but spaces counts as no name and gets the default.
  session::StartForm blank;
  blank.nama = "   ";
  blank.target = "foo";
  EXPECT_EQ(f.live.start(blank), "/sesi/live");
  EXPECT_EQ(f.state()["nama"], "Penembak");
  EXPECT_EQ(f.live.live_page()->at("mode_label"), "foo \u00b7 Free Fire");

  // Mixed targets need both calibrations; with only the paper one nothing starts.
  testsupport::write_file(f.dir / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
  session::StartForm mixed;
  mixed.target = "campuran";
  // Keeps the session that is live now, to show below that a refused start neither ends nor
  // replaces it: the same object must still be current after the redirect.
  auto before = f.live.current();
  EXPECT_EQ(f.live.start(mixed), "/kalibrasi?perlu=campuran");
  EXPECT_EQ(f.live.current(), before);

  session::StartForm odd;
  odd.target = "a&b=c";  // an unknown target needs nothing; it is escaped only in the URL
  odd.tipe = "challenge";
  EXPECT_EQ(f.live.start(odd), "/sesi/live");
  EXPECT_EQ(f.live.live_page()->at("mode_label"), "a&b=c \u00b7 Challenge");

  // This start passes because the paper calibration written for the mixed case above is still in
  // the directory; moved ahead of that write, it would be redirected.
  session::StartForm paper;
  paper.target = "kertas";
  EXPECT_EQ(f.live.start(paper), "/sesi/live");
  EXPECT_EQ(f.live.live_page()->at("mode_label"), "Sasaran Kertas \u00b7 Free Fire");
  EXPECT_EQ(f.detector.mode(), vision::Target::Kertas);
  EXPECT_TRUE(f.detector.running());
}

// The shots fall at 5.0, 6.5 and 8.0 s after the start, so the challenge lasts 8.0 - 5.0 = 3.0 s.
// One hit in three shots gives the accuracy of 33.
TEST(Challenge, ShotCountCompletesAndDropsLaterShots) {
  Fixture f;
  f.start("challenge", "shot_count", "3");
  EXPECT_EQ(f.state()["timer"], 0.0);
  f.clock += 5;  // time before the first shot does not count
  // The clock also moves after the last shot, so it stands 4.5 s past the first one when the state
  // is read. A timer still running would show 4.5 instead of 3.0.
  for (int v : {0, 0, 10}) {
    f.live.on_shot(v);
    f.clock += 1.5;
  }
  f.live.wait_until_stored(std::chrono::seconds(5));  // "selesai" is said only once it is stored
  auto st = f.state();
  EXPECT_EQ(st["selesai"], true);
  EXPECT_EQ(st["skor"], 10);
  EXPECT_EQ(st["akurasi"], 33);
  EXPECT_EQ(st["challenge"]["sisa"], 0);
  EXPECT_DOUBLE_EQ(st["challenge"]["durasi_challenge"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(st["timer"].get<double>(), 3.0);  // stopped at completion

  // The session is still active here, so it is the completed challenge that drops this shot, not
  // the lack of a session.
  f.live.on_shot(9);
  EXPECT_EQ(f.state()["jumlah"], 3);

  auto rows = f.wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["mode"], "foo/challenge");
  EXPECT_EQ(rows[0]["skor"], 10);
  EXPECT_EQ(rows[0]["jumlah_tembakan"], 3);
  EXPECT_EQ(rows[0]["akurasi"], 33);
  EXPECT_EQ(rows[0]["target_n"], 3);
  EXPECT_DOUBLE_EQ(rows[0]["durasi_challenge"].get<double>(), 3.0);
  EXPECT_EQ(nlohmann::json::parse(rows[0]["shots"].get<std::string>()),
            nlohmann::json::parse(R"([{"nilai":0,"t":0.0,"t0":5.0},{"nilai":0,"t":1.5,"t0":6.5},)"
                                  R"({"nilai":10,"t":3.0,"t0":8.0}])"));  // t0: from the start, t: from the first shot
  // The completed challenge stays live until it is finished by hand.
  EXPECT_EQ(f.state()["aktif"], true);
}

// A miss leaves the remaining count alone, so the values 0, 5, 0, 7 take it through 2, 1, 1, 0.
// The time still runs from the first shot though that one missed: the second hit comes three steps
// of 0.25 s later, which makes 0.75.
TEST(Challenge, HitCountCountsOnlyHits) {
  Fixture f;
  f.start("challenge", "hit_count", "2", "baja_lain");
  std::vector<int> sisa;
  for (int v : {0, 5, 0, 7}) {
    f.live.on_shot(v);
    sisa.push_back(f.state()["challenge"]["sisa"]);
    f.clock += 0.25;
  }
  EXPECT_EQ(sisa, (std::vector<int>{2, 1, 1, 0}));
  f.live.wait_until_stored(std::chrono::seconds(5));
  auto st = f.state();
  EXPECT_EQ(st["selesai"], true);
  EXPECT_DOUBLE_EQ(st["challenge"]["durasi_challenge"].get<double>(), 0.75);
  EXPECT_EQ(f.wait_rows(1).size(), 1u);
}

// Re-arming needs all three together: a target with steel in it, a challenge, and the hit_count
// kind. Each false case breaks just one of them.
TEST(Challenge, AutoRearmOnlyForHitCountOnSteel) {
  const struct {
    const char* target;
    const char* tipe;
    const char* kind;
    bool want;
  } cases[] = {{"baja", "challenge", "hit_count", true},
               {"campuran", "challenge", "hit_count", true},
               {"kertas", "challenge", "hit_count", false},
               {"baja", "challenge", "shot_count", false},
               {"baja", "free_fire", "hit_count", false}};
  for (const auto& c : cases) {
    Fixture f;
    // Both calibrations are written for each case so that no start is redirected. Without them a
    // case that expects false could pass with no session started at all.
    testsupport::write_file(f.dir / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
    testsupport::write_file(f.dir / "zone.json", R"({"version": 2, "zones": [{"cx": 5, "cy": 5, "r": 3}]})");
    f.start(c.tipe, c.kind, "5", c.target);
    EXPECT_EQ(f.detector.auto_rearm(), c.want) << c.target << " " << c.tipe << " " << c.kind;
  }
}

// Free fire measures from the start of the session, unlike a challenge: the shot 2.0 s in is
// stored with t = 2.0, where a challenge would give its first shot 0.0.
TEST(FreeFire, TimerRunsFromTheStartAndShotTimesFromTheStart) {
  Fixture f;
  f.start("free_fire", "", "");
  f.clock += 2.0;
  EXPECT_DOUBLE_EQ(f.state()["timer"].get<double>(), 2.0);
  f.live.on_shot(8);
  f.clock += 1.25;
  EXPECT_DOUBLE_EQ(f.state()["durasi"].get<double>(), 3.25);
  EXPECT_EQ(f.state()["challenge"], nullptr);
  EXPECT_EQ(f.state()["selesai"], false);

  // Finishing by hand stores before it returns, so the rows are read at once, without the wait an
  // automatic finish needs.
  f.live.finish_by_hand();
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["target_n"], nullptr);
  EXPECT_EQ(rows[0]["durasi_challenge"], nullptr);
  EXPECT_DOUBLE_EQ(rows[0]["durasi"].get<double>(), 3.25);
  EXPECT_EQ(nlohmann::json::parse(rows[0]["shots"].get<std::string>())[0]["t"], 2.0);
  EXPECT_EQ(f.state()["aktif"], false);
}

// However many times and by whichever call a session is finished, it leaves one row.
TEST(Finish, StoresOnceAndKeepsByHandTimes) {
  Fixture f;
  f.start("challenge", "shot_count", "10");
  f.clock += 4;
  f.live.finish_session();
  f.live.finish_session();
  f.live.finish_by_hand();
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  // No shot: the time since the start, no challenge time, the count kept.
  EXPECT_DOUBLE_EQ(rows[0]["durasi"].get<double>(), 4.0);
  EXPECT_EQ(rows[0]["durasi_challenge"], nullptr);
  EXPECT_EQ(rows[0]["target_n"], 10);

  // Ended by hand before its ten shots, a challenge with at least one shot still gets a challenge
  // time, from the first shot to the finish: 2.5 s, without the 1 s before it.
  f.start("challenge", "shot_count", "10");
  f.clock += 1;
  f.live.on_shot(3);
  f.clock += 2.5;
  f.live.finish_by_hand();
  rows = f.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[1]["durasi_challenge"].get<double>(), 2.5);
}

// The 10 scored in the first session is lost on purpose: the only row stored is the second
// session's, with a score of 0.
TEST(Finish, NewStartDropsAnUnsavedSession) {
  Fixture f;
  f.start("free_fire", "", "");
  f.live.on_shot(10);
  f.start("free_fire", "", "");
  EXPECT_EQ(f.state()["jumlah"], 0);
  f.live.finish_by_hand();
  EXPECT_EQ(f.rows().size(), 1u);
  EXPECT_EQ(f.rows()[0]["skor"], 0);
}

// Renaming the table makes the insert fail outright. The session still ends, and its row waits in
// the pending file until a retry, which runs without any call from the test, finds the table
// again.
TEST(Finish, ARefusedStoreIsKeptAndStoredOnceTheDatabaseIsBack) {
  Fixture f;
  f.start("free_fire", "", "");
  f.live.on_shot(9);
  {
    sql::Db db(f.dir / "vorelin.db");
    db.exec("ALTER TABLE sesi RENAME TO sesi_lama");
  }
  EXPECT_EQ(f.live.finish_by_hand(), session::FinishResult::Pending);
  EXPECT_EQ(f.state()["aktif"], false);
  EXPECT_EQ(f.live.pending_saves(), 1u);
  EXPECT_TRUE(std::filesystem::exists(f.dir / session::PENDING_FILE));
  {
    sql::Db db(f.dir / "vorelin.db");
    db.exec("ALTER TABLE sesi_lama RENAME TO sesi");
  }
  auto rows = f.wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["skor"], 9);
  // The count drops as soon as the row is stored; the file goes a moment later.
  testsupport::wait_until(
      [&] { return f.live.pending_saves() == 0 && !std::filesystem::exists(f.dir / session::PENDING_FILE); },
      std::chrono::seconds(5));
  EXPECT_EQ(f.live.pending_saves(), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.dir / session::PENDING_FILE));
  EXPECT_EQ(f.rows().size(), 1u);
}

// What keeps a finished session out of the database for a while: another program holding a
// write lock, or a database that refuses writes.
class Blocker {
 public:
  // The lock is held by an open transaction on this object's own connection, and other connections
  // can still read meanwhile, which the tests rely on when they check that no row has landed. The
  // trigger is part of the database itself, so it fails inserts from every connection and stays
  // until `release` drops it.
  Blocker(const std::filesystem::path& db_path, bool lock) : db_(db_path), lock_(lock) {
    if (lock_)
      db_.exec("BEGIN IMMEDIATE");
    else
      db_.exec("CREATE TRIGGER tolak BEFORE INSERT ON sesi BEGIN SELECT RAISE(FAIL, 'hanya baca'); END");
  }
  // Call it once: SQLite reports an error for a ROLLBACK without a transaction and for dropping a
  // trigger that is gone.
  void release() {
    if (lock_)
      db_.exec("ROLLBACK");
    else
      db_.exec("DROP TRIGGER tolak");
  }

 private:
  sql::Db db_;
  bool lock_;
};

// Runs both kinds of blockage against both ways of finishing. The first shot scores 7; by hand
// that is the whole score, while the automatic finish needs the second shot and stores 7 + 3 = 10.
TEST(Finish, ABlockedStoreIsKeptAndLandsExactlyOnceWhenTheDatabaseIsFree) {
  for (bool lock : {true, false}) {
    for (bool by_hand : {true, false}) {
      SCOPED_TRACE(std::string(lock ? "write lock held" : "writes refused") + (by_hand ? ", by hand" : ", automatic"));
      Fixture f;
      f.start("challenge", "shot_count", "2");
      f.live.on_shot(7);
      // Set up only after the start and the first shot, so that storing the finished session is
      // what meets the blockage.
      Blocker blocker(f.dir / "vorelin.db", lock);
      if (by_hand) {
        EXPECT_EQ(f.live.finish_by_hand(), session::FinishResult::Pending);
        EXPECT_EQ(f.state()["aktif"], false);
      } else {
        f.live.on_shot(3);  // completes the challenge; its finisher cannot store it
        // Called finished only once it is safe in the pending file.
        testsupport::wait_until([&] { return f.state()["selesai"] == true; }, std::chrono::seconds(5));
        EXPECT_EQ(f.state()["selesai"], true);
      }
      EXPECT_EQ(f.live.pending_saves(), 1u);
      EXPECT_TRUE(f.rows().empty());
      EXPECT_TRUE(std::filesystem::exists(f.dir / session::PENDING_FILE));

      blocker.release();
      auto rows = f.wait_rows(1);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["skor"], by_hand ? 7 : 10);
      testsupport::wait_until(
          [&] { return f.live.pending_saves() == 0 && !std::filesystem::exists(f.dir / session::PENDING_FILE); },
          std::chrono::seconds(5));
      EXPECT_EQ(f.live.pending_saves(), 0u);
      EXPECT_FALSE(std::filesystem::exists(f.dir / session::PENDING_FILE));
      // A later finish by hand of the completed challenge stores nothing more.
      f.live.finish_by_hand();
      EXPECT_EQ(f.rows().size(), 1u);
    }
  }
}

// The sum is checked at both ends of the 64-bit range. After one max a second would overflow;
// adding min then brings the score to max + min = -1, from where another min would go below the
// range. A refused shot changes neither score nor count, hence two shots and -1.
TEST(Shot, AValueThatWouldOverflowTheScoreIsRefused) {
  Fixture f;
  f.start("free_fire", "", "");
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(f.live.on_shot(max), session::ShotResult::Recorded);
  EXPECT_EQ(f.live.on_shot(max), session::ShotResult::TooLarge);
  EXPECT_EQ(f.live.on_shot(std::numeric_limits<std::int64_t>::min()), session::ShotResult::Recorded);
  EXPECT_EQ(f.live.on_shot(std::numeric_limits<std::int64_t>::min()), session::ShotResult::TooLarge);
  auto st = f.state();
  EXPECT_EQ(st["jumlah"], 2);
  EXPECT_EQ(st["skor"], -1);
}

TEST(Finish, AnAutomaticFinishStopsItsOwnCameraAndLeavesALaterSessionsRunning) {
  for (bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "a new session started while storing" : "nothing started since");
    Fixture f;
    f.start("challenge", "shot_count", "1");
    ASSERT_TRUE(f.detector.running());
    // Each start of the camera has its own run number. The finisher must stop only the run of the
    // session it stores, so the first number is kept to prove that the later start really got
    // another.
    const auto first_run = f.live.current()->detector_run.load();
    {
      // The database is held, so the finisher is still storing when the shooter moves on.
      Blocker blocker(f.dir / "vorelin.db", true);
      // The shot returns although the database is held, because storing happens on the finisher's
      // thread. That leaves room for the next session to start before the first is stored.
      EXPECT_EQ(f.live.on_shot(5), session::ShotResult::Recorded);  // completes the challenge
      if (moved_on) {
        f.start("free_fire", "", "");
        ASSERT_NE(f.live.current()->detector_run.load(), first_run);
      }
      blocker.release();
    }
    ASSERT_EQ(f.wait_rows(1).size(), 1u);
    if (moved_on) {
      // The finisher stops right after storing; give it that moment and see the new camera live.
      EXPECT_FALSE(testsupport::wait_until([&] { return !f.detector.running(); }, std::chrono::milliseconds(300)));
    } else {
      EXPECT_TRUE(testsupport::wait_until([&] { return !f.detector.running(); }, std::chrono::seconds(5)));
    }
  }
}

// The sign picks the direction and the text shows the size alone: -2 across reads as 2.0 mm to the
// left, 3.5 as 3.5 mm up, while "mm" keeps the signed values. The files are written after the
// fixture is built, so the correction must be read later than construction.
TEST(StartForm, ThePaperLivePageSaysWhichAimCorrectionScoresIt) {
  Fixture f;
  testsupport::write_file(f.dir / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
  testsupport::write_file(f.dir / "settings.json", R"({"koreksi_mm": [-2, 3.5]})");
  const struct {
    const char* target;
    nlohmann::ordered_json want;
  } cases[] = {
      {"kertas", {{"teks", "Koreksi titik bidik: 2.0 mm ke kiri, 3.5 mm ke atas"}, {"mm", {-2.0, 3.5}}}},
      {"foo", nullptr},  // no paper scored, nothing to say
  };
  for (const auto& c : cases) {
    session::StartForm form;
    form.target = c.target;
    ASSERT_EQ(f.live.start(form), "/sesi/live") << c.target;
    EXPECT_EQ(f.live.live_page()->at("koreksi"), c.want) << c.target;
  }
}
