// Pending sessions meeting the database again: a session already stored before a crash is not
// stored twice, and two sessions that merely look alike (same name, second and shots) are both
// kept.
#include "session/store.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "session/db.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

session::SessionRow quick_challenge(std::string kunci) {
  session::SessionRow row;
  row.nama = "Kilat";
  row.mode = "kertas/challenge";
  row.waktu = "2026-12-17 08:15:44";
  row.skor = 10;
  row.jumlah_tembakan = 1;
  row.akurasi = 100;
  row.shots = R"([{"nilai":10,"t":0.0,"t0":0.001}])";
  row.tipe = "challenge";
  row.target_n = 1;
  row.kunci = std::move(kunci);
  return row;
}

}  // namespace

TEST(SessionStore, PendingRowsLandOncePerSessionNotOncePerLook) {
  const std::string a = session::new_session_key(), b = session::new_session_key();
  ASSERT_EQ(a.size(), 32u);
  ASSERT_NE(a, b);
  struct Case {
    const char* name;
    std::vector<std::string> stored_before;  // keys already in the database
    std::vector<std::string> pending;        // keys in the pending file ("" = a file from before keys)
    int rows_after;
  };
  const Case cases[] = {
      {"two look-alike sessions, neither stored", {}, {a, b}, 2},
      {"one stored before the crash, its look-alike not", {a}, {a, b}, 2},
      {"both stored before the crash", {a, b}, {a, b}, 2},
      {"a keyless row already stored", {""}, {""}, 1},
      {"a keyless row not yet stored", {}, {""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path db = dir / "vorelin.db", pending = dir / "sesi_tertunda.json";
    session::init_db(db);
    {
      session::SessionStore first(db, dir / "lain.json");
      for (const auto& key : c.stored_before) ASSERT_FALSE(first.save(quick_challenge(key)));
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& key : c.pending) rows.push_back(quick_challenge(key).to_json());
    testsupport::write_file(pending, rows.dump());

    session::SessionStore store(db, pending);
    EXPECT_TRUE(testsupport::wait_until([&] { return store.pending() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(testsupport::count_rows(db), c.rows_after);
  }
}
