// A shooter's progress over time for one target: per stored session (oldest first) the score,
// accuracy, group size (extreme spread of the shots with a paper position) and draw time (the
// first shot after time zero). The history page draws these as small charts.
//
// Reads `sesi` through the caller's connection; throws sql::Error on a database failure.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/sqlite.h"

namespace session {

// [{id, waktu, skor, akurasi, sebaran_mm (null under 2 placed shots), draw_s (null without a
// stored t0)}] for exactly this name and target ("kertas", "baja", "campuran"); empty for an
// unknown target or a name with no session.
nlohmann::ordered_json progress_points(sql::Db& db, const std::string& nama, const std::string& target);

// What the page's selects offer: {nama: [...], target: [...]}, each sorted and distinct.
nlohmann::ordered_json progress_choices(sql::Db& db);

}  // namespace session
