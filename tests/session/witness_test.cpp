// The trigger-click witness: pairing clicks with shots, the live session's lists and counts, the
// route, and what is stored and shown in the history.
#include "session/witness.h"

#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "session/live.h"
#include "session/live_fixture.h"
#include "support/test_app.h"

namespace {

using Times = std::vector<std::int64_t>;

using testsupport::kForm;
using testsupport::kJson;

}  // namespace

TEST(PairClicks, TableOfClicksAndShots) {
  const struct {
    const char* name;
    Times clicks, shots;
    std::int64_t cocok, klik_tanpa, tembakan_tanpa;
    Times unpaired;
  } cases[] = {
      {"the frame shortly after the click", {1000}, {1120}, 1, 0, 0, {}},
      {"the frame at the window's end", {1000}, {1250}, 1, 0, 0, {}},
      {"the frame just after the window", {1000}, {1251}, 0, 1, 1, {1000}},
      {"a shot slightly before its click: clock error", {1000}, {975}, 1, 0, 0, {}},
      {"a shot well before the click", {1000}, {969}, 0, 1, 1, {1000}},
      {"two clicks and one shot", {1000, 1100}, {1200}, 1, 1, 0, {1100}},
      {"a shot with no click", {}, {5000}, 0, 0, 1, {}},
      {"a click with no shot", {5000}, {}, 0, 1, 0, {5000}},
      // Giving the second click its nearest shot would leave the first without one.
      {"each click its own shot when windows overlap", {1000, 1200}, {1190, 1440}, 2, 0, 0, {}},
      {"a fast string", {1000, 1200, 1400, 1600}, {1150, 1350, 1550, 1750}, 4, 0, 0, {}},
      {"lists in any order", {2000, 1000}, {2100, 1100}, 2, 0, 0, {}},
      {"a missed shot between two seen", {1000, 2000, 3000}, {1100, 3100, 9000}, 2, 1, 1, {2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const session::Witness w = session::pair_clicks(c.clicks, c.shots);
    EXPECT_EQ(w.klik, static_cast<std::int64_t>(c.clicks.size()));
    EXPECT_EQ(w.cocok, c.cocok);
    EXPECT_EQ(w.klik_tanpa_tembakan, c.klik_tanpa);
    EXPECT_EQ(w.tembakan_tanpa_klik, c.tembakan_tanpa);
    EXPECT_EQ(w.unpaired_clicks, c.unpaired);
  }
}

TEST(LiveWitness, ClickBeforeItsShotPairsOnceTheShotArrivesAndTheCountsAreStored) {
  testsupport::LiveFixture f;  // the clock starts at 1000 s
  session::StartForm form;
  form.target = "foo";
  f.live.start(form);
  EXPECT_EQ(f.state()["saksi"], nullptr);  // no click sent: the witness is off

  // The microphone hears the trigger at 1000.5 s; the camera reports the shot 150 ms later.
  f.clock = 1000.6;
  EXPECT_EQ(f.live.on_clicks({1000500}), 1u);
  auto st = f.state();
  EXPECT_EQ(st["saksi"],
            nlohmann::json::parse(R"({"klik": 1, "cocok": 0, "klik_tanpa_tembakan": 1, "tembakan_tanpa_klik": 0})"));
  EXPECT_EQ(st["saksi_terlewat"], nlohmann::json::array());  // a shot may still come for it
  EXPECT_EQ(st["server_ms"], 1000600);
  f.clock = 1000.65;
  ASSERT_EQ(f.live.on_shot(7), session::ShotResult::Recorded);
  st = f.state();
  EXPECT_EQ(st["saksi"]["cocok"], 1);
  EXPECT_EQ(st["saksi"]["klik_tanpa_tembakan"], 0);

  // A click no shot follows: listed as a possible miss once its window has passed.
  f.clock = 1002.1;
  EXPECT_EQ(f.live.on_clicks({1002000}), 1u);
  EXPECT_EQ(f.state()["saksi_terlewat"], nlohmann::json::array());
  f.clock = 1002.4;
  EXPECT_EQ(f.state()["saksi_terlewat"], nlohmann::json::parse("[2.0]"));
  // The same click again (a batch sent twice, two tabs) is not a second click.
  EXPECT_EQ(f.live.on_clicks({1002050, 1000480}), 0u);
  // A shot without a click.
  f.clock = 1004.0;
  ASSERT_EQ(f.live.on_shot(9), session::ShotResult::Recorded);

  const nlohmann::json want =
      nlohmann::json::parse(R"({"klik": 2, "cocok": 1, "klik_tanpa_tembakan": 1, "tembakan_tanpa_klik": 1})");
  EXPECT_EQ(f.state()["saksi"], want);
  ASSERT_EQ(f.live.finish_by_hand(), session::FinishResult::Stored);
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rows[0]["saksi"].get<std::string>()), want);
  EXPECT_EQ(f.live.on_clicks({1005000}), std::nullopt);  // no session any more
}

TEST(LiveWitness, SessionWithoutClicksStoresNoCountsAndClicksAreBounded) {
  testsupport::LiveFixture f;
  session::StartForm form;
  form.target = "foo";
  f.live.start(form);
  ASSERT_EQ(f.live.on_shot(5), session::ShotResult::Recorded);
  ASSERT_EQ(f.live.finish_by_hand(), session::FinishResult::Stored);
  EXPECT_EQ(f.rows()[0]["saksi"], nullptr);

  f.live.start(form);
  Times many;
  for (std::size_t i = 0; i < session::MAX_KLIK + 10; ++i)
    many.push_back(2'000'000 + 200 * static_cast<std::int64_t>(i));
  EXPECT_EQ(f.live.on_clicks(many), session::MAX_KLIK);
  EXPECT_EQ(f.live.on_clicks({1}), 0u);
  EXPECT_EQ(f.state()["saksi"]["klik"], session::MAX_KLIK);
}

// The pairing is kept between changes: a poll without a change reuses it, and after every click
// or shot the answer is what pairing the whole lists afresh gives.
TEST(LiveWitness, KeptPairingAnswersAsAFreshPairing) {
  testsupport::LiveFixture f;
  session::StartForm form;
  form.target = "foo";
  f.live.start(form);
  const auto s = f.live.current();
  ASSERT_TRUE(s);
  std::mt19937 gen(18);
  std::int64_t now_ms = 1'000'000;
  Times clicks, flashes;
  for (int step = 0; step < 80; ++step) {
    now_ms += 40 + static_cast<std::int64_t>(gen() % 300);
    f.clock = static_cast<double>(now_ms) / 1000.0;
    if (gen() % 2) {
      const std::int64_t click = now_ms - static_cast<std::int64_t>(gen() % 200);
      if (f.live.on_clicks({click}) == 1u) clicks.push_back(click);
    } else {
      ASSERT_EQ(f.live.on_shot(7), session::ShotResult::Recorded);
      flashes.push_back(now_ms);
    }
    if (clicks.empty()) continue;
    const session::Witness fresh = session::pair_clicks(clicks, flashes);
    nlohmann::json missed = nlohmann::json::array();
    for (const std::int64_t click : fresh.unpaired_clicks)
      if (click + session::WitnessWindow{}.after_ms < now_ms)
        missed.push_back(std::round(static_cast<double>(click - 1'000'000)) / 1000.0);
    const auto first = f.state();
    EXPECT_EQ(first["saksi"], nlohmann::json::parse(fresh.counts_json().dump())) << step;
    EXPECT_EQ(first["saksi_terlewat"], missed) << step;
    std::shared_ptr<const session::Witness> kept;
    {
      std::lock_guard lk(s->lock);
      kept = s->saksi;
    }
    ASSERT_TRUE(kept);
    const auto again = f.state();  // the camera's status may change in between: only the witness
    EXPECT_EQ(again["saksi"], first["saksi"]) << step;
    EXPECT_EQ(again["saksi_terlewat"], first["saksi_terlewat"]) << step;
    std::lock_guard lk(s->lock);
    EXPECT_EQ(s->saksi, kept) << "a poll without a change pairs again, step " << step;
  }
}

TEST(ClickRoute, RefusesBadBodiesAndAnswersWithoutSessionAsConflict) {
  testsupport::TestApp app;
  auto c = app.client();
  auto res = c.Post("/api/klik", R"({"t_ms": 1700000000000})", kJson);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);

  app.calibrate_paper();
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Ani&target=kertas&tipe=free_fire", kForm)->status, 302);
  for (const char* body : {"{}", R"({"t_ms": "1700000000000"})", R"({"t_ms": [1700000000000, "x"]})", R"({"t_ms": -5})",
                           R"({"t_ms": 0})", R"({"t_ms": null})", R"({"t_ms": true})", R"({"t_ms": [[1700000000000]]})",
                           R"({"t_ms": 1e300})", "[1700000000000]", "not json"}) {
    SCOPED_TRACE(body);
    res = c.Post("/api/klik", body, kJson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(nlohmann::json::parse(res->body).value("error", "").empty());
  }
  EXPECT_EQ(app.state()["saksi"], nullptr);  // nothing refused was counted
}

TEST(ClickRoute, CountsReachTheStateTheStoredRowAndTheHistory) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Ani&target=kertas&tipe=free_fire", kForm)->status, 302);
  auto hit = c.Post("/api/hit", R"({"nilai": 8})", kJson);
  ASSERT_TRUE(hit);
  // The hit's own answer tells when it was recorded, to the millisecond.
  const std::int64_t shot_ms = nlohmann::json::parse(hit->body)["server_ms"];

  // The same batch twice at once (two tabs listening): the clicks count once.
  const std::string body = nlohmann::json{{"t_ms", {shot_ms - 100, shot_ms - 3000}}}.dump();
  std::vector<int> statuses(2);
  {
    std::vector<std::thread> posts;
    for (int i = 0; i < 2; ++i)
      posts.emplace_back([&, i] {
        auto own = app.client();
        auto r = own.Post("/api/klik", body, kJson);
        statuses[i] = r ? r->status : -1;
      });
    for (auto& t : posts) t.join();
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  const auto st = app.state();
  EXPECT_EQ(st["saksi"],
            nlohmann::json::parse(R"({"klik": 2, "cocok": 1, "klik_tanpa_tembakan": 1, "tembakan_tanpa_klik": 0})"));
  ASSERT_EQ(st["saksi_terlewat"].size(), 1u);
  // One number as well as a list.
  auto one = c.Post("/api/klik", nlohmann::json{{"t_ms", shot_ms + 5000.4}}.dump(), kJson);
  ASSERT_TRUE(one);
  EXPECT_EQ(nlohmann::json::parse(one->body)["saksi"]["klik"], 3);

  ASSERT_EQ(c.Post("/sesi/selesai", "", kForm)->status, 302);
  sql::Db db(app.data_dir() / "vorelin.db");
  auto row = db.prepare("SELECT saksi FROM sesi");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(nlohmann::json::parse(row.text(0))["cocok"], 1);
  auto page = c.Get("/riwayat");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Deteksi 1/3"), std::string::npos);
}

TEST(LiveWitness, ARowWaitingInThePendingFileKeepsItsCounts) {
  session::SessionRow row;
  row.nama = "Ani";
  row.mode = "kertas/free_fire";
  row.waktu = "2026-01-02 03:04:05";
  row.tipe = "free_fire";
  for (const std::optional<std::string>& saksi :
       {std::optional<std::string>(R"({"klik":3,"cocok":2,"klik_tanpa_tembakan":1,"tembakan_tanpa_klik":0})"),
        std::optional<std::string>()}) {
    row.saksi = saksi;
    const auto back = session::SessionRow::from_json(nlohmann::json::parse(row.to_json().dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->saksi, saksi);
  }
}

TEST(LiveWitness, AFlashBeforeTheStartBeepWasSeenSoItsClickIsNoMiss) {
  testsupport::LiveFixture f;
  f.live.set_random([](double lo, double) { return lo; });
  session::StartForm form;
  form.target = "foo";
  form.aba_aba = "1";
  f.live.start(form);  // the beep sounds 2 s after the start, at 1002 s
  f.clock = 1001.0;
  ASSERT_EQ(f.live.on_clicks({1000950}), 1u);
  ASSERT_EQ(f.live.on_shot(10), session::ShotResult::Early);
  f.clock = 1001.5;
  const auto st = f.state();
  EXPECT_EQ(st["dini"], 1);
  EXPECT_EQ(st["saksi"]["cocok"], 1);
  EXPECT_EQ(st["saksi_terlewat"], nlohmann::json::array());
}
