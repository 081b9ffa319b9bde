// Data files: whatever sits at a data file's path reads as JSON or as absent, never hangs or
// crashes; saves replace the file whole, also when several threads save at once.
#include "common/data_file.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

// The cases share one folder but not a path: the counter names them f0.json, f1.json and so on, so
// a directory or pipe made for one case can't get in the way of the next.
TEST(DataFile, UnusableFilesReadAsAbsent) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // A null here means the reader is expected to report the path as absent.
    json want;
  };
  // `json{{"a", {1, 2}}}` builds the object {"a":[1,2]}, because a list of pairs that start with a
  // string becomes an object. The deep file is 2,000,000 bytes of brackets, while 32 levels must
  // still come back intact. Opening a pipe for reading normally blocks until a writer appears, so
  // a reader that did so would hang this test rather than fail it.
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

// The result of a write is an optional error, so a false value means the save succeeded.
TEST(DataFile, AtomicWritesLeaveOneWholeVersionAndNoTemporaries) {
  testsupport::TempDir dir;
  const fs::path file = dir / "sub" / "zone.json";
  // This first save has to come before the threads start: the read loop below expects an object on
  // its first pass, and a missing file would read as null.
  ASSERT_FALSE(common::write_file_atomic(file, "{\"v\":0}"));  // creates the folder too

  // Readers racing the writers only ever see one complete version.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int k = 0; k < 50; ++k) {
        // The number tells the writers apart: writer 2 in round 7 stores 207, and the ranges 0-49,
        // 100-149, 200-249 and 300-349 don't overlap. The padding takes each document past 2000
        // bytes, which gives a half-written file more chance of being caught.
        json doc{{"v", w * 100 + k}, {"pad", std::string(2000, static_cast<char>('a' + w))}};
        EXPECT_FALSE(common::write_file_atomic(file, doc.dump()));
      }
    });
  // Runs while the writers are still saving. A torn file would not parse and would read as null,
  // which is not an object.
  for (int k = 0; k < 200; ++k) EXPECT_TRUE(common::read_json_file(file).is_object());
  // Joined before the folder is listed, since a save still in progress could have its temporary
  // file counted as a leftover.
  for (auto& t : writers) t.join();

  int files = 0;
  for (const auto& e : fs::directory_iterator(dir / "sub")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "zone.json");
  }
  // The name check in the loop would also pass on an empty folder; the count proves the target
  // itself is there.
  EXPECT_EQ(files, 1);

  // A path that cannot be replaced reports why and keeps what was there.
  fs::create_directories(dir / "taken.json");
  // A directory holds the path, so the save must return an error, and the directory must survive
  // the attempt.
  EXPECT_TRUE(common::write_file_atomic(dir / "taken.json", "{}").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "taken.json"));
}

// Reading, merging and saving have to be one step. If two threads started from the same document,
// the later save would drop the key the earlier one had added.
TEST(DataFile, ConcurrentUpdatesKeepEveryKey) {
  testsupport::TempDir dir;
  const fs::path file = dir / "settings.json";
  testsupport::write_file(file, R"({"keep": true})");
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // The callback gets the current document and returns the text to store, so each thread adds
      // its own key to what the others have already saved.
      auto error = common::update_file_atomic(file, [w](json doc) {
        doc["k" + std::to_string(w)] = w;
        return doc.dump();
      });
      EXPECT_FALSE(error);
    });
  for (auto& t : writers) t.join();
  json doc = common::read_json_file(file);
  // Eight keys, k0 to k7, plus the original "keep".
  EXPECT_EQ(doc.size(), 9u);
  EXPECT_EQ(doc["keep"], true);
}

namespace {

// The files in `dir` whose names start with `prefix`.
std::vector<fs::path> with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  // Searching backwards from position 0 can match only at the start of the name, which makes this
  // a prefix test.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The shape rule handed to the kept-file functions: JSON that parses but is not an object, such as
// [1, 2], counts as unusable here.
bool is_object(const json& doc) { return doc.is_object(); }

}  // namespace

TEST(DataFile, KeptFilesThatCannotBeUsedAreMovedAsideWithTheirBytes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool moved;
    json read;  // what the reader gets
  };
  const std::string trailing_comma = "{\"tablet_device\": \"192.168.1.9:5555\", \"threshold\": 180,}\n";
  const Case cases[] = {
      {"trailing comma", [&](const fs::path& p) { testsupport::write_file(p, trailing_comma); }, true, nullptr},
      {"cut off", [](const fs::path& p) { testsupport::write_file(p, "{\"threshold\": 1"); }, true, nullptr},
      {"stray bytes", [](const fs::path& p) { testsupport::write_file(p, "{\"a\": \"\xff\xfe\"}"); }, true, nullptr},
      {"wrong shape", [](const fs::path& p) { testsupport::write_file(p, "[1, 2]"); }, true, nullptr},
      {"nested too deep",
       [](const fs::path& p) { testsupport::write_file(p, std::string(40, '[') + std::string(40, ']')); }, true,
       nullptr},
      {"too large",
       [](const fs::path& p) { testsupport::write_file(p, "{\"x\":\"" + std::string(2'000'000, 'x') + "\"}"); }, true,
       nullptr},
      // Nothing worth keeping, or nothing that is a file: left where it is.
      {"missing", [](const fs::path&) {}, false, nullptr},
      {"empty", [](const fs::path& p) { testsupport::write_file(p, " \n"); }, false, nullptr},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, false, nullptr},
      {"usable", [](const fs::path& p) { testsupport::write_file(p, R"({"a": 1})"); }, false, json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that the listing and the notices below can come only from
    // this file.
    testsupport::TempDir dir;
    const fs::path file = dir / "settings.json";
    c.make(file);
    const bool regular = fs::is_regular_file(file);
    // The bytes are taken before the read, because the read itself moves an unusable file away. A
    // directory or a missing path has no bytes to compare.
    const std::string before = regular ? testsupport::read_file(file) : "";
    EXPECT_EQ(common::read_kept_json_file(file, is_object), c.read);
    const auto aside = with_prefix(dir.path(), "settings.json.rusak-");
    const auto taken = common::take_set_aside(dir.path());
    if (!c.moved) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(taken.empty());
      // An unmoved path keeps its kind: the empty and usable files are still regular files, while
      // the directory and the missing path still are not.
      EXPECT_EQ(regular, fs::is_regular_file(file));
      continue;
    }
    // Stops the test unless there is exactly one copy, since the lines below index the first
    // entry.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testsupport::read_file(aside[0]), before);
    // settings.json.rusak-YYYYMMDD-HHMMSS
    const std::string stamp = aside[0].filename().string().substr(std::string("settings.json.rusak-").size());
    // Eight date digits, a dash and six time digits make 15 characters, with the dash at index 8.
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp[8], '-');
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].original, file);
    EXPECT_EQ(taken[0].moved_to, aside[0]);
    EXPECT_TRUE(common::take_set_aside(dir.path()).empty()) << "each is given out once";
  }
}

TEST(DataFile, SavesMoveAnUnusableFileAsideFirstAndNamesNeverCollide) {
  testsupport::TempDir dir;
  const fs::path file = dir / "zone.json";
  // Three unusable versions in quick succession, each replaced by a save: three kept copies.
  for (int i = 0; i < 3; ++i) {
    // The index makes each broken version different, as in `"zones": [0,` and then `"zones": [1,`,
    // so the copies can be told apart by content.
    testsupport::write_file(file, "{\"version\": 2, \"zones\": [" + std::to_string(i) + ",");
    // The usable file left by the previous round is overwritten directly by the line above, so
    // only the broken text is there to be set aside.
    ASSERT_FALSE(common::write_kept_file_atomic(file, "{\"new\": true}", is_object));
    EXPECT_EQ(testsupport::read_file(file), "{\"new\": true}");
  }
  const auto aside = with_prefix(dir.path(), "zone.json.rusak-");
  ASSERT_EQ(aside.size(), 3u);
  std::set<std::string> kept;
  for (const auto& p : aside) kept.insert(testsupport::read_file(p));
  // The names carry a time in whole seconds, and these saves can fall within the same one. Three
  // different contents show that no copy replaced another.
  EXPECT_EQ(kept.size(), 3u);
  // Also empties the notices for this folder, which is why the last take of this test finds only
  // the one for settings.json.
  EXPECT_EQ(common::take_set_aside(dir.path()).size(), 3u);

  // A merge into an unusable file starts from nothing and keeps the original aside.
  const fs::path settings = dir / "settings.json";
  testsupport::write_file(settings, R"({"tablet_device": "10.0.0.2:5555",})");
  ASSERT_FALSE(common::update_kept_file_atomic(
      settings,
      [](json doc) {
        // The broken text is not passed on: the callback sees null, and its result becomes the
        // whole new file.
        EXPECT_TRUE(doc.is_null());
        return json{{"threshold", 90}}.dump();
      },
      is_object));
  EXPECT_EQ(json::parse(testsupport::read_file(settings)), (json{{"threshold", 90}}));
  const auto settings_aside = with_prefix(dir.path(), "settings.json.rusak-");
  ASSERT_EQ(settings_aside.size(), 1u);
  EXPECT_EQ(testsupport::read_file(settings_aside[0]), R"({"tablet_device": "10.0.0.2:5555",})");

  // A usable file is merged into, and nothing else is moved.
  ASSERT_FALSE(common::update_kept_file_atomic(
      settings,
      [](json doc) {
        doc["laser_mode"] = "ir";
        return doc.dump();
      },
      is_object));
  EXPECT_EQ(json::parse(testsupport::read_file(settings)), (json{{"threshold", 90}, {"laser_mode", "ir"}}));
  // Still the one copy from the first merge, so the second merge moved nothing.
  EXPECT_EQ(with_prefix(dir.path(), "settings.json.rusak-").size(), 1u);
  // Notices are kept per folder: another folder's take leaves these.
  testsupport::TempDir other;
  EXPECT_TRUE(common::take_set_aside(other.path()).empty());
  EXPECT_EQ(common::take_set_aside(dir.path()).size(), 1u);
}
