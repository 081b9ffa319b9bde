/*
 * Writes finished sessions to the database and holds on to those it refuses. save tries insert
 * once; if that throws, keep adds the row to rows_, write_pending copies the list to the pending
 * file, and retry_loop later stores rows from the front and drops them from both. The constructor
 * feeds rows left in the file into the same loop. Where both locks are needed, file_mutex_ is
 * taken before m_, and neither is held while insert runs.
 */
#include "session/store.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>

#include "common/data_file.h"
#include "common/json_rules.h"
#include "session/db.h"

namespace session {

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

sql::Value sql_or_null(const std::optional<std::int64_t>& v) { return v ? sql::Value(*v) : sql::Value(nullptr); }
sql::Value sql_or_null(const std::optional<double>& v) { return v ? sql::Value(*v) : sql::Value(nullptr); }
sql::Value sql_or_null(const std::optional<std::string>& v) { return v ? sql::Value(*v) : sql::Value(nullptr); }

}  // namespace

// The keys here must match those from_json reads. An empty optional is written as null, which
// from_json's type checks turn back into none.
nlohmann::json SessionRow::to_json() const {
  return {{"nama", nama},
          {"mode", mode},
          {"waktu", waktu},
          {"skor", skor},
          {"durasi", durasi},
          {"jumlah_tembakan", jumlah_tembakan},
          {"akurasi", akurasi},
          {"shots", shots},
          {"tipe", tipe},
          {"target_n", or_null(target_n)},
          {"durasi_challenge", or_null(durasi_challenge)},
          {"saksi", or_null(saksi)},
          {"jarak_m", or_null(jarak_m)},
          {"jenis", or_null(jenis)},
          {"kunci", kunci}};
}

// Nine fields are required, and one missing or of the wrong type rejects the row, which the
// constructor then counts as unreadable. An optional field of the wrong type is only left empty.
std::optional<SessionRow> SessionRow::from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = doc.find(key);
    return it == doc.end() || !it->is_number_integer() ? std::nullopt : common::to_int(*it);
  };
  const auto real = [&](const char* key) -> std::optional<double> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  SessionRow row;
  auto nama = text("nama"), mode = text("mode"), waktu = text("waktu"), shots = text("shots"), tipe = text("tipe");
  auto skor = integer("skor"), jumlah = integer("jumlah_tembakan"), akurasi = integer("akurasi");
  auto durasi = real("durasi");
  if (!nama || !mode || !waktu || !shots || !tipe || !skor || !jumlah || !akurasi || !durasi) return std::nullopt;
  row.nama = *nama;
  row.mode = *mode;
  row.waktu = *waktu;
  row.shots = *shots;
  row.tipe = *tipe;
  row.skor = *skor;
  row.jumlah_tembakan = *jumlah;
  row.akurasi = *akurasi;
  row.durasi = *durasi;
  row.target_n = integer("target_n");
  row.durasi_challenge = real("durasi_challenge");
  row.saksi = text("saksi");
  row.jarak_m = real("jarak_m");  // absent in files written before distances were kept
  row.kunci = text("kunci").value_or("");
  row.jenis = text("jenis");  // absent in files written before kinds were kept
  return row;
}

std::string new_session_key() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t a = 0, b = 0;
  {
    std::lock_guard lk(m);
    a = gen();
    b = gen();
  }
  char buf[33];
  // Zero padding keeps the length fixed: 16 digits for each half plus the end mark fill the 33
  // bytes.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  return buf;
}

std::string local_time_text(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

SessionStore::SessionStore(std::filesystem::path db_path, std::filesystem::path pending_file)
    : db_path_(std::move(db_path)), pending_file_(std::move(pending_file)) {
  // A list is required; a file of any other shape (or that is no JSON) is moved aside whole. A
  // list with entries that cannot be read is moved aside too, after the readable rows are taken,
  // which are then written back so nothing readable depends on the moved copy.
  nlohmann::json doc = common::read_kept_json_file(pending_file_, [](const nlohmann::json& d) { return d.is_array(); });
  std::size_t unreadable = 0;
  if (doc.is_array()) {
    for (const auto& entry : doc) {
      if (auto row = SessionRow::from_json(entry))
        rows_.push_back(std::move(*row));
      else
        ++unreadable;
    }
  }
  // The list is written back only once the old file has been moved. rows_ needs no lock yet,
  // because the retry thread starts at the end of the constructor.
  if (unreadable > 0 &&
      common::set_aside(pending_file_, std::to_string(unreadable) + " entri sesi tidak bisa dibaca")) {
    ++generation_;
    write_pending();
  }
  if (!rows_.empty()) {
    std::cerr << "[sesi] " << rows_.size() << " sesi dari jalan sebelumnya menunggu disimpan" << std::endl;
    ensure_retrying();
  }
}

SessionStore::~SessionStore() { retry_.stop(); }

void SessionStore::insert(const SessionRow& row, bool check_stored) const {
  sql::Db db = open_db(db_path_);
  db.set_busy_timeout(BUSY_WAIT_MS);
  // Taking the write lock up front keeps another writer from adding the same row between the check
  // and the INSERT. The busy timeout is set before it, so a held lock is waited for.
  db.exec("BEGIN IMMEDIATE");
  try {
    // The keys of stored sessions live beside `sesi`, whose columns stay as they are.
    if (!row.kunci.empty())
      db.exec("CREATE TABLE IF NOT EXISTS sesi_kunci (kunci TEXT PRIMARY KEY, sesi_id INTEGER NOT NULL)");
    bool stored = false;
    if (check_stored && !row.kunci.empty()) {
      auto found = db.prepare("SELECT 1 FROM sesi_kunci WHERE kunci = ? LIMIT 1");
      found.bind(1, row.kunci);
      stored = found.step();
    } else if (check_stored) {
      // A row from an older pending file: only its content can say whether it is stored.
      auto found = db.prepare(
          "SELECT 1 FROM sesi WHERE nama = ? AND mode = ? AND waktu = ? AND skor = ? AND jumlah_tembakan = ? "
          "AND shots = ? LIMIT 1");
      found.bind(1, row.nama).bind(2, row.mode).bind(3, row.waktu).bind(4, row.skor).bind(5, row.jumlah_tembakan);
      found.bind(6, row.shots);
      stored = found.step();
    }
    // A row found already stored still ends in COMMIT and a normal return, so retry_loop counts it
    // as done and drops it.
    if (!stored) {
      db.prepare(
            "INSERT INTO sesi (nama, mode, waktu, skor, durasi, jumlah_tembakan, akurasi, shots, tipe, target_n, "
            "durasi_challenge, saksi, jarak_m) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
          .bind(1, row.nama)
          .bind(2, row.mode)
          .bind(3, row.waktu)
          .bind(4, row.skor)
          .bind(5, row.durasi)
          .bind(6, row.jumlah_tembakan)
          .bind(7, row.akurasi)
          .bind(8, row.shots)
          .bind(9, row.tipe)
          .bind(10, sql_or_null(row.target_n))
          .bind(11, sql_or_null(row.durasi_challenge))
          .bind(12, sql_or_null(row.saksi))
          .bind(13, sql_or_null(row.jarak_m))
          .run();
      // Read before the next INSERT, which would change the last id; the key and the kind both
      // refer to this one.
      const std::int64_t id = db.last_insert_id();
      if (!row.kunci.empty())
        db.prepare("INSERT INTO sesi_kunci (kunci, sesi_id) VALUES (?, ?)").bind(1, row.kunci).bind(2, id).run();
      if (row.jenis) {
        db.exec(SESI_JENIS_DDL);  // a database a test or an older start left without it
        db.prepare("INSERT INTO sesi_jenis (sesi_id, jenis) VALUES (?, ?)").bind(1, id).bind(2, *row.jenis).run();
      }
    }
    db.exec("COMMIT");
  } catch (...) {
    // SQLite may have ended the transaction itself, for instance on a full disk, and ROLLBACK then
    // fails; that second error is swallowed so the caller gets the first.
    try {
      db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

std::optional<std::string> SessionStore::save(const SessionRow& row) {
  try {
    insert(row, false);
    return std::nullopt;
  } catch (const std::exception& e) {
    std::cerr << "[sesi] gagal menyimpan sesi, dicoba lagi nanti: " << e.what() << std::endl;
    keep(row);
    return std::string(e.what());
  }
}

void SessionStore::keep(const SessionRow& row) {
  {
    // m_ is released before write_pending, which locks it again: a std::mutex cannot be taken
    // twice by the same thread.
    std::lock_guard lk(m_);
    rows_.push_back(row);
    ++generation_;
  }
  write_pending();
  ensure_retrying();
}

std::size_t SessionStore::pending() const {
  std::lock_guard lk(m_);
  return rows_.size();
}

void SessionStore::write_pending() {
  // Held from the copy to the end of the write, so two callers cannot write their lists in the
  // wrong order, while m_ is held just for the copy and a slow disk does not block pending().
  std::lock_guard file_lk(file_mutex_);
  nlohmann::json doc = nlohmann::json::array();
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(m_);
    for (const auto& r : rows_) doc.push_back(r.to_json());
    generation = generation_;
  }
  if (generation < written_generation_) return;  // a newer list was written already
  std::optional<std::string> error;
  // An empty list removes the file, so the next start finds nothing to retry; a file already gone
  // is no error.
  if (doc.empty()) {
    std::error_code ec;
    std::filesystem::remove(pending_file_, ec);
    if (ec) error = ec.message();
  } else {
    // Bytes that are not valid UTF-8 are replaced, because dump would otherwise throw and one bad
    // name would keep the whole list off the disk.
    error =
        common::write_file_atomic(pending_file_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Still held in memory and retried; only a restart before it is stored would lose it.
  if (error)
    std::cerr << "[sesi] daftar sesi tertunda tidak bisa ditulis: " << *error << std::endl;
  else
    written_generation_ = generation;
}

void SessionStore::ensure_retrying() {
  {
    std::lock_guard lk(m_);
    if (retrying_) return;
    retrying_ = true;
  }
  retry_.start([this](common::StopSignal& stop) { retry_loop(stop); });
}

void SessionStore::retry_loop(common::StopSignal& stop) {
  double pause = RETRY_FIRST;
  for (;;) {
    if (stop.wait(pause)) {
      std::lock_guard lk(m_);
      retrying_ = false;
      return;
    }
    // Doubled after the wait, so failures in a row are spaced 1, 2, 4, 8, 16, 30, 30 seconds; the
    // wait comes before the first attempt too.
    pause = std::min(pause * 2, RETRY_MAX);
    std::vector<SessionRow> rows;
    {
      std::lock_guard lk(m_);
      rows = rows_;
    }
    std::size_t stored = 0;
    for (const auto& row : rows) {
      try {
        insert(row, true);
        ++stored;
      } catch (const std::exception& e) {
        std::cerr << "[sesi] sesi tertunda belum bisa disimpan: " << e.what() << std::endl;
        break;  // the database is still unusable; keep the order and wait
      }
    }
    bool done = false;
    if (stored > 0) {
      {
        std::lock_guard lk(m_);
        // Once the loop runs, rows are added at the back by keep and removed here alone, so the
        // first `stored` entries are still the ones copied. With 3 copied, 2 stored and 1 added
        // meanwhile, 4 entries become 2.
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(stored));
        ++generation_;
      }
      write_pending();
      std::cerr << "[sesi] " << stored << " sesi tertunda tersimpan" << std::endl;
      pause = RETRY_FIRST;
    }
    {
      std::lock_guard lk(m_);
      // Checked and switched off under one lock: a row kept before this is seen and the loop goes
      // on, one kept after it finds the flag off and starts a new loop. With two separate locks a
      // row could wait with no loop running.
      if (rows_.empty()) {
        retrying_ = false;
        done = true;
      }
    }
    if (done) return;
  }
}

}  // namespace session
