// What the home and history pages read from `sesi`: the totals, the newest sessions with their
// shots, the score and challenge leaderboards, and the reader of the `shots` column. The pages
// only read; rows are written by the live session's store.
//
// Every query takes the caller's connection (a request's own) and throws sql::Error on a
// database failure; the pages catch it and show without the rows. The results are JSON ready
// for the templates.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.h"
#include "web/server.h"

namespace session {

inline constexpr int HISTORY_LIMIT = 50;
inline constexpr int LEADERBOARD_LIMIT = 10;

struct ParsedShot {
  std::int64_t nilai = 0;
  nlohmann::ordered_json t;  // the stored time unchanged; null when the stored form has none
  // Kept by later releases beside `nilai` and `t`; absent in older rows.
  std::optional<double> t0;                  // seconds after time zero
  std::optional<double> x_mm, y_mm;          // paper: millimetres from the target centre, x right, y up
  std::optional<std::string> zona;           // steel: the plate's zone label
  std::optional<std::int64_t> papan, kanal;  // and its board and channel
};

// Reads one `shots` cell: the JSON array the store writes (objects with `nilai` and `t`, or plain
// values), and the comma-separated text of the first releases. Never fails: a cell it cannot
// make sense of gives what the comma reading finds, at worst nothing.
std::vector<ParsedShot> parse_shots(std::optional<std::string_view> raw);
// [{nilai, t}] as the history page shows them.
nlohmann::ordered_json shots_json(const std::vector<ParsedShot>& shots);

// {total_sesi, total_tembakan, skor_terbaik, penembak, challenge_terbaik (null when none)}.
nlohmann::ordered_json home_stats(sql::Db& db);
// The newest sessions, newest first: every column by name plus `shots_list`.
nlohmann::ordered_json recent_sessions(sql::Db& db);
// [{nama, skor}]: each name's best score, highest first.
nlohmann::ordered_json score_leaderboard(sql::Db& db);
// [{nama, w, target_n, tipe}]: best challenge time per name and shot count, fastest first.
nlohmann::ordered_json challenge_leaderboard(sql::Db& db);

// The template contexts of home.html ({stats}) and riwayat.html ({sesi, leaderboard, challenge_lb}).
nlohmann::ordered_json home_context(sql::Db& db);
nlohmann::ordered_json riwayat_context(sql::Db& db);

// GET / and GET /riwayat. `pending_saves` tells how many finished sessions still wait to be
// stored, which the history page announces.
// `first_run_steps`, when given, lists what a new user still has to do; the home page shows it
// until the first session is stored.
void register_history_routes(web::Server& server, std::function<std::size_t()> pending_saves,
                             std::function<nlohmann::ordered_json()> first_run_steps = {});

}  // namespace session
