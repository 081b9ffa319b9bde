// Per-drill rankings: runs meet only runs of the same drill, misses cost time, each shooter once.
#include "session/rankings.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "session/db.h"
#include "session/live_fixture.h"
#include "session/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using session::DrillRun;

// Builds a challenge run from the values passed here and leaves the other fields at their
// defaults. The two trailing defaults place it in the paper shot-count drill, so a case names a
// kind or a target only when it wants a different drill.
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
  // Takes the first ranking that matches, in the order rank_drills gave its rows. A drill that is
  // absent gives an empty list, which fails against the expected names instead of stopping the
  // test.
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
  // Counted time is the run's time plus one second per miss, the default penalty. Cepat: 0.5 + 5 =
  // 5.5, behind Bersih at 3.0. A: 2.0 + 1 = 3.0, between 2.9 and 3.1. In the tie three runs count
  // 3.0; Meleset has the lowest id and still comes last, because misses are compared before the
  // session's order.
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
  // Each case ranks its runs together and reads back one drill, so a run of another drill that
  // leaked in would show up as an extra name.
  for (const auto& c : cases) {
    EXPECT_EQ(order_of(session::rank_drills(c.runs), c.target, c.jenis, c.n), c.expected) << c.what;
  }
}

TEST(DrillRankings, UnfinishedChallengesAreLeftOutAndFreeFireRanksByScore) {
  DrillRun unfinished = challenge(1, "Belum", 5, 0.0, 0);
  // Having no time at all is what marks the run as unfinished; the 0.0 passed above would
  // otherwise count as a very fast time.
  unfinished.durasi_challenge.reset();
  std::vector<DrillRun> runs{unfinished, challenge(2, "Selesai", 5, 3.0, 2)};
  // The lower score goes in first, so input order alone can't give the expected ranking.
  for (auto [id, nama, skor] : {std::tuple{3, "Rendah", 40}, std::tuple{4, "Tinggi", 90}}) {
    DrillRun r;
    r.id = id;
    r.nama = nama;
    r.target = "kertas";
    r.tipe = "free_fire";
    r.skor = skor;
    runs.push_back(r);
  }
  // The penalty is passed here instead of the default: Selesai counts 3.0 + 2 * 0.5 = 4.0, where
  // one second per miss would give 5.0.
  const auto ranked = session::rank_drills(runs, 0.5);
  ASSERT_EQ(ranked.size(), 2u);
  // The challenge drill holds only the finished run, its time counted with a half second per miss.
  const auto& ch = ranked[0].tipe == "challenge" ? ranked[0] : ranked[1];
  // The order of the two drills is not part of this test, so they are told apart by type.
  const auto& ff = ranked[0].tipe == "challenge" ? ranked[1] : ranked[0];
  ASSERT_EQ(ch.baris.size(), 1u);
  EXPECT_EQ(ch.baris[0].run.nama, "Selesai");
  EXPECT_DOUBLE_EQ(*ch.baris[0].waktu_dihitung, 4.0);
  ASSERT_EQ(ff.baris.size(), 2u);
  EXPECT_EQ(ff.baris[0].run.nama, "Tinggi");
  // Free fire is ranked by score, so its rows carry no counted time.
  EXPECT_FALSE(ff.baris[0].waktu_dihitung);
}

TEST(DrillRankings, StoredChallengeKindFollowsTheShotsFired) {
  // More shots than the target count means misses had to be made up, which only a hit count asks
  // for. An equal number, or no target count, reads as shot count.
  EXPECT_EQ(session::challenge_kind_of(7, 5), "hit_count");  // two misses needed two more shots
  EXPECT_EQ(session::challenge_kind_of(5, 5), "shot_count");
  EXPECT_EQ(session::challenge_kind_of(5, std::nullopt), "shot_count");
}

// A challenge's kind is stored with it and read back as stored, also where the shots alone would
// say otherwise (a clean hit-count run fires exactly its count); rows stored before kinds were
// kept, without one, are still inferred from their shots.
TEST(DrillRankings, AStoredKindIsReadBackAndOldRowsAreInferred) {
  testsupport::TempDir dir;
  const auto db_path = dir / "vorelin.db";
  session::init_db(db_path);
  // Builds a stored-form row with a count of five. The session time is the same for each row, so
  // the rankings below are settled by kind, misses and challenge time.
  const auto row = [](std::string nama, std::optional<std::string> jenis, std::vector<int> values, double time) {
    session::SessionRow r;
    r.nama = std::move(nama);
    r.mode = "kertas/challenge";
    r.tipe = "challenge";
    r.waktu = "2026-12-17 09:00:00";
    r.target_n = 5;
    r.jenis = std::move(jenis);
    nlohmann::json shots = nlohmann::json::array();
    for (int v : values) shots.push_back({{"nilai", v}, {"t", 0.0}});
    r.shots = shots.dump();
    r.jumlah_tembakan = static_cast<std::int64_t>(values.size());
    // emplace returns the stored value, so this one line sets both durations to the same time.
    r.durasi = r.durasi_challenge.emplace(time);
    r.kunci = session::new_session_key();
    return r;
  };
  {
    // The inner scope closes this store before the pending file is written by hand; the file is
    // meant for the next store to pick up.
    session::SessionStore store(db_path, dir / "tertunda.json");
    ASSERT_FALSE(store.save(row("KenaBersih", "hit_count", {9, 9, 9, 9, 9}, 3.0)));
    ASSERT_FALSE(store.save(row("JumlahBersih", "shot_count", {9, 9, 9, 9, 9}, 3.5)));
    ASSERT_FALSE(store.save(row("LamaKena", std::nullopt, {9, 0, 9, 0, 9, 9, 9}, 2.5)));
    ASSERT_FALSE(store.save(row("LamaJumlah", std::nullopt, {9, 9, 9, 9, 9}, 4.5)));
    ASSERT_FALSE(store.save(row("Aneh", "bukan_jenis", {9, 9, 9, 9, 9}, 5.0)));  // an unknown kind: inferred
  }
  // A row that waited in the pending file keeps its kind on the way in.
  testsupport::write_file(dir / "tertunda.json",
                          nlohmann::json::array({row("Tertunda", "hit_count", {9, 9, 9, 9, 9}, 6.0).to_json()}).dump());
  {
    // A new store takes in the waiting row in the background, so the rankings must not be read
    // until nothing is pending.
    session::SessionStore store(db_path, dir / "tertunda.json");
    ASSERT_TRUE(testsupport::wait_until([&] { return store.pending() == 0; }, std::chrono::seconds(10)));
  }
  sql::Db db(db_path);
  std::map<std::string, std::vector<std::string>> by_kind;
  for (const auto& drill : session::drill_rankings(db)) {
    ASSERT_EQ(drill["target_n"], 5);
    for (const auto& r : drill["baris"]) by_kind[drill["jenis"].get<std::string>()].push_back(r["nama"]);
  }
  // LamaKena fired seven shots for a count of five, hence hit count, and counts 2.5 + 2 misses =
  // 4.5, between 3.0 and 6.0. KenaBersih and Tertunda fired exactly five, so without their stored
  // kind they would land in the other list.
  EXPECT_EQ(by_kind["hit_count"], (std::vector<std::string>{"KenaBersih", "LamaKena", "Tertunda"}));
  EXPECT_EQ(by_kind["shot_count"], (std::vector<std::string>{"JumlahBersih", "LamaJumlah", "Aneh"}));
}

// The live session hands the kind of the challenge it ran to the store.
TEST(DrillRankings, ALiveChallengeStoresItsKind) {
  testsupport::LiveFixture f;
  session::StartForm form;
  form.target = "foo";
  form.tipe = "challenge";
  form.challenge_kind = "hit_count";
  form.target_tembakan = "2";
  f.live.start(form);
  // Two hits for a count of two: the shots alone would be read as shot count, so the kind found
  // below must come from the form.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(f.live.on_shot(5), session::ShotResult::Recorded);
  ASSERT_EQ(f.wait_rows(1).size(), 1u);
  sql::Db db(f.dir / "vorelin.db");
  // The kind sits in a table of its own, tied to the session by id. With an inner join, a session
  // stored without a kind gives no row and the step fails.
  auto st = db.prepare("SELECT j.jenis FROM sesi JOIN sesi_jenis AS j ON j.sesi_id = sesi.id");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "hit_count");
}
