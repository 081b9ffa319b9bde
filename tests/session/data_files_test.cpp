// Whatever sits where a data file belongs (hand-edited, truncated, hostile, not a file at all),
// the program starts, serves, and a session start on it behaves as if the file were missing.
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "session/store.h"
#include "support/processes.h"
#include "support/test_app.h"

namespace fs = std::filesystem;

TEST(DataFiles, BrokenFilesReadAsMissingAtStartAndAtASessionStart) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"nested a million levels",
       [](const fs::path& p) {
         testsupport::write_file(p, std::string(1'000'000, '[') + std::string(1'000'000, ']'));
       }},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"empty", [](const fs::path& p) { testsupport::write_file(p, ""); }},
      {"10 MB",
       [](const fs::path& p) { testsupport::write_file(p, "{\"x\":\"" + std::string(10'000'000, 'x') + "\"}"); }},
  };
  // Which session start shows the file was read as missing: the target that needs it is sent to
  // the calibration page, and settings fall back to their defaults.
  const struct {
    const char* file;
    const char* target;
    const char* location;
  } files[] = {
      {"settings.json", "foo", "/sesi/live"},
      {"zone.json", "baja", "/kalibrasi?perlu=baja"},
      {"paper_calib.json", "kertas", "/kalibrasi?perlu=kertas"},
  };
  for (const auto& file : files) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(file.file) + ": " + kind.name);
      testsupport::TempDir dir;
      fs::create_directories(dir / "data");
      kind.make(dir / "data" / file.file);
      testsupport::TestApp app(dir / "data");
      auto c = app.client();
      auto version = c.Get("/api/version");
      ASSERT_TRUE(version);
      EXPECT_EQ(version->status, 200);
      auto start = c.Post("/sesi/mulai", std::string("target=") + file.target, "application/x-www-form-urlencoded");
      ASSERT_TRUE(start);
      EXPECT_EQ(start->status, 302);
      EXPECT_EQ(start->get_header_value("Location"), file.location);
      EXPECT_EQ(app.detector().threshold(), 200);
      c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded");
    }
  }
}

namespace {

// The files of `dir` whose names start with `name` + ".rusak-".
std::vector<fs::path> set_aside_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(name + ".rusak-", 0) == 0) out.push_back(e.path());
  return out;
}

std::string pending_rows(int n) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    session::SessionRow row;
    row.nama = "Penembak " + std::to_string(i);
    row.mode = "kertas";
    row.waktu = "2026-01-0" + std::to_string(i + 1) + " 10:00:00";
    row.skor = 10 * i;
    row.jumlah_tembakan = i;
    row.shots = "[]";
    row.tipe = "free_fire";
    rows.push_back(row.to_json());
  }
  return rows.dump();
}

}  // namespace

TEST(DataFiles, UnreadableFilesAreMovedAsideKeptWholeAndListedOnceOnTheSettingsPage) {
  const std::string five_sessions = pending_rows(5);
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      // A hand edit with a trailing comma, holding the tablet address nothing else stores.
      {"settings.json", R"({"tablet_device": "192.168.1.9:5555", "threshold": 180,})"},
      {"zone.json", R"({"version": 2, "zones": [{"cx": 100, "cy": 120, "r": 30}, {"cx": 3)"},
      {"paper_calib.json", R"({"points": "kiri atas, kanan atas"})"},
      {"devices.json", R"({"devices": {"id": 1, "ip": "192.168.1.50"}})"},
      {"sesi_tertunda.json", five_sessions.substr(0, five_sessions.size() - 1)},
  };
  testsupport::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  for (const auto& f : files) testsupport::write_file(data / f.name, f.text);

  testsupport::TestApp app(data);
  auto c = app.client();
  // A save of each kind the program makes, so every file is written anew where it can be.
  ASSERT_EQ(c.Post("/api/kalibrasi/threshold", R"({"nilai": 90})", "application/json")->status, 200);
  ASSERT_EQ(c.Post("/api/devices", R"({"devices": [{"id": 2, "ip": "192.168.1.51"}]})", "application/json")->status,
            200);
  ASSERT_EQ(c.Post("/api/kalibrasi/baja", R"({"zones": [{"cx": 5, "cy": 6, "r": 7}]})", "application/json")->status,
            200);

  auto page = c.Get("/setting");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto copies = set_aside_copies(data, f.name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testsupport::read_file(copies[0]), f.text);
    EXPECT_NE(page->body.find(copies[0].filename().string()), std::string::npos);
  }
  EXPECT_EQ(nlohmann::json::parse(testsupport::read_file(data / "settings.json")), (nlohmann::json{{"threshold", 90}}));
  // Shown once: the next visit has no notice.
  auto again = c.Get("/setting");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.find("id=\"berkas-rusak\""), std::string::npos);
  EXPECT_EQ(again->body.find(".rusak-"), std::string::npos);
}

TEST(DataFiles, APendingListWithAnUnreadableEntryKeepsTheOriginalAndStoresTheRest) {
  testsupport::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  nlohmann::json rows = nlohmann::json::parse(pending_rows(3));
  rows[1] = {{"nama", "tanpa skor"}};
  const std::string text = rows.dump();
  testsupport::write_file(data / "sesi_tertunda.json", text);

  testsupport::TestApp app(data);
  const auto copies = set_aside_copies(data, "sesi_tertunda.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testsupport::read_file(copies[0]), text);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::count_rows(data / "vorelin.db") == 2; },
                                      std::chrono::seconds(10)));
}
