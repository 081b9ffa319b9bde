// Per-drill rankings for the history page: a session is ranked only against sessions of the same
// drill (target, type, challenge kind and shot count), so ten shots never race twenty and a
// hit-count challenge never races a shot-count one. A timed challenge is ranked on its time plus
// a penalty per miss, so spraying fast misses cannot top a clean run.
//
// rank_drills is pure (the table test feeds it rows); drill_rankings reads `sesi` through the
// caller's connection and throws sql::Error like the rest of the history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.h"

namespace session {

inline constexpr double MISS_PENALTY_S = 1.0;

struct DrillRun {
  std::int64_t id = 0;
  std::string nama, target, tipe;
  std::string jenis;  // challenge kind ("shot_count", "hit_count"); empty for free fire
  std::optional<std::int64_t> target_n;
  std::int64_t skor = 0;
  std::optional<double> durasi_challenge;  // seconds; a challenge without it was not finished
  std::int64_t meleset = 0;                // misses: value 0 on paper, a flash that hit no plate on steel
  std::string waktu;
};

struct RankedRun {
  DrillRun run;
  std::optional<double> waktu_dihitung;  // challenge: time plus the miss penalty
};

struct DrillRanking {
  std::string target, tipe, jenis;
  std::optional<std::int64_t> target_n;
  std::vector<RankedRun> baris;  // best first, each shooter once (their best run)
};

// Groups by drill, keeps each shooter's best run, best first: challenges by counted time (then
// fewer misses, then the earlier session), free fire by score (then the earlier session). At
// most `limit` rows per drill; drills in a stable order (target, type, kind, count).
std::vector<DrillRanking> rank_drills(const std::vector<DrillRun>& runs, double penalty_s = MISS_PENALTY_S,
                                      std::size_t limit = 10);

// The kind of a challenge stored before kinds were kept beside the row: a hit-count run that missed needed more
// shots than its count; a shot-count run fires exactly its count. A clean run is the same race
// either way and is taken as shot-count.
std::string challenge_kind_of(std::int64_t jumlah_tembakan, std::optional<std::int64_t> target_n);

// The legend of a challenge ranking: "+1 dtk per meleset".
std::string penalty_legend(double penalty_s);

// Every stored drill ranked, as the history page shows it:
// [{target, tipe, jenis, target_n, label, hukuman_dtk, baris: [{id, nama, skor, waktu, durasi_challenge,
//   meleset, waktu_dihitung}]}].
nlohmann::ordered_json drill_rankings(sql::Db& db, double penalty_s = MISS_PENALTY_S);

}  // namespace session
