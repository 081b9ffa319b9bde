// Looking back at stored sessions: one session with its shots in detail (value, times, split,
// where it landed) and its group figures, the lists the history pages filter, and their CSV
// export. Reads `sesi` through the caller's connection, like the rest of the history; throws
// sql::Error on a database failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.h"
#include "web/server.h"

namespace session {

// Which sessions a list shows: by exact name, by target ("kertas", "baja", "campuran") and by type
// ("free_fire", "challenge"); an empty or absent field does not filter.
struct SessionFilter {
  std::optional<std::string> nama, target, tipe;
  // From the query `?nama=…&target=…&tipe=…` of the history page and its exports.
  static SessionFilter from_query(const httplib::Request& req);
};

// One stored session: every column by name, `shots` as a list of
// {no, nilai, t, t0, split, x_mm, y_mm, zona, papan, kanal} (null where a row has nothing), and
// `grup` with the figures of the shots that have a paper position. None when no such row exists.
std::optional<nlohmann::ordered_json> session_detail(sql::Db& db, std::int64_t id);
// Every session the filter lets through, newest first, each as session_detail gives it.
nlohmann::ordered_json sessions_export(sql::Db& db, const SessionFilter& filter);

// One field as CSV writes it: quoted, with quotes doubled, when it holds a comma, a quote or a
// line break; as it is otherwise.
std::string csv_field(std::string_view text);
// One session, one line per shot, with a header line. Lines end in CRLF as CSV readers expect.
std::string session_csv(const nlohmann::ordered_json& detail);
// One line per session with its totals and group figures, with a header line.
std::string sessions_csv(const nlohmann::ordered_json& sessions);

// GET /riwayat/<id> (page), /riwayat/<id>.json, /riwayat/<id>.csv, /riwayat.csv, /riwayat.json.
void register_review_routes(web::Server& server);

}  // namespace session
