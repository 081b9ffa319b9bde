// Data files: whatever sits at a data file's path reads as JSON or as absent, never hangs or
// crashes; saves replace the file whole, also when several threads save at once.
#include "common/data_file.h"

#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DataFile, UnusableFilesReadAsAbsent) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    json want;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, nullptr},
      {"valid", [](const fs::path& p) { testsupport::write_file(p, R"({"a": [1, 2]})"); }, json{{"a", {1, 2}}}},
      {"empty", [](const fs::path& p) { testsupport::write_file(p, ""); }, nullptr},
      {"not json", [](const fs::path& p) { testsupport::write_file(p, "{\"a\":"); }, nullptr},
      {"nested a million levels",
       [](const fs::path& p) { testsupport::write_file(p, std::string(1'000'000, '[') + std::string(1'000'000, ']')); },
       nullptr},
      {"nested 32 levels is fine",
       [](const fs::path& p) { testsupport::write_file(p, std::string(32, '[') + std::string(32, ']')); },
       json::parse(std::string(32, '[') + std::string(32, ']'))},
      {"10 MB", [](const fs::path& p) { testsupport::write_file(p, "[\"" + std::string(10'000'000, 'x') + "\"]"); },
       nullptr},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, nullptr},
      {"a named pipe nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / ("f" + std::to_string(i++) + ".json");
    c.make(file);
    EXPECT_EQ(common::read_json_file(file), c.want);
  }
}

TEST(DataFile, AtomicWritesLeaveOneWholeVersionAndNoTemporaries) {
  testsupport::TempDir dir;
  const fs::path file = dir / "sub" / "zone.json";
  ASSERT_FALSE(common::write_file_atomic(file, "{\"v\":0}"));  // creates the folder too

  // Readers racing the writers only ever see one complete version.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int k = 0; k < 50; ++k) {
        json doc{{"v", w * 100 + k}, {"pad", std::string(2000, static_cast<char>('a' + w))}};
        EXPECT_FALSE(common::write_file_atomic(file, doc.dump()));
      }
    });
  for (int k = 0; k < 200; ++k) EXPECT_TRUE(common::read_json_file(file).is_object());
  for (auto& t : writers) t.join();

  int files = 0;
  for (const auto& e : fs::directory_iterator(dir / "sub")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "zone.json");
  }
  EXPECT_EQ(files, 1);

  // A path that cannot be replaced reports why and keeps what was there.
  fs::create_directories(dir / "taken.json");
  EXPECT_TRUE(common::write_file_atomic(dir / "taken.json", "{}").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "taken.json"));
}

TEST(DataFile, ConcurrentUpdatesKeepEveryKey) {
  testsupport::TempDir dir;
  const fs::path file = dir / "settings.json";
  testsupport::write_file(file, R"({"keep": true})");
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      auto error = common::update_file_atomic(file, [w](json doc) {
        doc["k" + std::to_string(w)] = w;
        return doc.dump();
      });
      EXPECT_FALSE(error);
    });
  for (auto& t : writers) t.join();
  json doc = common::read_json_file(file);
  EXPECT_EQ(doc.size(), 9u);
  EXPECT_EQ(doc["keep"], true);
}
