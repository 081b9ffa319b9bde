/*
 * Wraps one SQLite connection and its prepared statements, turning failures into thrown Errors
 * whose busy flag marks lock conflicts. A caller prepares text, binds values, then steps and reads
 * columns of the current row. Stmt keeps the raw connection handle, so each Stmt must be destroyed
 * before its Db: sqlite3_close refuses while statements are unfinalized.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

namespace sql {

namespace {
bool is_busy(int code) {
  // Example: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
  code &= 0xff;  // the primary code of an extended one
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  // The message and code belong to the connection's latest failed call, so this must run before
  // another call on it.
  throw Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"), db && is_busy(sqlite3_errcode(db)));
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view text) : db_(db) {
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt_, nullptr) != SQLITE_OK)
    fail(db, "prepare");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

// Bind before the first step: SQLite rejects binding on a statement that is under way, and this
// class has no reset.
Stmt& Stmt::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(v);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may be gone by the time step runs.
    rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) fail(db_, "bind");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Stmt::run() {
  while (step()) {
  }
}

int Stmt::columns() const { return sqlite3_column_count(stmt_); }
std::string Stmt::name(int col) const { return sqlite3_column_name(stmt_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // Asked after column_text, which may convert the value: this is the converted length, and it
  // keeps embedded zero bytes. NULL yields an empty string, so only is_null tells the two apart.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

nlohmann::json Stmt::row() const {
  nlohmann::json out = nlohmann::json::object();
  // Columns sharing a name collapse into one key holding the last value; blobs take the text
  // branch.
  for (int c = 0; c < columns(); ++c) {
    switch (sqlite3_column_type(stmt_, c)) {
      case SQLITE_NULL:
        out[name(c)] = nullptr;
        break;
      case SQLITE_INTEGER:
        out[name(c)] = int64(c);
        break;
      case SQLITE_FLOAT:
        out[name(c)] = real(c);
        break;
      default:
        out[name(c)] = text(c);
        break;
    }
  }
  return out;
}

Db::Db(const std::filesystem::path& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle, which owns the message: copy it, then close here,
    // because the destructor won't run after a throw.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("open " + path.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Db::~Db() { sqlite3_close(db_); }

// Nulling the source leaves one owner; closing a null handle does nothing.
Db::Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

void Db::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Db::exec(std::string_view text) {
  // sqlite3_exec needs a terminated string, which a string_view doesn't promise.
  std::string s(text);
  char* err = nullptr;
  if (int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err ? err : "exec failed";
    sqlite3_free(err);
    throw Error(msg, is_busy(rc));
  }
}

Stmt Db::prepare(std::string_view text) { return Stmt(db_, text); }

std::int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace sql
