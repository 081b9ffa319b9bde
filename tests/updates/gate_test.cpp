// The mandatory-update gate: a table of paths with and without a mandatory release, then the
// same through the whole application.
#include "updates/gate.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

using nlohmann::json;
using updates::GateAction;

TEST(Gate, OnlyTheSettingsPageUpdateRoutesVersionAndStaticFilesPassWhileMandatory) {
  const struct {
    const char* path;
    GateAction when_mandatory;
  } cases[] = {
      {"/", GateAction::Redirect},
      {"/riwayat", GateAction::Redirect},
      {"/sesi/selesai", GateAction::Redirect},
      {"/kalibrasi", GateAction::Redirect},
      {"/video_feed", GateAction::Redirect},
      {"/settings", GateAction::Redirect},
      {"/setting/", GateAction::Redirect},
      {"/static", GateAction::Redirect},
      {"/api/state", GateAction::Refuse},
      {"/api/hit", GateAction::Refuse},
      {"/api/popper/ota", GateAction::Refuse},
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
  auto finish = c.Post("/sesi/selesai");
  EXPECT_EQ(finish->status, 302);
  EXPECT_EQ(finish->get_header_value("Location"), "/setting?update=wajib");
  auto state = c.Get("/api/state");
  EXPECT_EQ(state->status, 403);
  EXPECT_EQ(state->body, R"({"error":"update_required"})");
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
