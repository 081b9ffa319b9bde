#include "session/history.h"

#include <string>
#include <utility>

#include "common/json_rules.h"
#include "web/request.h"

namespace session {

namespace {

using ojson = nlohmann::ordered_json;

// Only the value that marks a timed challenge; bound, like every value the queries use.
constexpr const char* kChallenge = "challenge";

// The first releases stored shots as "7,8,10": every piece that is a whole number is a shot.
std::vector<ParsedShot> parse_comma_text(std::string_view raw) {
  std::vector<ParsedShot> out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find(',', start);
    if (end == std::string_view::npos) end = raw.size();
    // Blanks around a piece are allowed; an empty or non-numeric piece is simply not a shot.
    if (auto v = common::parse_int_text(raw.substr(start, end - start))) out.push_back({*v, nullptr});
    start = end + 1;
  }
  return out;
}

// What later releases keep beside the value. A key of the wrong kind is left out, never a reason
// to drop the shot: the value is what the totals rest on.
void read_place(const ojson& element, ParsedShot& shot) {
  const auto real = [&](const char* key) -> std::optional<double> {
    auto it = element.find(key);
    if (it == element.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  shot.t0 = real("t0");
  shot.x_mm = real("x_mm");
  shot.y_mm = real("y_mm");
  if (!shot.x_mm || !shot.y_mm) shot.x_mm = shot.y_mm = std::nullopt;
  if (auto it = element.find("zona"); it != element.end() && it->is_string()) shot.zona = it->get<std::string>();
  if (auto it = element.find("papan"); it != element.end()) shot.papan = common::to_int(*it);
  if (auto it = element.find("kanal"); it != element.end()) shot.kanal = common::to_int(*it);
}

// The JSON array the store writes. Nothing when the text is not an array or one element has no
// integer reading: a half-read list would silently drop shots, so the caller starts over.
std::optional<std::vector<ParsedShot>> parse_json_array(std::string_view raw) {
  // The pages render whatever comes back, recursively; a cell nested absurdly deep is no list
  // of shots anyway.
  if (common::json_depth(raw) > common::kMaxJsonDepth) return std::nullopt;
  ojson doc = ojson::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<ParsedShot> out;
  out.reserve(doc.size());
  for (auto& element : doc) {
    ParsedShot shot;
    if (element.is_object()) {
      if (auto it = element.find("nilai"); it != element.end()) {
        auto v = common::to_int(*it);
        if (!v) return std::nullopt;
        shot.nilai = *v;
      }
      if (auto it = element.find("t"); it != element.end()) shot.t = std::move(*it);
      read_place(element, shot);
    } else {
      auto v = common::to_int(element);
      if (!v) return std::nullopt;
      shot.nilai = *v;
    }
    out.push_back(std::move(shot));
  }
  return out;
}

// The current row in column order (sql::Stmt::row() keys it alphabetically), NULL as null.
ojson ordered_row(const sql::Stmt& st) {
  const nlohmann::json by_name = st.row();
  ojson out = ojson::object();
  for (int c = 0; c < st.columns(); ++c) {
    const std::string name = st.name(c);
    out[name] = ojson(by_name.at(name));
  }
  return out;
}

// Every row of a statement that is already bound.
ojson all_rows(sql::Stmt& st) {
  ojson rows = ojson::array();
  while (st.step()) rows.push_back(ordered_row(st));
  return rows;
}

std::optional<std::string> cell_text(const ojson& cell) {
  if (cell.is_null()) return std::nullopt;
  if (cell.is_string()) return cell.get<std::string>();
  return cell.dump();  // a number in a hand-made table: read it as the text it would print as
}

// The trigger-click counts of a row, as {klik, cocok, ...}; null for a session that listened to no
// click (or whose cell is not such an object), so the page shows no detection rate for it.
ojson witness_counts(const ojson& cell) {
  if (!cell.is_string()) return nullptr;
  const std::string text = cell.get<std::string>();
  if (common::json_depth(text) > common::kMaxJsonDepth) return nullptr;
  ojson doc = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nullptr;
  ojson out = ojson::object();
  for (const char* key : {"klik", "cocok", "klik_tanpa_tembakan", "tembakan_tanpa_klik"}) {
    const auto it = doc.find(key);
    const auto n = it == doc.end() || !it->is_number_integer() ? std::nullopt : common::to_int(*it);
    if (!n || *n < 0) return nullptr;
    out[key] = *n;
  }
  if (out["klik"].get<std::int64_t>() == 0) return nullptr;  // nothing to rate
  return out;
}

}  // namespace

std::vector<ParsedShot> parse_shots(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return {};
  if (auto shots = parse_json_array(*raw)) return std::move(*shots);
  return parse_comma_text(*raw);
}

nlohmann::ordered_json shots_json(const std::vector<ParsedShot>& shots) {
  ojson out = ojson::array();
  for (const auto& s : shots) out.push_back({{"nilai", s.nilai}, {"t", s.t}});
  return out;
}

nlohmann::ordered_json home_stats(sql::Db& db) {
  auto totals = db.prepare(
      "SELECT COUNT(*) AS total_sesi, COALESCE(SUM(jumlah_tembakan), 0) AS total_tembakan, "
      "COALESCE(MAX(skor), 0) AS skor_terbaik, COUNT(DISTINCT nama) AS penembak FROM sesi");
  totals.step();  // an aggregate without GROUP BY always yields one row
  ojson stats = ordered_row(totals);

  // Every shot count competes for the single best time; the per-count split is the leaderboard's.
  auto best = db.prepare("SELECT MIN(durasi_challenge) FROM sesi WHERE tipe = ?1 AND durasi_challenge IS NOT NULL");
  best.bind(1, std::string(kChallenge));
  best.step();
  stats["challenge_terbaik"] = best.is_null(0) ? ojson(nullptr) : ojson(best.real(0));
  return stats;
}

nlohmann::ordered_json recent_sessions(sql::Db& db) {
  auto st = db.prepare("SELECT * FROM sesi ORDER BY id DESC LIMIT ?1");
  st.bind(1, std::int64_t{HISTORY_LIMIT});
  ojson rows = all_rows(st);
  for (auto& row : rows) {
    const auto raw = cell_text(row.value("shots", ojson()));
    row["shots_list"] = shots_json(parse_shots(raw));
    row["saksi"] = witness_counts(row.value("saksi", ojson()));
  }
  return rows;
}

nlohmann::ordered_json score_leaderboard(sql::Db& db) {
  // Names group exactly (the column's BINARY collation): "Budi" and "budi" are two shooters.
  auto st = db.prepare(
      "SELECT nama, MAX(skor) AS skor FROM sesi GROUP BY nama "
      "ORDER BY MAX(skor) DESC, nama LIMIT ?1");
  st.bind(1, std::int64_t{LEADERBOARD_LIMIT});
  return all_rows(st);
}

nlohmann::ordered_json challenge_leaderboard(sql::Db& db) {
  // One row per shooter and shot count: ten shots and twenty shots are different races.
  auto st = db.prepare(
      "SELECT nama, MIN(durasi_challenge) AS w, target_n, tipe FROM sesi "
      "WHERE tipe = ?1 AND durasi_challenge IS NOT NULL "
      "GROUP BY nama, target_n ORDER BY MIN(durasi_challenge), nama LIMIT ?2");
  st.bind(1, std::string(kChallenge)).bind(2, std::int64_t{LEADERBOARD_LIMIT});
  return all_rows(st);
}

nlohmann::ordered_json home_context(sql::Db& db) { return {{"stats", home_stats(db)}}; }

nlohmann::ordered_json riwayat_context(sql::Db& db) {
  return {{"sesi", recent_sessions(db)},
          {"leaderboard", score_leaderboard(db)},
          {"challenge_lb", challenge_leaderboard(db)}};
}

}  // namespace session
