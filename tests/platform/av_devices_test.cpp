// Webcam names on Linux come from the kernel's V4L2 entries, in device order.
#include "platform/av_devices.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(AvDevices, V4l2NamesInIndexOrderSkippingWhatIsNoDeviceName) {
  testsupport::TempDir dir;
  const fs::path root = dir / "video4linux";
  const std::pair<const char*, std::string> entries[] = {
      {"video10", "USB Camera B\n"},
      {"video2", "  HD Pro Webcam C920 \n"},
      {"video0", "Integrated Camera: Integrated C\n"},
      {"video1", ""},                  // metadata node without a name: skipped
      {"videoX", "not a device\n"},    // not videoN
      {"v4l-subdev0", "sensor\n"},     // another kind of node
      {"video3", "Bad \xff bytes\n"},  // shown, with the stray byte replaced
      {"video11", "USB Camera B\n"},  // the same camera's metadata node: skipped
  };
  for (const auto& [name, text] : entries) {
    fs::create_directories(root / name);
    if (!text.empty()) testsupport::write_file(root / name / "name", text);
  }
  testsupport::write_file(root / "video10" / "index", "0\n");
  testsupport::write_file(root / "video11" / "index", "1\n");
  fs::create_directories(root / "video4");  // no name file at all
  EXPECT_EQ(platform::v4l2_device_names(root),
            (std::vector<std::string>{"Integrated Camera: Integrated C", "HD Pro Webcam C920", "Bad \xef\xbf\xbd bytes",
                                      "USB Camera B"}));
  EXPECT_TRUE(platform::v4l2_device_names(dir / "missing").empty());
#if defined(__linux__)
  // Linux can always say which cameras it has, even when that is none.
  EXPECT_TRUE(platform::video_device_names().has_value());
#endif
}
