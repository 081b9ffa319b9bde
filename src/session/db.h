// The session database: the `sesi` table, its migration, and connections to it.
#pragma once

#include <filesystem>

#include "common/sqlite.h"

namespace session {

// A challenge's kind ("shot_count", "hit_count") lives beside `sesi`, keyed by its id, so the
// table's columns (and every reader of `SELECT *`) stay as they were. Rows stored before it have
// none; their kind is inferred from the shots they fired.
extern const char* const SESI_JENIS_DDL;

// Creates the table if missing and adds the columns later versions introduced. Throws on any
// database error: the application must not start on a database it cannot use.
void init_db(const std::filesystem::path& db_path);

// A fresh connection (creating the data directory if needed).
sql::Db open_db(const std::filesystem::path& db_path);

}  // namespace session
