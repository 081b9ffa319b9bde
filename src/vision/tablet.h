// The tablet's infrared camera, streamed over adb by scrcpy into a named pipe that OpenCV reads.
// Not available in this build yet: opening it fails (the run shows the tablet failure text) and
// the camera list is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vision/frame_source.h"

namespace vision {

// Where adb and the tablet are, fixed once at start-up from settings.json.
struct TabletConfig {
  std::string adb = "adb";
  std::string device;
};

// `settings` is the settings file's object (empty when absent); `home` the user's home folder.
TabletConfig tablet_config_from(const nlohmann::json& settings, const std::string& home);

struct TabletCamera {
  std::int64_t id = 0;
  std::string label;
};

// The tablet's cameras as scrcpy lists them; empty when the tablet does not answer.
std::vector<TabletCamera> list_tablet_cameras(const TabletConfig& config);

Opened open_tablet(const TabletConfig& config, const SourceSpec& spec, OpenContext& ctx);

}  // namespace vision
