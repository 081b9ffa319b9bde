#include "session/rankings.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "session/history.h"
#include "session/labels.h"
#include "session/live.h"

namespace session {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kChallengeTipe = "challenge";

using DrillKey = std::tuple<std::string, std::string, std::string, std::int64_t>;

double counted_time(const DrillRun& r, double penalty_s) {
  return *r.durasi_challenge + static_cast<double>(r.meleset) * penalty_s;
}

// True when `a` ranks above `b` within one drill.
bool better(const RankedRun& a, const RankedRun& b) {
  if (a.waktu_dihitung && b.waktu_dihitung) {
    if (*a.waktu_dihitung != *b.waktu_dihitung) return *a.waktu_dihitung < *b.waktu_dihitung;
    if (a.run.meleset != b.run.meleset) return a.run.meleset < b.run.meleset;
  } else if (a.run.skor != b.run.skor) {
    return a.run.skor > b.run.skor;
  }
  return a.run.id < b.run.id;  // the one who got there first
}

std::optional<std::string> text_of(const sql::Stmt& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.text(col);
}

}  // namespace

std::string challenge_kind_of(std::int64_t jumlah_tembakan, std::optional<std::int64_t> target_n) {
  return target_n && jumlah_tembakan > *target_n ? CHALLENGE_HIT_COUNT : CHALLENGE_SHOT_COUNT;
}

std::string penalty_legend(double penalty_s) {
  // Indonesian writes a decimal comma; a whole second prints without one.
  std::string n = std::to_string(std::round(penalty_s * 100.0) / 100.0);
  n.erase(n.find_last_not_of('0') + 1);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (auto dot = n.find('.'); dot != std::string::npos) n[dot] = ',';
  return "+" + n + " dtk per meleset";
}

std::vector<DrillRanking> rank_drills(const std::vector<DrillRun>& runs, double penalty_s, std::size_t limit) {
  // Each shooter's best run per drill; the map keeps the drills in a stable order. A missing
  // count is its own drill (-1), never merged with a counted one.
  std::map<DrillKey, std::map<std::string, RankedRun>> best;
  for (const DrillRun& r : runs) {
    const bool challenge = r.tipe == kChallengeTipe;
    if (challenge && !r.durasi_challenge) continue;  // unfinished: no time to rank
    RankedRun ranked{r, challenge ? std::optional(counted_time(r, penalty_s)) : std::nullopt};
    auto& shooters = best[{r.target, r.tipe, challenge ? r.jenis : std::string(), r.target_n.value_or(-1)}];
    auto it = shooters.find(r.nama);
    if (it == shooters.end())
      shooters.emplace(r.nama, std::move(ranked));
    else if (better(ranked, it->second))
      it->second = std::move(ranked);
  }
  std::vector<DrillRanking> out;
  for (auto& [key, shooters] : best) {
    DrillRanking d;
    d.target = std::get<0>(key);
    d.tipe = std::get<1>(key);
    d.jenis = std::get<2>(key);
    if (std::get<3>(key) >= 0) d.target_n = std::get<3>(key);
    for (auto& [name, ranked] : shooters) d.baris.push_back(std::move(ranked));
    std::sort(d.baris.begin(), d.baris.end(), better);
    if (d.baris.size() > limit) d.baris.resize(limit);
    out.push_back(std::move(d));
  }
  return out;
}

nlohmann::ordered_json drill_rankings(sql::Db& db, double penalty_s) {
  // `tipe` is absent in rows from before it existed; their mode holds it after the slash.
  // The kind is read where it was kept; a row from before that has none and is inferred.
  auto st = db.prepare(
      "SELECT id, nama, substr(mode, 1, instr(mode, '/') - 1), COALESCE(tipe, substr(mode, instr(mode, '/') + 1)), "
      "target_n, skor, durasi_challenge, jumlah_tembakan, shots, waktu, j.jenis FROM sesi "
      "LEFT JOIN sesi_jenis AS j ON j.sesi_id = sesi.id");
  std::vector<DrillRun> runs;
  while (st.step()) {
    DrillRun r;
    r.id = st.int64(0);
    r.nama = st.text(1);
    r.target = st.text(2);
    r.tipe = st.text(3);
    if (!st.is_null(4)) r.target_n = st.int64(4);
    r.skor = st.int64(5);
    if (!st.is_null(6)) r.durasi_challenge = st.real(6);
    // Steel rows record a flash that hit no plate as a value 0 shot, like a paper miss; rows that
    // kept only the falls have no zero and so no penalty.
    for (const ParsedShot& s : parse_shots(text_of(st, 8)))
      if (s.nilai == 0) ++r.meleset;
    if (r.tipe == kChallengeTipe) {
      const auto kept = text_of(st, 10);
      r.jenis = kept && (*kept == CHALLENGE_SHOT_COUNT || *kept == CHALLENGE_HIT_COUNT)
                    ? *kept
                    : challenge_kind_of(st.int64(7), r.target_n);
    }
    r.waktu = st.text(9);
    runs.push_back(std::move(r));
  }
  ojson out = ojson::array();
  for (const DrillRanking& d : rank_drills(runs, penalty_s)) {
    ojson rows = ojson::array();
    for (const RankedRun& rr : d.baris) {
      const DrillRun& r = rr.run;
      rows.push_back({{"id", r.id},
                      {"nama", r.nama},
                      {"skor", r.skor},
                      {"waktu", r.waktu},
                      {"durasi_challenge", r.durasi_challenge ? ojson(*r.durasi_challenge) : ojson(nullptr)},
                      {"meleset", r.meleset},
                      {"waktu_dihitung",
                       rr.waktu_dihitung ? ojson(std::round(*rr.waktu_dihitung * 1000.0) / 1000.0) : ojson(nullptr)}});
    }
    const bool challenge = d.tipe == kChallengeTipe;
    out.push_back({{"target", d.target},
                   {"tipe", d.tipe},
                   {"jenis", challenge ? ojson(d.jenis) : ojson(nullptr)},
                   {"jenis_label", !challenge                       ? ojson(nullptr)
                                   : d.jenis == CHALLENGE_HIT_COUNT ? ojson("sampai kena")
                                                                    : ojson("jumlah tembakan")},
                   {"target_n", d.target_n ? ojson(*d.target_n) : ojson(nullptr)},
                   {"label", mode_label(d.target, d.tipe)},
                   {"challenge", challenge},
                   {"hukuman_dtk", penalty_s},
                   {"baris", std::move(rows)}});
  }
  return out;
}

}  // namespace session
