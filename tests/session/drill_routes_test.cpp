// The drill routes end to end: bad drill input, the repeat, the discard and deleting a stored
// session, with the leaderboards read right after.
#include <thread>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "session/db.h"
#include "session/history.h"
#include "support/test_app.h"

namespace {

using testsupport::kForm;
using testsupport::kJson;

std::vector<std::int64_t> ids(const testsupport::TestApp& app) {
  sql::Db db(app.data_dir() / "vorelin.db");
  auto st = db.prepare("SELECT id FROM sesi ORDER BY id");
  std::vector<std::int64_t> out;
  while (st.step()) out.push_back(st.int64(0));
  return out;
}

nlohmann::json leaderboard(const testsupport::TestApp& app) {
  sql::Db db(app.data_dir() / "vorelin.db");
  return nlohmann::json::parse(session::score_leaderboard(db).dump());
}

// A three-shot challenge for `nama`, finished and stored with the given score.
void stored_challenge(const testsupport::TestApp& app, const std::string& nama, int nilai) {
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "target=kertas&tipe=challenge&target_tembakan=1&nama=" + nama, kForm)->status, 302);
  ASSERT_EQ(c.Post("/api/hit", "{\"nilai\": " + std::to_string(nilai) + "}", kJson)->status, 200);
  ASSERT_EQ(app.state()["selesai"], true);
}

}  // namespace

TEST(DrillRoutes, ADrillThatCannotRunAnswers400AndStartsNothing) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  for (const char* body : {"target=kertas&aba_aba=1&jeda_min=0,4", "target=kertas&aba_aba=1&jeda_min=5&jeda_max=3",
                           "target=kertas&par=61", "target=kertas&par=abc"}) {
    auto res = c.Post("/sesi/mulai", body, kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    auto reply = nlohmann::json::parse(res->body);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_EQ(app.state()["aktif"], false) << body;
  }
  EXPECT_FALSE(app.detector().running());

  // A valid drill: the page learns the beep ahead of it, and a flash before it scores nothing.
  auto res = c.Post("/sesi/mulai", "target=kertas&aba_aba=1&jeda_min=10&jeda_max=10&par=2,5", kForm);
  EXPECT_EQ(res->get_header_value("Location"), "/sesi/live");
  auto hit = c.Post("/api/hit", R"({"nilai": 10})", kJson);
  ASSERT_EQ(hit->status, 200);
  auto st = nlohmann::json::parse(hit->body);
  EXPECT_EQ(st["dini"], 1);
  EXPECT_EQ(st["skor"], 0);
  EXPECT_EQ(st["jumlah"], 0);
  EXPECT_EQ(st["aba"]["status"], "siap");
  EXPECT_EQ(st["aba"]["par"], 2.5);
  EXPECT_NEAR(st["aba"]["bunyi_pada"].get<double>() - st["aba"]["sekarang"].get<double>(), 10000.0, 1000.0);
}

TEST(DrillRoutes, RepeatAndDiscardTwiceAtOnce) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  EXPECT_EQ(c.Post("/api/sesi/ulangi", "", kForm)->status, 409);  // nothing to repeat
  EXPECT_EQ(c.Post("/api/sesi/batal", "", kForm)->status, 409);   // nothing to discard

  stored_challenge(app, "Ani", 7);
  ASSERT_EQ(ids(app).size(), 1u);
  // Two repeats of the finished drill at once: one live session of the same drill comes out.
  std::vector<int> statuses(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i)
    both.emplace_back([&, i] {
      auto res = app.client().Post("/api/sesi/ulangi", "", kForm);
      statuses[i] = res ? res->status : 0;
      if (res && res->status == 302) {
        EXPECT_EQ(res->get_header_value("Location"), "/sesi/live");
      }
    });
  for (auto& t : both) t.join();
  for (int s : statuses) EXPECT_TRUE(s == 302 || s == 409) << s;
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), 302), 0);
  auto st = app.state();
  EXPECT_EQ(st["aktif"], true);
  EXPECT_EQ(st["nama"], "Ani");
  EXPECT_EQ(st["challenge"]["target_n"], 1);
  EXPECT_EQ(st["jumlah"], 0);

  // Running now: a repeat is refused like any start over a live drill.
  auto refused = c.Post("/api/sesi/ulangi", "", kForm);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["error"], "sesi_berjalan");

  // Two discards at once: the session goes, unstored, and the leaderboard is as before.
  std::vector<int> discards(2);
  both.clear();
  for (int i = 0; i < 2; ++i)
    both.emplace_back([&, i] { discards[i] = app.client().Post("/api/sesi/batal", "", kForm)->status; });
  for (auto& t : both) t.join();
  std::sort(discards.begin(), discards.end());
  EXPECT_EQ(discards[0], 200);
  EXPECT_TRUE(discards[1] == 200 || discards[1] == 409);
  EXPECT_EQ(app.state()["aktif"], false);
  EXPECT_EQ(ids(app).size(), 1u);
  EXPECT_EQ(leaderboard(app), nlohmann::json::parse(R"([{"nama": "Ani", "skor": 7}])"));
}

TEST(DrillRoutes, DeletingStoredSessionsAndTheLeaderboardsAfter) {
  testsupport::TestApp app;
  app.calibrate_paper();
  stored_challenge(app, "Ani", 9);
  stored_challenge(app, "Ani", 5);
  stored_challenge(app, "Budi", 7);
  ASSERT_EQ(app.client().Post("/sesi/selesai", "", kForm)->status, 302);
  auto all = ids(app);
  ASSERT_EQ(all.size(), 3u);

  auto c = app.client();
  // Ani's best goes: her other score leads her entry now.
  std::vector<int> statuses(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i)
    both.emplace_back([&, i] {
      statuses[i] = app.client().Post("/riwayat/" + std::to_string(all[0]) + "/hapus", "", kForm)->status;
    });
  for (auto& t : both) t.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{302, 404}));
  EXPECT_EQ(leaderboard(app), nlohmann::json::parse(R"([{"nama": "Budi", "skor": 7}, {"nama": "Ani", "skor": 5}])"));
  auto page = c.Get("/riwayat");
  ASSERT_EQ(page->status, 200);

  auto res = c.Post("/riwayat/" + std::to_string(all[2]) + "/hapus", "", kForm);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/riwayat");
  EXPECT_EQ(leaderboard(app), nlohmann::json::parse(R"([{"nama": "Ani", "skor": 5}])"));
  EXPECT_EQ(ids(app), (std::vector<std::int64_t>{all[1]}));

  for (const char* missing : {"/riwayat/999999/hapus", "/riwayat/0/hapus"})
    EXPECT_EQ(c.Post(missing, "", kForm)->status, 404) << missing;
  EXPECT_EQ(ids(app).size(), 1u);
}
