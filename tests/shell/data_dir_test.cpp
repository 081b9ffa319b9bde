// Where files live per mode and platform, and the start-up file rules.
#include "shell/data_dir.h"

#include <gtest/gtest.h>

#include "shell/launcher.h"
#include "support/temp_dir.h"

using shell::Mode;
using shell::Os;

// Home and roaming folders are passed in as plain values, so the rules for every platform can be
// checked on whichever one runs the test.
TEST(DataDir, RulesPerModeAndPlatform) {
  const shell::Env env{"/home/ani", "/appdata/roaming"};
  // An empty roaming folder makes packaged Windows fall back to the home folder, giving
  // /home/ani/VORELIN without the leading dot used for Os::Other.
  const shell::Env no_appdata{"/home/ani", ""};
  const struct {
    Mode mode;
    Os os;
    shell::Env env;
    const char* want;
  } cases[] = {
      {Mode::Packaged, Os::MacOS, env, "/home/ani/Library/Application Support/VORELIN"},
      {Mode::Packaged, Os::Windows, env, "/appdata/roaming/VORELIN"},
      {Mode::Packaged, Os::Windows, no_appdata, "/home/ani/VORELIN"},
      {Mode::Packaged, Os::Other, env, "/home/ani/.vorelin"},
      {Mode::Development, Os::MacOS, env, "/src/checkout/data"},
      {Mode::Development, Os::Other, env, "/src/checkout/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::data_dir_for(c.mode, c.os, c.env, "/src/checkout"), c.want);
}

TEST(DataDir, PackagedModeIsRecognisedByTheInstalledMarker) {
  testsupport::TempDir root;
  auto exe = root / "prefix" / "bin" / "vorelin";
  testsupport::write_file(exe, "");
  auto dev = shell::detect_launch(exe);
  EXPECT_EQ(dev.mode, Mode::Development);
  EXPECT_EQ(dev.resource_root, dev.source_root);

  // The marker is empty because its presence alone decides. The same executable path changes mode
  // between two calls, so a result cached from the first call would fail here.
  testsupport::write_file(root / "prefix" / "share" / "vorelin" / "packaged", "");
  auto packaged = shell::detect_launch(exe);
  EXPECT_EQ(packaged.mode, Mode::Packaged);
  EXPECT_EQ(packaged.resource_root, root / "prefix" / "share" / "vorelin");

  // An application bundle keeps its resources beside Contents/MacOS.
  auto bundled = root / "Vorelin.app" / "Contents" / "MacOS" / "vorelin";
  // Only the marker is written, not the bundled executable, so detection has to work from a path
  // where no file exists.
  testsupport::write_file(root / "Vorelin.app" / "Contents" / "Resources" / "packaged", "");
  EXPECT_EQ(shell::detect_launch(bundled).resource_root, root / "Vorelin.app" / "Contents" / "Resources");
}

TEST(StartupFiles, SuppressMarkerWorksOnce) {
  testsupport::TempDir dir;
  EXPECT_FALSE(shell::suppress_window_once(dir.path()));
  testsupport::write_file(dir / ".suppress_window", "");
  // The call that reports the marker also deletes it, so the request covers one start and the next
  // call returns false again.
  EXPECT_TRUE(shell::suppress_window_once(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / ".suppress_window"));
  EXPECT_FALSE(shell::suppress_window_once(dir.path()));
}
