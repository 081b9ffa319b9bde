// What the update tab is told when there is nothing to install, through the whole application:
// no release server in this build, a server that cannot be reached, or nothing newer.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/release_server.h"
#include "support/test_app.h"

using nlohmann::json;

TEST(UpdateStatus, SaysWhyThereIsNothingToInstall) {
  testsupport::SigningKey key;
  testsupport::ReleaseServer server;
  server.set_app(nullptr);
  server.set_firmware(nullptr);
  testsupport::TempDir dir;
  const updates::ReleaseSettings reachable = testsupport::release_config(dir.path(), server, key).release;
  updates::ReleaseSettings unreachable = reachable;
  unreachable.server_url = "https://127.0.0.1:" + std::to_string(testsupport::free_port());

  const struct {
    const char* name;
    std::optional<updates::ReleaseSettings> release;
    json alasan;
    bool detail;
  } cases[] = {
      {"no release server", std::nullopt, "server_belum_diatur", false},
      {"server unreachable", unreachable, "server_tak_terjangkau", true},
      {"nothing newer", reachable, nullptr, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TestApp app({}, true, k.release);
    auto checked = app.client().Post("/api/update/check");
    ASSERT_TRUE(checked);
    const json status = json::parse(checked->body);
    EXPECT_EQ(status["alasan"], k.alasan);
    EXPECT_EQ(status["alasan_detail"].is_string(), k.detail) << status.dump();
    EXPECT_EQ(json::parse(app.client().Get("/api/update/status")->body)["alasan"], k.alasan);
  }
}
