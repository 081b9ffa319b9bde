/*
 * Turns stored `sesi` rows into JSON and that JSON into CSV text. A row passes through row_of,
 * which keeps the column order, and detail_of, which swaps the `shots` text for a list of shot
 * objects and adds `grup`; session_detail does so for one id, sessions_export for the rows a
 * filter lets through. The two CSV writers read no database: they take that JSON and rely on the
 * keys detail_of puts there. Nothing is kept between calls.
 */
#include "session/review.h"

#include <cmath>

#include "session/group.h"
#include "session/history.h"
#include "session/live.h"
#include "web/request.h"

namespace session {

namespace {

using ojson = nlohmann::ordered_json;

// Absent values become null rather than a missing key, because session_csv reads shots with at(),
// which throws when a key is not there.
template <class T>
ojson review_or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Text that looks like a number, such as "25", gives none; only a JSON number counts.
std::optional<double> number(const ojson& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// The current row by column name, NULL as null (the order of the table's columns).
ojson row_of(const sql::Stmt& st) {
  // A plain json object sorts its keys, so the columns are walked by index to bring back the
  // table's order.
  const nlohmann::json by_name = st.row();
  ojson out = ojson::object();
  for (int c = 0; c < st.columns(); ++c) out[st.name(c)] = ojson(by_name.at(st.name(c)));
  return out;
}

// The stored row with its shots in detail and its group.
ojson detail_of(ojson row) {
  std::optional<std::string> raw;
  if (auto it = row.find("shots"); it != row.end() && it->is_string()) raw = it->get<std::string>();
  const std::vector<ParsedShot> parsed = parse_shots(raw);

  // Splits from the times after time zero where every shot has one; rows stored before those
  // were kept have only `t` (after the start, or after a challenge's first shot).
  std::vector<double> times;
  for (const auto& p : parsed) {
    if (p.t0)
      times.push_back(*p.t0);
    else if (auto t = number(p.t))
      times.push_back(*t);
  }
  // A shot with neither time adds nothing to `times`: with 5 shots and 4 times the sizes differ,
  // and all splits become null instead of landing on the wrong shots.
  const bool timed = !parsed.empty() && times.size() == parsed.size();
  const std::vector<double> splits = timed ? splits_of(times) : std::vector<double>{};

  ojson shots = ojson::array();
  std::vector<PointMm> placed;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const ParsedShot& p = parsed[i];
    // Both coordinates are needed to count towards the group; a shot without them is still listed
    // below, so `placed` can be shorter than `shots`.
    if (p.x_mm && p.y_mm) placed.push_back({*p.x_mm, *p.y_mm});
    shots.push_back({{"no", i + 1},
                     {"nilai", p.nilai},
                     {"t", p.t},
                     {"t0", review_or_null(p.t0)},
                     {"split", timed ? ojson(splits[i]) : ojson(nullptr)},
                     {"x_mm", review_or_null(p.x_mm)},
                     {"y_mm", review_or_null(p.y_mm)},
                     {"zona", review_or_null(p.zona)},
                     {"papan", review_or_null(p.papan)},
                     {"kanal", review_or_null(p.kanal)}});
  }
  const std::optional<double> jarak = number(row.value("jarak_m", ojson()));
  row["shots"] = std::move(shots);
  row["grup"] = group_json(group_of(placed, jarak));
  return row;
}

// A CSV cell for a JSON value: text as text, numbers with a dot decimal, null as nothing.
std::string cell(const ojson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return csv_field(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();  // JSON numbers: locale-free, dot decimal
}

std::string line(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += cells[i];
  }
  return out + "\r\n";
}

// Turns `?nama=` into no filter instead of a search for an empty name.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

SessionFilter SessionFilter::from_query(const httplib::Request& req) {
  return {non_empty(web::query_param(req, "nama")), non_empty(web::query_param(req, "target")),
          non_empty(web::query_param(req, "tipe"))};
}

std::optional<nlohmann::ordered_json> session_detail(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT * FROM sesi WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return detail_of(row_of(st));
}

// A filter left out is bound as NULL, which makes its condition true for all rows. For mode
// "kertas/free_fire" the slash is at 7, so the target is the first 6 characters and the type
// starts at character 8.
nlohmann::ordered_json sessions_export(sql::Db& db, const SessionFilter& filter) {
  // `mode` is "target/tipe"; rows from before `tipe` existed carry the type only there.
  auto st = db.prepare(
      "SELECT * FROM sesi WHERE (?1 IS NULL OR nama = ?1) "
      "AND (?2 IS NULL OR substr(mode, 1, instr(mode, '/') - 1) = ?2) "
      "AND (?3 IS NULL OR COALESCE(tipe, substr(mode, instr(mode, '/') + 1)) = ?3) ORDER BY id DESC");
  const auto bind = [&](int at, const std::optional<std::string>& v) {
    if (v)
      st.bind(at, *v);
    else
      st.bind(at, nullptr);
  };
  bind(1, filter.nama);
  bind(2, filter.target);
  bind(3, filter.tipe);
  ojson out = ojson::array();
  while (st.step()) out.push_back(detail_of(row_of(st)));
  return out;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string session_csv(const nlohmann::ordered_json& detail) {
  std::string out = line(
      {"sesi", "waktu", "nama", "mode", "no", "nilai", "t", "t0", "split", "x_mm", "y_mm", "zona", "papan", "kanal"});
  // The session's own four columns are repeated on each shot's line; a session without shots gives
  // the header alone.
  for (const auto& shot : detail.at("shots")) {
    std::vector<std::string> cells{cell(detail.value("id", ojson())), cell(detail.value("waktu", ojson())),
                                   cell(detail.value("nama", ojson())), cell(detail.value("mode", ojson()))};
    for (const char* key : {"no", "nilai", "t", "t0", "split", "x_mm", "y_mm", "zona", "papan", "kanal"})
      cells.push_back(cell(shot.at(key)));
    out += line(cells);
  }
  return out;
}

std::string sessions_csv(const nlohmann::ordered_json& sessions) {
  const char* columns[] = {"id",       "waktu",           "nama",    "mode",   "tipe",
                           "skor",     "jumlah_tembakan", "akurasi", "durasi", "durasi_challenge",
                           "target_n", "jarak_m"};
  std::vector<std::string> header(std::begin(columns), std::end(columns));
  // These six names must stay in the order the group cells are pushed below: 12 columns and 6
  // group figures make 18 cells a line.
  for (const char* g : {"grup_jumlah", "pusat_x_mm", "pusat_y_mm", "sebaran_mm", "radius_rata_mm", "moa"})
    header.push_back(g);
  std::string out = line(header);
  for (const auto& s : sessions) {
    std::vector<std::string> cells;
    for (const char* c : columns) cells.push_back(cell(s.value(c, ojson())));
    const ojson& g = s.at("grup");
    const ojson& centre = g.at("pusat_mm");
    cells.push_back(cell(g.at("jumlah")));
    // Without a centre two empty cells are still pushed, so the figures after it stay under their
    // headers.
    cells.push_back(centre.is_array() ? cell(centre[0]) : "");
    cells.push_back(centre.is_array() ? cell(centre[1]) : "");
    for (const char* k : {"sebaran_mm", "radius_rata_mm", "moa"}) cells.push_back(cell(g.at(k)));
    out += line(cells);
  }
  return out;
}

}  // namespace session
