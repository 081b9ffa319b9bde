// Whatever sits where a data file belongs (hand-edited, truncated, hostile, not a file at all),
// the program starts, serves, and a session start on it behaves as if the file were missing.
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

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
