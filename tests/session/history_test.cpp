/*
 * Checks how stored sessions are read back. The parsing cases feed raw text straight to the
 * parser; the database cases insert rows into a fresh table with plain SQL, so no live session is
 * involved, and compare the figures, lists and leaderboards with literal JSON. Those comparisons
 * use ordered JSON, in which the order of keys counts as well as their values. The page tests at
 * the end go through HTTP to a whole test application instead, once with rows to show, once with
 * the database held by another connection and once without its table.
 */
#include "session/history.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/db.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using ojson = nlohmann::ordered_json;

// One stored session; only what a test cares about needs naming.
struct StoredRow {
  std::string nama = "Penembak";
  std::int64_t skor = 0;
  std::int64_t jumlah = 0;
  std::optional<std::string> shots;
  // Optional because the column may be NULL: std::nullopt stores a row without a type, which is a
  // different case from free fire.
  std::optional<std::string> tipe = "free_fire";
  std::optional<std::int64_t> target_n;
  std::optional<double> durasi_challenge;
};

// An empty optional becomes SQL NULL. Both branches are spelled as sql::Value because a plain
// value and nullptr have no common type for the conditional.
template <class T>
sql::Value opt(const std::optional<T>& v) {
  return v ? sql::Value(*v) : sql::Value(nullptr);
}

// Writes the row directly, with a fixed duration of 1.0 and accuracy 0. The time has a resolution
// of one second, so rows of one test usually share it and their ids tell them apart. A missing
// tipe is stored as NULL although mode still reads "baja/free_fire". The column saksi is not set
// here; a test that needs it updates the row afterwards.
void store(sql::Db& db, const StoredRow& s) {
  db.prepare(
        "INSERT INTO sesi (nama, mode, waktu, skor, durasi, jumlah_tembakan, akurasi, shots, tipe, target_n, "
        "durasi_challenge) VALUES (?1, ?2, datetime('now', 'localtime'), ?3, 1.0, ?4, 0, ?5, ?6, ?7, ?8)")
      .bind(1, s.nama)
      .bind(2, "baja/" + s.tipe.value_or("free_fire"))
      .bind(3, s.skor)
      .bind(4, s.jumlah)
      .bind(5, opt(s.shots))
      .bind(6, opt(s.tipe))
      .bind(7, opt(s.target_n))
      .bind(8, opt(s.durasi_challenge))
      .run();
}

// Score and shot count stay 0, so such a row adds to the number of sessions without changing the
// best score or the shot total. An empty time is stored as NULL.
StoredRow challenge(std::string nama, std::int64_t target_n, std::optional<double> time) {
  return {.nama = std::move(nama), .tipe = "challenge", .target_n = target_n, .durasi_challenge = time};
}

// Returns the names in the order the object holds them, which ordered JSON keeps as inserted, so a
// test can check the order of columns too.
std::vector<std::string> keys(const ojson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(ParseShots, ReadsBothStoredFormsAndFallsBackOnAnythingElse) {
  struct Case {
    const char* what;
    std::optional<std::string> raw;
    const char* want;  // shots as [{nilai, t}]
  };
  // Text that does not give a whole list as JSON is split at commas, and only pieces that are
  // integers are kept. "7, 8,, x, 10" loses the empty piece and the x, leaving 7, 8 and 10. "[4,
  // 5, [6]]" splits into "[4", " 5" and " [6]]", of which just the middle one is a number.
  const Case cases[] = {
      {"objects keep value and time as stored",
       R"([{"nilai": 10, "t": 0.0}, {"nilai": 7, "t": 1.234}, {"nilai": 3, "t": "2.5"}])",
       R"([{"nilai": 10, "t": 0.0}, {"nilai": 7, "t": 1.234}, {"nilai": 3, "t": "2.5"}])"},
      {"drill times beside value and time",
       R"([{"nilai": 10, "t": 0.0, "t0": 1.2}, {"nilai": 0, "t": 3.8, "t0": 5.0, "lewat_par": true}])",
       R"([{"nilai": 10, "t": 0.0}, {"nilai": 0, "t": 3.8}])"},
      {"object without t, object without nilai", R"([{"nilai": 5}, {"t": 2.5}])",
       R"([{"nilai": 5, "t": null}, {"nilai": 0, "t": 2.5}])"},
      {"plain numbers", "[7, 8]", R"([{"nilai": 7, "t": null}, {"nilai": 8, "t": null}])"},
      {"plain values by integer coercion", R"(["7", " -2 ", true, false, 3.9, -3.9])",
       R"([{"nilai": 7, "t": null}, {"nilai": -2, "t": null}, {"nilai": 1, "t": null},
           {"nilai": 0, "t": null}, {"nilai": 3, "t": null}, {"nilai": -3, "t": null}])"},
      {"coerced nilai inside objects", R"([{"nilai": "8", "t": 0.5}, {"nilai": true}])",
       R"([{"nilai": 8, "t": 0.5}, {"nilai": 1, "t": null}])"},
      {"empty array", "[]", "[]"},
      {"lone number", "9", R"([{"nilai": 9, "t": null}])"},
      {"lone fraction is read as text, not coerced", "9.5", "[]"},
      {"older comma text", "7, 8,, x, 10",
       R"([{"nilai": 7, "t": null}, {"nilai": 8, "t": null}, {"nilai": 10, "t": null}])"},
      {"older text with signs", "+4,-1", R"([{"nilai": 4, "t": null}, {"nilai": -1, "t": null}])"},
      {"NULL", std::nullopt, "[]"},
      {"empty", "", "[]"},
      {"blanks only", "   ", "[]"},
      {"nilai null throws the whole array away", R"([{"nilai": null}])", "[]"},
      {"non-numeric text element", R"(["7", "x"])", "[]"},
      // The partly read [4, 5] is dropped; the comma reading of the whole text keeps " 5" only.
      {"nested array", "[4, 5, [6]]", R"([{"nilai": 5, "t": null}])"},
      {"nested object", R"([1, {"nilai": {"a": 1}}])", "[]"},
      {"JSON string is read as text with its quotes", R"("12")", "[]"},
      {"JSON object", R"({"nilai": 5})", "[]"},
  };
  for (const auto& c : cases) {
    // Keeps NULL apart from an empty string. The view points into c.raw, which outlives the call.
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(session::shots_json(session::parse_shots(raw)), ojson::parse(c.want)) << c.what;
  }
}

// A fresh database with the current table, as the application creates it.
class HistoryDb : public ::testing::Test {
 protected:
  // The table is created before the test's own connection opens, which is why db_ is an optional
  // filled in the body and not in the initialiser list.
  HistoryDb() : db_path_(dir_ / "vorelin.db") {
    session::init_db(db_path_);
    db_.emplace(db_path_);
  }
  sql::Db& db() { return *db_; }

  // Declaration order matters: db_path_ is built from dir_, and destruction runs backwards, so the
  // connection closes before the directory object goes.
  testsupport::TempDir dir_;
  std::filesystem::path db_path_;
  std::optional<sql::Db> db_;
};

// The best score of no rows is 0, but the best challenge time is null, since a time of 0 would
// read as an unbeatable result.
TEST_F(HistoryDb, EmptyTableGivesZerosAndEmptyLists) {
  EXPECT_EQ(session::home_stats(db()),
            ojson::parse(R"({"total_sesi": 0, "total_tembakan": 0, "skor_terbaik": 0, "penembak": 0,
                             "challenge_terbaik": null})"));
  const ojson page = session::riwayat_context(db());
  EXPECT_EQ(page, ojson::parse(R"({"sesi": [], "leaderboard": [], "challenge_lb": []})"));
}

// Six rows hold 5 + 8 + 3 = 16 shots and three names. The best time is 6.25 over 10 shots, taken
// against 14.5 over 20 without regard to the count; the row without a time is counted as a session
// but does not compete.
TEST_F(HistoryDb, HomeStatsCountEveryRowAndTheFastestChallengeOfAnyCount) {
  store(db(), {.nama = "Ani", .skor = 40, .jumlah = 5});
  store(db(), {.nama = "Ani", .skor = 72, .jumlah = 8});
  // Free fire with a time in the challenge column must not compete.
  store(db(), {.nama = "Budi", .skor = 9, .jumlah = 3, .durasi_challenge = 1.0});
  store(db(), challenge("Budi", 20, 14.5));
  store(db(), challenge("Citra", 10, 6.25));
  store(db(), challenge("Citra", 10, std::nullopt));  // finished by hand before any shot

  EXPECT_EQ(session::home_stats(db()),
            ojson::parse(R"({"total_sesi": 6, "total_tembakan": 16, "skor_terbaik": 72, "penembak": 3,
                             "challenge_terbaik": 6.25})"));
}

TEST_F(HistoryDb, HistoryListsTheFiftyNewestWithEveryColumnAndTheirShots) {
  const std::string shots = R"([{"nilai": 10, "t": 0.0}, {"nilai": 0, "t": 1.25}])";
  // One row more than the list holds: ids run from 1 to 51, so the list must go from 51 down to 2
  // and leave out the oldest.
  for (int i = 1; i <= 51; ++i) store(db(), {.nama = "S" + std::to_string(i), .skor = i, .shots = shots});

  const ojson list = session::recent_sessions(db());
  ASSERT_EQ(list.size(), 50u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["id"], 51 - static_cast<int>(i));

  const ojson& newest = list.front();
  // The table's columns come first, in this order, and the parsed shots_list is added after them
  // while the raw shots text stays in its own column.
  EXPECT_EQ(keys(newest),
            (std::vector<std::string>{"id", "nama", "mode", "waktu", "skor", "durasi", "jumlah_tembakan", "akurasi",
                                      "shots", "tipe", "target_n", "durasi_challenge", "saksi", "jarak_m", "shots_list"}));
  EXPECT_EQ(newest["nama"], "S51");
  EXPECT_EQ(newest["target_n"], nullptr);
  EXPECT_EQ(newest["shots_list"], ojson::parse(shots));
}

TEST_F(HistoryDb, DetectionCountsAreReadOnlyWhenWhole) {
  // The counts agree with each other: 9 matched clicks and 1 without a shot make the 10 clicks.
  const std::string whole = R"({"klik": 10, "cocok": 9, "klik_tanpa_tembakan": 1, "tembakan_tanpa_klik": 2})";
  const struct {
    std::optional<std::string> cell;
    bool shown;
  } cases[] = {
      {whole, true},
      {std::nullopt, false},  // a session that listened to no click
      {"bukan json", false},
      {R"({"klik": 10, "cocok": 9})", false},  // counts missing
      {R"({"klik": 10, "cocok": "9", "klik_tanpa_tembakan": 1, "tembakan_tanpa_klik": 2})", false},
      {R"({"klik": 0, "cocok": 0, "klik_tanpa_tembakan": 0, "tembakan_tanpa_klik": 3})", false},  // no rate
      {"[1, 2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell.value_or("NULL"));
    // Each case starts from an empty table, so the UPDATE without a WHERE touches just the new row
    // and at(0) is that row.
    db().exec("DELETE FROM sesi");
    store(db(), {});
    db().prepare("UPDATE sesi SET saksi = ?1").bind(1, opt(c.cell)).run();
    const ojson row = session::recent_sessions(db()).at(0);
    // A cell that cannot be used gives null for the key; the row itself is still listed.
    EXPECT_EQ(row["saksi"], c.shown ? ojson::parse(whole) : ojson(nullptr));
  }
}

TEST_F(HistoryDb, ScoreLeaderboardKeepsEachNamesBestAndOnlyTheTopTen) {
  // Eleven names for ten places. With P1 raised to 100, the other nine places go to P11 down to
  // P3, and a board that listed rows instead of names could show P1 twice.
  for (int i = 1; i <= 11; ++i) store(db(), {.nama = "P" + std::to_string(i), .skor = i});
  store(db(), {.nama = "P1", .skor = 100});  // P1's best lifts it from last to first

  const ojson board = session::score_leaderboard(db());
  ASSERT_EQ(board.size(), 10u);
  EXPECT_EQ(board.front(), ojson::parse(R"({"nama": "P1", "skor": 100})"));
  EXPECT_EQ(board[1], ojson::parse(R"({"nama": "P11", "skor": 11})"));
  EXPECT_EQ(board.back(), ojson::parse(R"({"nama": "P3", "skor": 3})"));  // P2 falls off
}

// Rows are grouped by name and shot count, so Budi appears twice: the lower of 12.5 and 11.0 for
// ten shots, the lower of 30.0 and 25.5 for twenty. The free fire row and the row without a type
// have shorter times, so they would lead the board if they were let in.
TEST_F(HistoryDb, ChallengeLeaderboardHasOneRowPerShotCountWithItsBestTime) {
  store(db(), challenge("Budi", 10, 12.5));
  store(db(), challenge("Budi", 10, 11.0));
  store(db(), challenge("Budi", 20, 30.0));
  store(db(), challenge("Budi", 20, 25.5));
  store(db(), challenge("Budi", 5, std::nullopt));  // no shot: no time to rank
  store(db(), {.nama = "Budi", .tipe = "free_fire", .durasi_challenge = 1.0});
  store(db(), {.nama = "Budi", .tipe = std::nullopt, .durasi_challenge = 2.0});

  EXPECT_EQ(session::challenge_leaderboard(db()), ojson::parse(R"([
      {"nama": "Budi", "w": 11.0, "target_n": 10, "tipe": "challenge"},
      {"nama": "Budi", "w": 25.5, "target_n": 20, "tipe": "challenge"}])"));
}

// A comparison that ignored case would merge the two names into one row on each board and count
// one shooter. The challenge board puts budi first because 8.0 beats 9.0, the reverse of the score
// board.
TEST_F(HistoryDb, NamesDifferingOnlyInCaseAreDifferentShooters) {
  store(db(), {.nama = "Budi", .skor = 50});
  store(db(), {.nama = "budi", .skor = 40});
  store(db(), challenge("Budi", 10, 9.0));
  store(db(), challenge("budi", 10, 8.0));

  EXPECT_EQ(session::home_stats(db())["penembak"], 2);
  EXPECT_EQ(session::score_leaderboard(db()), ojson::parse(R"([{"nama": "Budi", "skor": 50},
                                                                {"nama": "budi", "skor": 40}])"));
  const ojson lb = session::challenge_leaderboard(db());
  ASSERT_EQ(lb.size(), 2u);
  EXPECT_EQ(lb[0]["nama"], "budi");
  EXPECT_EQ(lb[1]["nama"], "Budi");
}

TEST(HistoryPages, RenderStoredSessionsWithNamesEscaped) {
  testsupport::TestApp t;
  {
    // The inner block closes this connection before the pages are requested.
    sql::Db db(t.app().paths().db_path);
    store(db, {.nama = "<b>Budi</b>", .skor = 42, .jumlah = 5, .shots = "[10, 8]"});
    store(db, challenge("<b>Budi</b>", 10, 7.5));
  }
  auto client = t.client();
  for (const char* path : {"/", "/riwayat"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  auto res = client.Get("/riwayat");
  ASSERT_TRUE(res);
  // Both checks are needed: the first shows that the name reached the page, the second that it did
  // not also appear there unescaped.
  EXPECT_NE(res->body.find("&lt;b&gt;Budi&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(res->body.find("<b>Budi"), std::string::npos);
}

// Another program holding the database keeps neither page from showing: both say why, and the
// history names the session that waits to be stored meanwhile.
TEST(HistoryPages, RenderWhileAnotherProgramHoldsTheDatabase) {
  testsupport::TestApp t;
  // The session below scores paper, so the calibration has to be in place before it starts.
  t.calibrate_paper();
  auto client = t.client();
  ASSERT_EQ(client.Post("/sesi/mulai", "nama=Sabar&target=kertas", "application/x-www-form-urlencoded")->status, 302);
  ASSERT_EQ(client.Post("/api/hit", R"({"nilai": 6})", "application/json")->status, 200);
  sql::Db holder(t.app().paths().db_path);
  // Taken after the start and the shot but before the finish, so it is the store that meets the
  // lock. In SQLite's rollback-journal mode an exclusive transaction keeps readers out as well, so
  // the pages cannot query either.
  holder.exec("BEGIN EXCLUSIVE");
  ASSERT_EQ(client.Post("/sesi/selesai", "", "application/x-www-form-urlencoded")->status, 302);  // pending now
  for (const char* path : {"/", "/riwayat"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_NE(res->body.find("id=\"db-sibuk\""), std::string::npos) << path;
    EXPECT_NE(res->body.find("id=\"simpan-tertunda\""), std::string::npos) << path;
    // A history that cannot be read must not be presented as an empty one.
    EXPECT_EQ(res->body.find("Belum ada sesi tersimpan"), std::string::npos) << path;
  }
  holder.exec("ROLLBACK");
}

// Unlike a held database, which still gives a page with a notice, a failing query is answered as a
// server error.
TEST(HistoryPages, DatabaseErrorAnswers500) {
  testsupport::TestApp t({}, /*init_db=*/false);  // no `sesi` table: every query fails
  auto client = t.client();
  for (const char* path : {"/", "/riwayat"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
  }
}

}  // namespace
