// The tablet's infrared camera: scrcpy, reached over wireless adb, records the tablet's camera as
// Matroska into a named pipe, and the stream decoder reads the pipe.
//
// Where adb and the tablet are is read when the detector is made (`tablet_config_from`) and
// replaced when the calibration page connects the tablet elsewhere.
// `open_tablet` runs on the frame worker: it wakes the tablet, starts scrcpy and opens the pipe
// with a watchdog, up to four times, and hands back a source that owns the streamer; every wait
// in it gives up as soon as the run is stopped. `list_tablet_cameras` serves the camera picker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vision/frame_source.h"

namespace vision {

// The capture pipe scrcpy records into.
inline constexpr const char* FIFO = "/tmp/vorelin_ir_web.mkv";
// Where the tablet's wireless adb endpoint is expected when settings.json does not say.
inline constexpr const char* DEFAULT_TABLET_DEVICE = "192.168.1.50:5555";

// Where adb and the tablet are, fixed once at start-up from settings.json.
struct TabletConfig {
  std::string adb = "adb";
  std::string device = DEFAULT_TABLET_DEVICE;
  // The capture pipe. Its file name without extension is also the pattern that finds (and ends)
  // every process recording into it, so two configurations with different pipes never touch
  // each other's streamers.
  std::string fifo = FIFO;
  // How long an opening may go without a picture before its status names the address tried
  // and where to change it; the attempts go on behind it. Well inside the 20 s a user waits
  // before giving up on a silent camera.
  std::chrono::milliseconds notice_after{12000};
  // How long one attempt waits for the capture to open before it ends the streamer and retries.
  std::chrono::milliseconds open_timeout{15000};
};

// `settings` is the settings file's object (empty when absent); `home` the user's home folder.
TabletConfig tablet_config_from(const nlohmann::json& settings, const std::string& home);

// The adb program, first match wins: the `adb_path` setting when it names something that exists;
// "adb" on `search_path`; the usual install places (Homebrew, /usr/local, the Android SDK in
// `home`); else the plain name, left to the search path of each call.
std::string resolve_adb(const nlohmann::json& settings, const std::string& search_path, const std::string& home);

// The `pkill -f` pattern for the streamers of this pipe: its file name without extension.
std::string streamer_pattern(const TabletConfig& config);

struct TabletCamera {
  std::int64_t id = 0;
  std::string label;
};

// The tablet's cameras as scrcpy lists them; empty when the tablet does not answer.
std::vector<TabletCamera> list_tablet_cameras(const TabletConfig& config);

// Every "--camera-id=N (label)" in `text`, in order: N a decimal number, at least one blank
// before "(", the label running to the first ")".
std::vector<TabletCamera> parse_camera_list(std::string_view text);

// "menyalakan kamera IR (coba n/4)..."
std::string tablet_attempt_status(int attempt);
// The same once the tablet at `device` has been silent for a while: names the address and
// where to change it.
std::string tablet_silent_status(int attempt, const std::string& device);

Opened open_tablet(const TabletConfig& config, const SourceSpec& spec, OpenContext& ctx);

}  // namespace vision
