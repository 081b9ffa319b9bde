// The mandatory-update gate: a table of paths with and without a mandatory release, then the
// same through the whole application.
#include "updates/gate.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

using nlohmann::json;
using updates::GateAction;

TEST(Gate, OnlyTheSettingsPageUpdateRoutesVersionStaticFilesAndTheRunningSessionPassWhileMandatory) {
  const struct {
    const char* path;
    GateAction when_mandatory;
  } cases[] = {
      {"/", GateAction::Redirect},
      {"/riwayat", GateAction::Redirect},
      {"/sesi/baru", GateAction::Redirect},
      {"/sesi/mulai", GateAction::Redirect},
      {"/api/sesi/ulangi", GateAction::Refuse},
      {"/kalibrasi", GateAction::Redirect},
      {"/settings", GateAction::Redirect},
      {"/setting/", GateAction::Redirect},
      {"/static", GateAction::Redirect},
      {"/api/popper/ota", GateAction::Refuse},
      {"/api/kalibrasi/status", GateAction::Refuse},
      {"/api/versions", GateAction::Refuse},
      {"/api/", GateAction::Refuse},
      {"/setting", GateAction::Pass},
      {"/api/update/status", GateAction::Pass},
      {"/api/update/check", GateAction::Pass},
      {"/api/update/apply", GateAction::Pass},
      {"/api/update/result", GateAction::Pass},
      {"/api/version", GateAction::Pass},
      {"/static/css/app.css", GateAction::Pass},
      {"/static/js/setting_update.js", GateAction::Pass},
      // A session under way can always be followed, finished and stored.
      {"/sesi/live", GateAction::Pass},
      {"/sesi/selesai", GateAction::Pass},
      {"/api/state", GateAction::Pass},
      {"/api/hit", GateAction::Pass},
      {"/api/sesi/tertunda", GateAction::Pass},
      {"/api/sesi/kamera_ulang", GateAction::Pass},
      {"/api/sesi/batal", GateAction::Pass},
      {"/video_feed", GateAction::Pass},
  };
  int asked = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(updates::gate_action(c.path, [&] { return ++asked, true; }), c.when_mandatory) << c.path;
    EXPECT_EQ(updates::gate_action(c.path, [] { return false; }), GateAction::Pass) << c.path;
    EXPECT_EQ(updates::gate_action(c.path, []() -> bool { throw std::runtime_error("status unreadable"); }),
              GateAction::Pass)
        << c.path;
  }
  // The version probe and static files never cost a status read.
  EXPECT_EQ(asked, static_cast<int>(std::size(cases)) - 3);
}

TEST(Gate, AMandatoryReleaseClosesTheApplicationButItsWayOut) {
  testsupport::TestApp app;
  auto c = app.client();
  EXPECT_EQ(c.Get("/")->status, 200);

  // A release the running 1.0.0 may not keep running without.
  testsupport::write_file(app.data_dir() / "update_cache.json",
                          json{{"checked_at", 1},
                               {"ok", true},
                               {"app", {{"version", "1.1.0"}, {"min_version", "1.1.0"}, {"available", true}}}}
                              .dump());
  auto home = c.Get("/");
  EXPECT_EQ(home->status, 302);
  EXPECT_EQ(home->get_header_value("Location"), "/setting?update=wajib");
  auto start = c.Post("/sesi/mulai", "nama=Baru&target=foo", "application/x-www-form-urlencoded");
  EXPECT_EQ(start->get_header_value("Location"), "/setting?update=wajib");
  auto refused = c.Get("/api/kalibrasi/status");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"update_required"})");
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["aktif"], false);
  EXPECT_EQ(c.Get("/api/version")->status, 200);
  EXPECT_EQ(c.Get("/static/css/app.css")->status, 200);
  auto status = c.Get("/api/update/status");
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(json::parse(status->body)["mandatory"], true);
  auto setting = c.Get("/setting?update=wajib");
  EXPECT_NE(setting->status, 302);
  EXPECT_NE(setting->status, 403);

  // A later check that records no mandatory release opens it again; so does a damaged cache.
  testsupport::write_file(app.data_dir() / "update_cache.json", "{not json");
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/api/state")->status, 200);
}

namespace {

const json kMandatoryCache{{"checked_at", 1},
                           {"ok", true},
                           {"app", {{"version", "1.1.0"}, {"min_version", "1.1.0"}, {"available", true}}}};

}  // namespace

// A required update learned of mid-session never costs the session: it is followed, finished and
// stored as usual; only the next start is held back.
TEST(Gate, ASessionUnderWayIsFinishedAndStoredWhenAnUpdateBecomesMandatory) {
  testsupport::TestApp app;
  app.calibrate_paper();
  auto c = app.client();
  const char* form = "application/x-www-form-urlencoded";
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Tekun&target=kertas", form)->get_header_value("Location"), "/sesi/live");
  testsupport::write_file(app.data_dir() / "update_cache.json", kMandatoryCache.dump());

  EXPECT_EQ(c.Get("/sesi/live")->status, 200);
  EXPECT_EQ(c.Post("/api/hit", R"({"nilai": 8})", "application/json")->status, 200);
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["skor"], 8);
  EXPECT_EQ(c.Get("/api/sesi/tertunda")->status, 200);
  auto finish = c.Post("/sesi/selesai", "", form);
  EXPECT_EQ(finish->get_header_value("Location"), "/riwayat");
  EXPECT_EQ(testsupport::count_rows(app.data_dir() / "vorelin.db"), 1);

  EXPECT_EQ(c.Post("/sesi/mulai", "nama=Lagi&target=kertas", form)->get_header_value("Location"),
            "/setting?update=wajib");
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["aktif"], false);
}

// An installation that cannot take the update (no apply tool here, or not a replaceable bundle)
// is told why and stays usable.
TEST(Gate, AnUpdateThatCannotBeInstalledHereLocksNothingAndSaysWhy) {
  testsupport::TestApp app({}, true, {}, /*can_install=*/false);
  testsupport::write_file(app.data_dir() / "update_cache.json", kMandatoryCache.dump());
  auto c = app.client();
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/api/kalibrasi/status")->status, 200);
  auto status = json::parse(c.Get("/api/update/status")->body);
  EXPECT_EQ(status["mandatory"], true);
  EXPECT_EQ(status["dapat_dipasang"], false);
  EXPECT_EQ(status["alasan"], "tidak_bisa_dipasang_di_sini");
  EXPECT_EQ(status["alasan_detail"], "helper_missing");
}

// A packaged Linux install takes its update as a package the user installs with root rights: a
// mandatory one is offered for download and locks nothing, as wired in the whole application.
TEST(Gate, AMandatoryPackageNeverLocksALinuxInstall) {
  testsupport::TestApp app({}, true, {}, true, /*packaged=*/true);
  json cache = kMandatoryCache;
  cache["app"]["format"] = "linux-deb";
  cache["app"]["file"] = {{"url", "/files/vorelin_1.1.0_amd64.deb"}, {"sha256", "00"}, {"sig", "AA=="}};
  testsupport::write_file(app.data_dir() / "update_cache.json", cache.dump());
  auto c = app.client();
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/api/kalibrasi/status")->status, 200);
  auto status = json::parse(c.Get("/api/update/status")->body);
  EXPECT_EQ(status["expected_format"], "linux-deb");
  EXPECT_EQ(status["mandatory"], true);
  EXPECT_EQ(status["dapat_dipasang"], false);
  EXPECT_EQ(status["unduh_deb"], true);
  EXPECT_EQ(status["alasan_detail"], "needs_root");
}
