// The session table as each kind of existing database leaves it after start-up: created fresh,
// migrated from the first releases with the old rows kept (and readable by the history), or
// already current. A second start never changes anything.
#include "session/db.h"

#include <gtest/gtest.h>

#include "session/history.h"
#include "support/temp_dir.h"

namespace {

// Nine columns, five short of the list the test wants: tipe, target_n, durasi_challenge, saksi and
// jarak_m have to be added by init_db.
const char* kFirstReleaseTable =
    "CREATE TABLE sesi (id INTEGER PRIMARY KEY AUTOINCREMENT, nama TEXT NOT NULL, mode TEXT NOT NULL, waktu TEXT "
    "NOT NULL, skor INTEGER NOT NULL, durasi REAL NOT NULL, jumlah_tembakan INTEGER NOT NULL, akurasi INTEGER NOT "
    "NULL, shots TEXT)";
// The shots are a bare comma list with uneven spacing, not JSON, and carry no times. The history
// must still read them as 7, 8 and 10, which add up to the stored score of 25.
const char* kFirstReleaseRow =
    "INSERT INTO sesi (nama, mode, waktu, skor, durasi, jumlah_tembakan, akurasi, shots) VALUES "
    "('Lama', 'kertas/free_fire', '2024-01-01 10:00:00', 25, 30.5, 3, 100, '7, 8,10')";

std::vector<std::string> columns(const std::filesystem::path& path) {
  sql::Db db(path);
  auto st = db.prepare("PRAGMA table_info(sesi)");
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.text(1) + ":" + st.text(2));
  return names;
}

}  // namespace

TEST(Database, EveryKindOfExistingDatabaseEndsWithTheCurrentTableAndItsRows) {
  // The comparison is ordered. SQLite appends a column added by ALTER TABLE at the end, so a fresh
  // table has to declare the later columns last to match a migrated one.
  const std::vector<std::string> want{"id:INTEGER",
                                      "nama:TEXT",
                                      "mode:TEXT",
                                      "waktu:TEXT",
                                      "skor:INTEGER",
                                      "durasi:REAL",
                                      "jumlah_tembakan:INTEGER",
                                      "akurasi:INTEGER",
                                      "shots:TEXT",
                                      "tipe:TEXT",
                                      "target_n:INTEGER",
                                      "durasi_challenge:REAL",
                                      "saksi:TEXT", "jarak_m:REAL"};
  const struct {
    const char* name;
    std::vector<const char*> before;  // statements run on the database before the start
    bool has_old_row;
  } cases[] = {
      {"no database yet", {}, false},
      {"the first release's table with a row", {kFirstReleaseTable, kFirstReleaseRow}, true},
      {"an empty first release table", {kFirstReleaseTable}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Nothing creates "sub" in the case without a database, so there init_db has to cope with a
    // missing parent directory.
    const auto path = dir / "sub" / "vorelin.db";
    if (!c.before.empty()) {
      std::filesystem::create_directories(path.parent_path());
      // This connection goes out of scope before init_db opens the same path.
      sql::Db db(path);
      for (const char* statement : c.before) db.exec(statement);
    }
    session::init_db(path);
    EXPECT_EQ(columns(path), want);
    session::init_db(path);  // a second start changes nothing
    EXPECT_EQ(columns(path), want);

    sql::Db db(path);
    // table_info does not report AUTOINCREMENT, so the stored CREATE text is searched instead.
    // Without that keyword SQLite may give the id of a deleted last row to a new one. The search
    // is literal: case and spacing count.
    auto sql = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'sesi'");
    ASSERT_TRUE(sql.step());
    EXPECT_NE(sql.text(0).find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);

    const nlohmann::ordered_json page = session::riwayat_context(db);
    if (!c.has_old_row) {
      EXPECT_TRUE(page["sesi"].empty());
      continue;
    }
    ASSERT_EQ(page["sesi"].size(), 1u);
    const auto& row = page["sesi"][0];
    EXPECT_EQ(row["nama"], "Lama");
    // Columns the old row never had read as null; its "kertas/free_fire" mode is not split up to
    // fill tipe.
    EXPECT_EQ(row["tipe"], nullptr);
    EXPECT_EQ(row["target_n"], nullptr);
    EXPECT_EQ(row["durasi_challenge"], nullptr);
    EXPECT_EQ(row["saksi"], nullptr);  // listened to no click: no detection rate
    EXPECT_EQ(row["shots_list"], nlohmann::ordered_json::parse(R"([{"nilai": 7, "t": null}, {"nilai": 8, "t": null},
                                                                  {"nilai": 10, "t": null}])"));
    // The old row still ranks by score, but with no challenge time it must stay out of the
    // challenge board and the home page's best challenge.
    EXPECT_EQ(page["leaderboard"], nlohmann::ordered_json::parse(R"([{"nama": "Lama", "skor": 25}])"));
    EXPECT_EQ(page["challenge_lb"], nlohmann::ordered_json::array());
    EXPECT_EQ(session::home_stats(db)["challenge_terbaik"], nullptr);
  }
}
