// Finished sessions on their way into `sesi`. No finished session is ever lost: a store that
// fails (a busy or locked database, a full disk, a read-only file) keeps the row, in memory and
// in a small pending file written atomically, and tries again with a growing pause until it
// succeeds; rows still pending when the program ends are stored after the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/owned_thread.h"

namespace session {

// One `sesi` row as the live session computes it at the finish.
struct SessionRow {
  std::string nama, mode, waktu;  // waktu: local time of the finish, YYYY-MM-DD HH:MM:SS
  std::int64_t skor = 0;
  double durasi = 0.0;
  std::int64_t jumlah_tembakan = 0;
  std::int64_t akurasi = 0;
  std::string shots;  // the JSON array text
  std::string tipe;
  std::optional<std::int64_t> target_n;
  std::optional<double> durasi_challenge;
  std::optional<std::string> saksi;  // the trigger-click counts as JSON text, when clicks were sent
  std::optional<double> jarak_m;  // shooting distance in metres, when the shooter gave it
  std::optional<std::string> jenis;  // a challenge's kind, kept in `sesi_jenis` beside the row
  // Names this session alone, so a retry can tell "already stored" from "another session that
  // happens to look the same" (two quick one-shot challenges finish with identical rows). Empty
  // in pending files written before sessions had one.
  std::string kunci;

  nlohmann::json to_json() const;
  static std::optional<SessionRow> from_json(const nlohmann::json& doc);
};

// A new random session key: 32 hex digits.
std::string new_session_key();

// The current local time as `waktu` holds it.
std::string local_time_text(double epoch_seconds);

class SessionStore {
 public:
  static constexpr double RETRY_FIRST = 1.0;  // seconds before the first retry
  static constexpr double RETRY_MAX = 30.0;   // longest pause between retries
  static constexpr int BUSY_WAIT_MS = 1000;   // a finish waits this long for a locked database

  // Rows left pending by an earlier run are read from `pending_file` and retried at once.
  SessionStore(std::filesystem::path db_path, std::filesystem::path pending_file);
  ~SessionStore();  // stops retrying; what is still pending stays in the file
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Stores the row now. On failure the row is kept for the retries and the answer says why.
  std::optional<std::string> save(const SessionRow& row);
  // Rows waiting to be stored.
  std::size_t pending() const;

 private:
  // Inserts the row unless an identical row is already there (a retry whose first attempt did
  // commit, or a pending file written just before a crash); throws sql::Error on failure.
  void insert(const SessionRow& row, bool check_stored) const;
  void keep(const SessionRow& row);
  void write_pending();
  void ensure_retrying();
  void retry_loop(common::StopSignal& stop);

  const std::filesystem::path db_path_;
  const std::filesystem::path pending_file_;

  mutable std::mutex m_;  // guards rows_, retrying_ and generation_
  std::vector<SessionRow> rows_;
  bool retrying_ = false;
  std::uint64_t generation_ = 0;

  std::mutex file_mutex_;  // serialises writes of the pending file; never taken with m_ held
  std::uint64_t written_generation_ = 0;

  // Started by whoever turns `retrying_` on, so only one caller at a time starts it.
  common::OwnedThread retry_;
};

}  // namespace session
