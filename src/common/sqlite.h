// A thin RAII layer over SQLite: one connection, prepared statements with bound values only.
// Every connection waits for a busy database instead of failing, so a page read and a session
// store at the same moment never see "database is locked".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

struct Error : std::runtime_error {
  explicit Error(const std::string& what, bool busy_ = false) : std::runtime_error(what), busy(busy_) {}
  // Another connection or program holds the database locked: the same request may work later.
  bool busy = false;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view text);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, const Value& v);  // 1-based, like SQLite
  bool step();                            // true while a row is available
  void run();                             // step through to the end

  int columns() const;
  std::string name(int col) const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  // The current row as an object keyed by column name, NULL as null.
  nlohmann::json row() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  explicit Db(const std::filesystem::path& path);  // throws sql::Error
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;

  // How long a statement waits for another connection's lock before failing with "busy".
  void set_busy_timeout(int ms);
  void exec(std::string_view text);  // statements without values only
  Stmt prepare(std::string_view text);
  std::int64_t last_insert_id() const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace sql
