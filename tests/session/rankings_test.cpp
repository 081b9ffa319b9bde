// Per-drill rankings: runs meet only runs of the same drill, misses cost time, each shooter once.
#include "session/rankings.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using session::DrillRun;

DrillRun challenge(std::int64_t id, std::string nama, std::int64_t n, double time, std::int64_t misses,
                   std::string jenis = "shot_count", std::string target = "kertas") {
  DrillRun r;
  r.id = id;
  r.nama = std::move(nama);
  r.target = std::move(target);
  r.tipe = "challenge";
  r.jenis = std::move(jenis);
  r.target_n = n;
  r.durasi_challenge = time;
  r.meleset = misses;
  return r;
}

// The names in ranked order of the drill matching target, kind and count.
std::vector<std::string> order_of(const std::vector<session::DrillRanking>& ranked, const std::string& target,
                                  const std::string& jenis, std::int64_t n) {
  for (const auto& d : ranked)
    if (d.target == target && d.jenis == jenis && d.target_n == n) {
      std::vector<std::string> names;
      for (const auto& r : d.baris) names.push_back(r.run.nama);
      return names;
    }
  return {};
}

}  // namespace

TEST(DrillRankings, MissesCostTimeAndDrillsNeverMix) {
  struct Case {
    const char* what;
    std::vector<DrillRun> runs;
    std::string target, jenis;
    std::int64_t n;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"a clean run beats five misses in half a second",
       {challenge(1, "Cepat", 5, 0.5, 5), challenge(2, "Bersih", 5, 3.0, 0)},
       "kertas",
       "shot_count",
       5,
       {"Bersih", "Cepat"}},
      {"one miss costs exactly the penalty: 2.0 + 1 loses to 2.9, beats 3.1",
       {challenge(1, "A", 5, 2.0, 1), challenge(2, "B", 5, 2.9, 0), challenge(3, "C", 5, 3.1, 0)},
       "kertas",
       "shot_count",
       5,
       {"B", "A", "C"}},
      {"equal counted time: fewer misses first, then the earlier session",
       {challenge(1, "Meleset", 5, 2.0, 1), challenge(2, "Bersih", 5, 3.0, 0), challenge(3, "Nanti", 5, 3.0, 0)},
       "kertas",
       "shot_count",
       5,
       {"Bersih", "Nanti", "Meleset"}},
      {"different counts are different drills",
       {challenge(1, "Sepuluh", 10, 1.0, 0), challenge(2, "Lima", 5, 4.0, 0)},
       "kertas",
       "shot_count",
       5,
       {"Lima"}},
      {"hit-count and shot-count never meet",
       {challenge(1, "Hit", 5, 1.0, 0, "hit_count"), challenge(2, "Shot", 5, 4.0, 0)},
       "kertas",
       "shot_count",
       5,
       {"Shot"}},
      {"steel and paper never meet",
       {challenge(1, "Baja", 5, 1.0, 0, "shot_count", "baja"), challenge(2, "Kertas", 5, 4.0, 0)},
       "kertas",
       "shot_count",
       5,
       {"Kertas"}},
      {"each shooter once, with the best run",
       {challenge(1, "Budi", 5, 4.0, 0), challenge(2, "Ani", 5, 3.0, 0), challenge(3, "Budi", 5, 2.0, 0)},
       "kertas",
       "shot_count",
       5,
       {"Budi", "Ani"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_of(session::rank_drills(c.runs), c.target, c.jenis, c.n), c.expected) << c.what;
  }
}

TEST(DrillRankings, UnfinishedChallengesAreLeftOutAndFreeFireRanksByScore) {
  DrillRun unfinished = challenge(1, "Belum", 5, 0.0, 0);
  unfinished.durasi_challenge.reset();
  std::vector<DrillRun> runs{unfinished, challenge(2, "Selesai", 5, 3.0, 2)};
  for (auto [id, nama, skor] : {std::tuple{3, "Rendah", 40}, std::tuple{4, "Tinggi", 90}}) {
    DrillRun r;
    r.id = id;
    r.nama = nama;
    r.target = "kertas";
    r.tipe = "free_fire";
    r.skor = skor;
    runs.push_back(r);
  }
  const auto ranked = session::rank_drills(runs, 0.5);
  ASSERT_EQ(ranked.size(), 2u);
  // The challenge drill holds only the finished run, its time counted with a half second per miss.
  const auto& ch = ranked[0].tipe == "challenge" ? ranked[0] : ranked[1];
  const auto& ff = ranked[0].tipe == "challenge" ? ranked[1] : ranked[0];
  ASSERT_EQ(ch.baris.size(), 1u);
  EXPECT_EQ(ch.baris[0].run.nama, "Selesai");
  EXPECT_DOUBLE_EQ(*ch.baris[0].waktu_dihitung, 4.0);
  ASSERT_EQ(ff.baris.size(), 2u);
  EXPECT_EQ(ff.baris[0].run.nama, "Tinggi");
  EXPECT_FALSE(ff.baris[0].waktu_dihitung);
}

TEST(DrillRankings, StoredChallengeKindFollowsTheShotsFired) {
  EXPECT_EQ(session::challenge_kind_of(7, 5), "hit_count");  // two misses needed two more shots
  EXPECT_EQ(session::challenge_kind_of(5, 5), "shot_count");
  EXPECT_EQ(session::challenge_kind_of(5, std::nullopt), "shot_count");
}
