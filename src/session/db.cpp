/*
 * Opens the session database and brings its schema up to date. The migration works from the
 * columns found, not a stored version number, so it can run at every start, on a new or an old
 * file. It is one transaction: all of it applies or none.
 */
#include "session/db.h"

#include <set>
#include <string>

namespace session {

const char* const SESI_JENIS_DDL =
    "CREATE TABLE IF NOT EXISTS sesi_jenis (sesi_id INTEGER PRIMARY KEY, jenis TEXT NOT NULL)";

sql::Db open_db(const std::filesystem::path& db_path) {
  std::filesystem::create_directories(db_path.parent_path());
  return sql::Db(db_path);
}

void init_db(const std::filesystem::path& db_path) {
  sql::Db db = open_db(db_path);
  // Takes the write lock before the columns are read, so two processes starting together cannot
  // both add the same column.
  db.exec("BEGIN IMMEDIATE");
  try {
    db.exec(R"(CREATE TABLE IF NOT EXISTS sesi (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      nama TEXT NOT NULL,
      mode TEXT NOT NULL,
      waktu TEXT NOT NULL,
      skor INTEGER NOT NULL,
      durasi REAL NOT NULL,
      jumlah_tembakan INTEGER NOT NULL,
      akurasi INTEGER NOT NULL,
      shots TEXT
    ))");
    std::set<std::string> have;
    auto info = db.prepare("PRAGMA table_info(sesi)");
    while (info.step()) have.insert(info.text(1));
    // Columns added after the first release, in the order they were introduced.
    const std::pair<const char*, const char*> later[] = {
        {"tipe", "ALTER TABLE sesi ADD COLUMN tipe TEXT"},
        {"target_n", "ALTER TABLE sesi ADD COLUMN target_n INTEGER"},
        {"durasi_challenge", "ALTER TABLE sesi ADD COLUMN durasi_challenge REAL"},
        {"saksi", "ALTER TABLE sesi ADD COLUMN saksi TEXT"},
        {"jarak_m", "ALTER TABLE sesi ADD COLUMN jarak_m REAL"},
    };
    // SQLite's ADD COLUMN has no IF NOT EXISTS. A new table gets these columns here too.
    for (const auto& [name, ddl] : later)
      if (!have.count(name)) db.exec(ddl);
    db.exec(SESI_JENIS_DDL);
    db.exec("COMMIT");
  } catch (...) {
    // A failing rollback must not replace the original error, rethrown below.
    try {
      db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace session
