// The tablet camera's configuration and camera list: where adb is found, which tablet is meant,
// and how scrcpy's camera listing is read.
#include "vision/tablet.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/tablet_standins.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// fs::permissions replaces the whole mode by default, so with executable false the owner keeps
// only read and write: the file exists but cannot be run, which the search has to tell apart from
// a usable adb.
void make_executable(const fs::path& p, bool executable = true) {
  testsupport::write_file(p, "#!/bin/sh\n");
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Looks at the real machine, outside the temporary folder. An adb installed in either place could
// be picked in the cases that expect the SDK copy or the plain name, so the order test is skipped
// then.
bool usual_places_hold_adb() { return fs::exists("/opt/homebrew/bin/adb") || fs::exists("/usr/local/bin/adb"); }

}  // namespace

// The order pinned here: an adb_path that names an existing file, then an executable on the search
// path, then the SDK under the home folder, then the bare name "adb".
TEST(TabletConfig, AdbIsFoundInTheDocumentedOrder) {
  if (usual_places_hold_adb()) GTEST_SKIP() << "this machine has adb in a usual install place";
  testsupport::TempDir t;
  const fs::path own = t / "own" / "adb";
  const fs::path on_path = t / "bin" / "adb";
  const fs::path not_executable = t / "plain" / "adb";
  const fs::path sdk = t / "home" / "Library" / "Android" / "sdk" / "platform-tools" / "adb";
  make_executable(own);
  make_executable(on_path);
  make_executable(not_executable, false);
  // The folder with the non-executable adb comes first, so a case that expects bin/adb also proves
  // that plain/adb was passed over.
  const std::string search = (t / "plain").string() + ":" + (t / "bin").string();
  const std::string home = (t / "home").string();

  struct Case {
    const char* what;
    nlohmann::json settings;
    std::string search_path;
    bool sdk_installed;
    std::string want;
  };
  // For example, gone/adb does not exist, so the search path is tried: plain/adb cannot be run and
  // bin/adb wins, although the SDK copy is installed too.
  const Case cases[] = {
      {"adb_path naming a file", {{"adb_path", own.string()}}, search, true, own.string()},
      {"adb_path naming nothing", {{"adb_path", (t / "gone" / "adb").string()}}, search, true, on_path.string()},
      {"empty adb_path", {{"adb_path", ""}}, search, true, on_path.string()},
      {"adb_path not text", {{"adb_path", 42}}, search, true, on_path.string()},
      {"no settings, on the search path", nlohmann::json::object(), search, true, on_path.string()},
      {"not executable on the path: the SDK", nlohmann::json::object(), (t / "plain").string(), true, sdk.string()},
      {"nowhere: the plain name", nlohmann::json::object(), (t / "plain").string(), false, "adb"},
  };
  for (const auto& c : cases) {
    // All cases share one temporary folder, so the SDK copy is made or removed for each one, and
    // no case depends on what the one before left.
    if (c.sdk_installed) {
      make_executable(sdk);
    } else {
      fs::remove(sdk);
    }
    EXPECT_EQ(vision::resolve_adb(c.settings, c.search_path, home), c.want) << c.what;
  }
}

TEST(TabletConfig, TheTabletAddressComesFromSettingsOrTheDefault) {
  EXPECT_EQ(vision::tablet_config_from({{"tablet_device", "10.0.0.5:5555"}}, "").device, "10.0.0.5:5555");
  EXPECT_EQ(vision::tablet_config_from(nlohmann::json::object(), "").device, vision::DEFAULT_TABLET_DEVICE);
  // A number in place of text, or settings that are not an object at all, give the default address
  // instead of an exception.
  EXPECT_EQ(vision::tablet_config_from({{"tablet_device", 5555}}, "").device, vision::DEFAULT_TABLET_DEVICE);
  EXPECT_EQ(vision::tablet_config_from(nlohmann::json::array(), "").device, vision::DEFAULT_TABLET_DEVICE);

  const vision::TabletConfig defaults;
  EXPECT_EQ(defaults.fifo, "/tmp/vorelin_ir_web.mkv");
  // For the default pipe the pattern is its file name without folder and extension. Stopping the
  // detector passes it to pkill -f, which matches whole command lines, and scrcpy's holds the
  // pipe's path in --record.
  EXPECT_EQ(vision::streamer_pattern(defaults), "vorelin_ir_web");
}

// An entry needs digits, at least one blank and a parenthesised label, which ends at the first
// closing parenthesis, even on a later line.
TEST(TabletCameraList, ParsesEveryEntryInOrder) {
  using Cams = std::vector<std::pair<std::int64_t, std::string>>;
  struct Case {
    const char* what;
    std::string text;
    Cams want;
  };
  // The oversized id, about 1e20, is beyond the 64-bit limit of about 9.2e18; only that entry is
  // dropped and camera 5 is still read.
  const Case cases[] = {
      {"scrcpy's listing",
       "[server] INFO: List of cameras:\n"
       "    --camera-id=0    (back, 4000x3000, fps=[15, 24, 30])\n"
       "    --camera-id=1    (front, 1920x1080, fps=[15, 30])\n",
       {{0, "back, 4000x3000, fps=[15, 24, 30]"}, {1, "front, 1920x1080, fps=[15, 30]"}}},
      {"a label with commas, an x and brackets",
       "--camera-id=3 (ir, 640x480, fps=[30], [mono])",
       {{3, "ir, 640x480, fps=[30], [mono]"}}},
      {"blanks of any kind before the parenthesis", "--camera-id=12\t\n (tele)", {{12, "tele"}}},
      {"an empty label", "--camera-id=4 ()", {{4, ""}}},
      {"no blank before the parenthesis", "--camera-id=1(back)", {}},
      {"no number", "--camera-id= (back)", {}},
      {"no closing parenthesis", "--camera-id=1 (back", {}},
      {"an unclosed label runs into the next line",
       "--camera-id=1 (back\n--camera-id=2 (front)",
       {{1, "back\n--camera-id=2 (front"}}},
      {"a broken entry does not hide a later one", "--camera-id=x --camera-id=2 (front)", {{2, "front"}}},
      {"a number too large is skipped", "--camera-id=99999999999999999999 (big) --camera-id=5 (ok)", {{5, "ok"}}},
      {"nothing", "ERROR: Could not find any ADB device", {}},
  };
  for (const auto& c : cases) {
    Cams got;
    for (const auto& cam : vision::parse_camera_list(c.text)) got.emplace_back(cam.id, cam.label);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(TabletCameraList, ReadsStandardOutputThenStandardError) {
  testsupport::TempDir t;
  // The standard error line is written between the two others, so reading in order of arrival
  // would give 0, 2, 1 instead of 0, 1, 2.
  testsupport::TabletStandins standins(
      t / "tools", "",
      "printf '%s\\n' 'INFO: List of cameras:' '    --camera-id=0    (back, 4000x3000, fps=[15, 30])'\n"
      "printf '%s\\n' '    --camera-id=2    (ir, 640x480, fps=[30])' >&2\n"
      "printf '%s\\n' '    --camera-id=1    (front, 1920x1080, fps=[30])'\n");
  const auto cams = vision::list_tablet_cameras(standins.config());
  ASSERT_EQ(cams.size(), 3u);
  EXPECT_EQ(cams[0].id, 0);
  EXPECT_EQ(cams[0].label, "back, 4000x3000, fps=[15, 30]");
  EXPECT_EQ(cams[1].id, 1);
  EXPECT_EQ(cams[2].id, 2);  // from standard error, after everything on standard output
  EXPECT_EQ(cams[2].label, "ir, 640x480, fps=[30]");
  // The tablet is connected first; scrcpy is asked for the same tablet.
  EXPECT_EQ(standins.calls(),
            (std::vector<std::string>{"adb connect 127.0.0.1:5555", "scrcpy -s 127.0.0.1:5555 --list-cameras"}));
  // scrcpy was found through adb's folder, which leads its PATH.
  const auto paths = testsupport::read_lines(standins.dir() / "scrcpy.env");
  ASSERT_EQ(paths.size(), 1u);
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(paths[0].rfind(standins.dir().string() + ":", 0), 0u) << paths[0];
}

TEST(TabletCameraList, UnreadableOutputGivesNoCameras) {
  testsupport::TempDir t;
  // The octal escapes print bytes 0xFF and 0xFE, which are never valid in UTF-8. The entry is
  // otherwise well formed, so the label's bytes alone make the list empty.
  testsupport::TabletStandins garbled(t / "garbled", "", "printf -- '--camera-id=0 (\\377\\376)\\n'\n");
  EXPECT_TRUE(vision::list_tablet_cameras(garbled.config()).empty());
}
