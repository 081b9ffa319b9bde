// The session routes end to end against the real server.
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "session/db.h"
#include "session/labels.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace {

using testsupport::kForm;
using testsupport::kJson;

// Sessions may be stored on another thread, so the row is waited for, up to 15 seconds. More rows
// than n also satisfy it; a test that needs an exact number must count again afterwards.
bool wait_for_rows(const testsupport::TestApp& app, int n) {
  return testsupport::wait_until([&] { return testsupport::count_rows(app.data_dir() / "vorelin.db") >= n; },
                                 std::chrono::seconds(15));
}

}  // namespace

// Without a calibration, the start redirects to the calibration page for that target and leaves
// neither a session nor a running camera behind. The same form goes through once the paper target
// is calibrated.
TEST(SessionRoutes, StartNeedsTheTargetsCalibration) {
  testsupport::TestApp app;
  auto c = app.client();
  auto res = c.Post("/sesi/mulai", "nama=Ani&target=kertas&tipe=free_fire", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/kalibrasi?perlu=kertas");
  EXPECT_EQ(app.state()["aktif"], false);
  EXPECT_FALSE(app.detector().running());

  app.calibrate_paper();
  res = c.Post("/sesi/mulai", "nama=Ani&target=kertas&tipe=free_fire", kForm);
  EXPECT_EQ(res->get_header_value("Location"), "/sesi/live");
  EXPECT_TRUE(app.detector().running());
  auto live = c.Get("/sesi/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_NE(live->body.find("Sasaran Kertas \u00b7 Free Fire"), std::string::npos);

  // The idle form has exactly three keys; the live form fifteen in a fixed order, then the drill's,
  // then each shot's position, the trigger-click witness and the camera's health.
  auto st = app.state();
  std::vector<std::string> keys;
  // The ordered parser keeps the keys as they stand in the body; the plain one sorts them, and the
  // check on their order would mean nothing.
  const auto ordered = nlohmann::ordered_json::parse(c.Get("/api/state")->body);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"aktif", "nama", "target", "tipe", "skor", "jumlah", "akurasi", "durasi", "timer",
                                      "shots", "selesai", "challenge", "cam", "popper_down", "poppers", "aba",
                                      "waktu_tembakan", "split", "dini", "lewat_par", "posisi_mm", "saksi", "saksi_terlewat",
                                      "server_ms", "kesehatan"}));
  EXPECT_EQ(st["nama"], "Ani");
  // No camera delivers here: no figures yet, only the count of video viewers.
  EXPECT_EQ(st["kesehatan"], nlohmann::json::parse(R"({"fps_kamera": null, "fps_olah": null, "biaya_ms_p50": null,
                                                      "biaya_ms_p99": null, "frame_hilang": null, "penonton": 0})"));
}

TEST(SessionRoutes, HitsScoreAndAChallengeFinishesItselfOnce) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  ASSERT_EQ(
      c.Post("/sesi/mulai", "nama=Budi&target=kertas&tipe=challenge&challenge_kind=shot_count&target_tembakan=3", kForm)
          ->status,
      302);
  // Values are turned into whole numbers: a numeric text counts as its number and 10.9 loses its
  // fraction to become 10. The miss scores nothing but uses up one of the three shots.
  for (const char* body : {R"({"nilai": 0})", R"({"nilai": "7"})", R"({"nilai": 10.9})"}) {
    auto res = c.Post("/api/hit", body, kJson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body)["ok"], true);
  }
  auto after = c.Post("/api/hit", R"({"nilai": 10})", kJson);  // dropped, still 200
  EXPECT_EQ(after->status, 200);
  auto st = nlohmann::json::parse(after->body);
  // The fourth hit arrived after the count was full, so the list ends at three and the score stays
  // 0 + 7 + 10 = 17.
  EXPECT_EQ(st["shots"], nlohmann::json::parse("[0, 7, 10]"));
  EXPECT_EQ(st["skor"], 17);
  EXPECT_EQ(st["selesai"], true);

  ASSERT_TRUE(wait_for_rows(app, 1));
  // The finish thread stops the camera once the row is stored.
  testsupport::wait_until([&] { return !app.detector().running(); }, std::chrono::seconds(10));
  EXPECT_FALSE(app.detector().running());
  // A challenge that finished itself stays the current session, so its result can still be shown,
  // until the shooter closes it.
  EXPECT_EQ(app.state()["aktif"], true);

  auto done = c.Post("/sesi/selesai", "", kForm);
  EXPECT_EQ(done->status, 302);
  EXPECT_EQ(done->get_header_value("Location"), "/riwayat");
  // The row was stored by the automatic finish; closing the session afterwards must not add a
  // second one.
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
  EXPECT_EQ(app.state()["aktif"], false);
  EXPECT_EQ(c.Get("/sesi/live")->get_header_value("Location"), "/sesi/baru");
}

TEST(SessionRoutes, BadHitBodiesAreRefusedAndRecordNothingWrong) {
  testsupport::TestApp app;
  auto c = app.client();
  auto none = c.Post("/api/hit", R"({"nilai": 5})", kJson);
  // With no session there is nothing to score, and the answer is a conflict with this exact body.
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(none->body, R"({"ok":false,"error":"tidak ada sesi aktif"})");

  // The target foo starts without a calibration, so this test needs none.
  ASSERT_EQ(c.Post("/sesi/mulai", "target=foo", kForm)->status, 302);
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    int status;
    std::optional<int> recorded;  // the value recorded, or nothing
  };
  // A body that is missing, not declared as JSON or not parseable counts as a hit of 0. JSON that
  // parses but holds no usable number is refused with 400 and records nothing. A boolean counts as
  // 1 and a negative number is kept as it is.
  const Case cases[] = {
      {"no body", "", kJson, 200, 0},
      {"undeclared body", R"({"nilai": 5})", "text/plain", 200, 0},
      {"invalid json", "{nilai", kJson, 200, 0},
      {"json list", "[5]", kJson, 400, std::nullopt},
      {"json number", "5", kJson, 400, std::nullopt},
      {"text value", R"({"nilai": "abc"})", kJson, 400, std::nullopt},
      {"null value", R"({"nilai": null})", kJson, 400, std::nullopt},
      {"object value", R"({"nilai": {}})", kJson, 400, std::nullopt},
      {"boolean value", R"({"nilai": true})", kJson, 200, 1},
      {"negative value", R"({"nilai": -3})", kJson, 200, -3},
      {"charset in type", R"({"nilai": 4})", "application/json; charset=utf-8", 200, 4},
  };
  for (const auto& c2 : cases) {
    // The cases share one session, so each compares the shots before and after its own request
    // instead of expecting a fixed list.
    auto before = app.state()["shots"];
    auto res = c.Post("/api/hit", c2.body, c2.type.c_str());
    ASSERT_TRUE(res) << c2.what;
    EXPECT_EQ(res->status, c2.status) << c2.what;
    auto after = app.state()["shots"];
    if (!c2.recorded) {
      EXPECT_EQ(after, before) << c2.what;
      EXPECT_EQ(nlohmann::json::parse(res->body)["ok"], false) << c2.what;
    } else {
      ASSERT_EQ(after.size(), before.size() + 1) << c2.what;
      EXPECT_EQ(after.back(), *c2.recorded) << c2.what;
    }
  }
  // The session is still open, so none of its hits have reached the database.
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 0);
}

TEST(SessionRoutes, ANewStartDropsTheUnsavedSession) {
  testsupport::TestApp app;
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Satu&target=foo", kForm)->status, 302);
  c.Post("/api/hit", R"({"nilai": 9})", kJson);
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Dua&target=foo", kForm)->status, 302);
  EXPECT_EQ(app.state()["nama"], "Dua");
  // The second start names no choice for the old session, so Satu and its shot are gone and Dua
  // begins at zero.
  EXPECT_EQ(app.state()["jumlah"], 0);
  c.Post("/sesi/selesai", "", kForm);
  // The one row is Dua's: closing a session stores it even without a shot.
  ASSERT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
  // Finishing with nothing live still stops the camera and leads to the history.
  auto again = c.Post("/sesi/selesai", "", kForm);
  EXPECT_EQ(again->get_header_value("Location"), "/riwayat");
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
  EXPECT_FALSE(app.commands().empty());
  // The stop command has to be the last one issued, so nothing was started again after it.
  EXPECT_EQ(app.commands().back(), (std::vector<std::string>{"pkill", "-f", "vorelin_ir_web"}));
}

TEST(SessionRoutes, NewSessionFormEchoesItsMode) {
  testsupport::TestApp app;
  auto res = app.client().Get("/sesi/baru?mode=%3Cscript%3E");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The mode arrives URL-encoded and is decoded by the server; whatever the page shows of it must
  // not come out as a tag.
  EXPECT_EQ(res->body.find("<script>"), std::string::npos);
}

// Many shooters' worth of hits at once while pages poll: exactly the challenge's count is kept.
TEST(SessionConcurrency, ShotCountChallengeUnderConcurrentHitsAndPolls) {
  testsupport::TestApp app;
  auto c = app.client();
  ASSERT_EQ(
      c.Post("/sesi/mulai", "nama=Cepat&target=foo&tipe=challenge&challenge_kind=shot_count&target_tembakan=40", kForm)
          ->status,
      302);
  // Shared between the test and its threads, hence atomic. Failures are counted there and checked
  // once, after the threads have joined.
  std::atomic<bool> polling{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&] {
      // Each thread uses a client of its own, so the requests really overlap instead of queueing
      // on one connection.
      auto pc = app.client();
      while (polling) {
        auto r = pc.Get("/api/state");
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  // Eight shooters send ten hits over HTTP and five straight to the live session, 120 deliveries
  // for 40 places. A hit that comes too late is dropped but must still be answered with 200.
  std::vector<std::thread> shooters;
  for (int s = 0; s < 8; ++s) {
    // The number s is captured by value, because the loop changes it while the threads are already
    // running.
    shooters.emplace_back([&, s] {
      auto sc = app.client();
      for (int i = 0; i < 10; ++i) {
        auto r = sc.Post("/api/hit", nlohmann::json{{"nilai", (s + i) % 11}}.dump(), kJson);
        if (!r || r->status != 200) ++failures;
      }
      // The detector's own callback may deliver at the same time.
      for (int i = 0; i < 5; ++i) app.live().on_shot(1);
    });
  }
  for (auto& t : shooters) t.join();
  ASSERT_TRUE(wait_for_rows(app, 1));
  // The pollers go on until the row is there, so reading the state also overlaps with the
  // automatic finish.
  polling = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The automatic finish stores and then stops the session's run: once the run has stopped,
  // every store that could happen has happened.
  testsupport::wait_until([&] { return !app.detector().running(); }, std::chrono::seconds(5));
  EXPECT_FALSE(app.detector().running());
  // The wait above accepts one row or more; this count, taken once the run has stopped, rules out
  // a second store.
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
  sql::Db db(app.data_dir() / "vorelin.db");
  auto st = db.prepare("SELECT jumlah_tembakan, shots FROM sesi");
  ASSERT_TRUE(st.step());
  // The count column, the stored shot list and the live state must agree on 40; a lost or doubled
  // hit would make them differ.
  EXPECT_EQ(st.int64(0), 40);
  EXPECT_EQ(nlohmann::json::parse(st.text(1)).size(), 40u);
  EXPECT_EQ(app.state()["jumlah"], 40);
}

TEST(SessionRoutes, CameraRetryOpensTheSessionsCameraAgainAndKeepsItsShots) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  EXPECT_EQ(c.Post("/api/sesi/kamera_ulang", "", kJson)->status, 409) << "no session";

  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Ani&target=kertas&tipe=free_fire", kForm)->status, 302);
  ASSERT_EQ(c.Post("/api/hit", R"({"nilai": 9})", kJson)->status, 200);
  // The run number is kept from before the retry. A different number afterwards shows that a new
  // run was begun and the old one was not simply left going.
  const auto first_run = app.live().current()->detector_run.load();
  auto res = c.Post("/api/sesi/kamera_ulang", "", kJson);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(app.live().current()->detector_run.load(), first_run);
  EXPECT_TRUE(app.detector().running());
  // Running is not enough: the new run must also score, and look for the same target, or the
  // session would go on without its hits.
  EXPECT_TRUE(app.detector().scoring());
  EXPECT_EQ(app.detector().mode(), vision::Target::Kertas);
  auto st = app.state();
  EXPECT_EQ(st["jumlah"], 1);
  EXPECT_EQ(st["skor"], 9);
  // The retried run still scores for the session.
  app.detector()._emit(7);
  // The hit is emitted by the detector itself, not posted, and adds to the score from before the
  // retry: 9 + 7 = 16.
  EXPECT_EQ(app.state()["skor"], 16);

  ASSERT_EQ(c.Post("/sesi/selesai", "", kForm)->status, 302);
  // A closed session can't get its camera back; the retry is refused as if there had been no
  // session, and the camera stays off.
  EXPECT_EQ(c.Post("/api/sesi/kamera_ulang", "", kJson)->status, 409) << "closed";
  EXPECT_FALSE(app.detector().running());
}

// A session with shots is never replaced without the shooter choosing: the form offers to keep
// it, and two "keep and start" clicks at once store it exactly once.
TEST(SessionRoutes, TheFormOffersToKeepARunningSessionAndKeepingStoresItOnce) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Satu&target=kertas", kForm)->status, 302);
  // A second click arriving once the first one's session has begun finds a session without a
  // shot: there is nothing to keep and no empty row is stored.
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Satu&target=kertas&sesi_lama=simpan", kForm)->status, 302);
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 0);
  auto form = c.Get("/sesi/baru");
  EXPECT_EQ(form->body.find("Simpan &amp; mulai baru"), std::string::npos) << "no shots yet: nothing to keep";

  // From the first shot on there is something to lose, so the form now names the running session
  // and offers both choices.
  ASSERT_EQ(c.Post("/api/hit", R"({"nilai": 9})", kJson)->status, 200);
  form = c.Get("/sesi/baru");
  EXPECT_NE(form->body.find("Simpan &amp; mulai baru"), std::string::npos);
  EXPECT_NE(form->body.find(">Buang<"), std::string::npos);
  EXPECT_NE(form->body.find("Satu"), std::string::npos);

  std::vector<std::thread> clicks;
  for (int i = 0; i < 2; ++i)
    clicks.emplace_back([&app] { app.client().Post("/sesi/mulai", "nama=Dua&target=kertas&sesi_lama=simpan", kForm); });
  for (auto& t : clicks) t.join();
  // Whichever click comes first stores Satu and starts Dua. The other then finds a Dua without
  // shots, which is replaced without being stored, so the outcome is the same in either order.
  EXPECT_EQ(app.state()["nama"], "Dua");
  ASSERT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
  sql::Db db(app.data_dir() / "vorelin.db");
  auto row = db.prepare("SELECT nama, skor FROM sesi");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), "Satu");
  EXPECT_EQ(row.int64(1), 9);

  // Dropping is a choice too: the session goes unsaved.
  ASSERT_EQ(c.Post("/api/hit", R"({"nilai": 5})", kJson)->status, 200);
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Tiga&target=kertas&sesi_lama=buang", kForm)->status, 302);
  EXPECT_EQ(app.state()["nama"], "Tiga");
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);
}

TEST(SessionRoutes, NamesAreCutToTheFormsLengthWithoutSplittingACharacter) {
  testsupport::TestApp app;
  app.calibrate_paper();
  // Seventy characters take 140 bytes. Sixty characters are kept, which is 120 bytes here; a limit
  // counted in bytes would leave only thirty of them.
  std::string e_acute;  // two bytes per character
  for (int i = 0; i < 70; ++i) e_acute += "\xC3\xA9";
  const struct {
    std::string sent, kept;
  } cases[] = {
      {std::string(80, 'W'), std::string(60, 'W')},
      {e_acute, e_acute.substr(0, 120)},
      {"  Ani  ", "Ani"},
  };
  for (const auto& k : cases) {
    httplib::Params form{{"nama", k.sent}, {"target", "kertas"}};
    ASSERT_EQ(app.client().Post("/sesi/mulai", form)->status, 302);
    // The first two cases are cut to 60 characters; the last shows that blanks around the name are
    // dropped.
    EXPECT_EQ(app.state()["nama"], k.kept);
  }
}

// Whatever polls the state sees "selesai" only once the session is in the database, or in the
// pending file while another program holds the database.
TEST(SessionRoutes, AChallengeIsStoredBeforeAnyAnswerCallsItFinished) {
  // Each round has its own app and data folder, so a row or a pending file from the first can't
  // satisfy the second.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "database held by another program" : "database free");
    testsupport::TestApp app;
    app.calibrate_paper();
    auto c = app.client();
    ASSERT_EQ(c.Post("/sesi/mulai", "nama=Cepat&target=kertas&tipe=challenge&target_tembakan=1", kForm)->status, 302);
    const auto db = app.data_dir() / "vorelin.db";
    const auto pending = app.data_dir() / "sesi_tertunda.json";
    std::optional<sql::Db> holder;
    if (locked) {
      holder.emplace(db);
      // An exclusive transaction on a second connection keeps the store from writing, which is
      // what sends the session to the pending file.
      holder->exec("BEGIN EXCLUSIVE");
    }
    std::atomic<bool> done{false};
    std::atomic<int> early{0};
    // Runs alongside the hit and looks at the storage as soon as an answer says finished. If
    // neither the row nor the file is there at that moment, the answer came too early and is
    // counted.
    std::thread poller([&] {
      auto pc = app.client();
      while (!done) {
        auto res = pc.Get("/api/state");
        if (!res || nlohmann::json::parse(res->body)["selesai"] != true) continue;
        const bool kept = locked ? std::filesystem::exists(pending) : testsupport::count_rows(db) == 1;
        if (!kept) ++early;
      }
    });
    auto hit = c.Post("/api/hit", R"({"nilai": 10})", kJson);
    ASSERT_TRUE(hit);
    EXPECT_EQ(nlohmann::json::parse(hit->body)["selesai"], true);
    // The answer to the hit itself is held to the same rule: by the time it arrives, the session
    // is already kept.
    EXPECT_TRUE(locked ? std::filesystem::exists(pending) : testsupport::count_rows(db) == 1);
    // The poller uses the app and the locals of this round, so it is stopped and joined before
    // they go away, and before its count is read.
    done = true;
    poller.join();
    EXPECT_EQ(early, 0);
    if (holder) holder->exec("ROLLBACK");
  }
}

// The pages' label tables come from the server, in every page's head (a missing page's too), as
// the JSON the scripts parse; the keys and names are the ones the pages have always shown.
TEST(SessionRoutes, EveryPageCarriesTheServersLabelTables) {
  testsupport::TestApp app;
  const auto unescape = [](std::string s) {
    // The ampersand must come last: &amp;quot; stands for the text &quot;, and undoing &amp; first
    // would turn it into a bare quote.
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    // The search goes on after the replaced character, so a fresh ampersand isn't read again:
    // &amp;amp; becomes &amp; and stays that way.
    for (const auto& [from, to] : entities)
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
        s.replace(at, std::string_view(from).size(), to);
    return s;
  };
  for (const char* path : {"/", "/sesi/baru", "/riwayat", "/kalibrasi", "/tidak/ada"}) {
    SCOPED_TRACE(path);
    auto page = app.client().Get(path);
    ASSERT_TRUE(page);
    const std::string open = "<meta name=\"vorelin-label\" content=\"";
    const auto begin = page->body.find(open);
    ASSERT_NE(begin, std::string::npos);
    const auto from = begin + open.size();
    // The value ends at the next plain quote. That works because the quotes inside the JSON are
    // written as entities, which are undone before parsing.
    const auto tables = nlohmann::json::parse(unescape(page->body.substr(from, page->body.find('"', from) - from)));
    EXPECT_EQ(tables, nlohmann::json(session::label_tables()));
    // The comparison above would still pass if a label changed on the server and in the page
    // alike; these fixed texts pin what the shooter reads.
    EXPECT_EQ(tables["target"]["kertas"], "Sasaran Kertas");
    EXPECT_EQ(tables["tipe"]["free_fire"], "Free Fire");
    EXPECT_EQ(tables["kalibrasi"]["baja"], "zona popper");
    EXPECT_EQ(tables["perlu"]["campuran"], (nlohmann::json{"baja", "kertas"}));
  }
}
