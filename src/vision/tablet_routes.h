// HTTP face of the calibration page's Tablet panel: pairing, connecting (which saves the address
// and the adb program to settings.json and hands them to the detector's next camera opening),
// and the test that lists the tablet's cameras. Only one tablet step runs at a time: a second
// click while one runs is answered 409 at once instead of starting a second adb beside it.
#pragma once

#include <optional>
#include <string>

#include "vision/detector.h"
#include "web/server.h"

namespace vision {

struct TabletRouteOptions {
  // Where adb and scrcpy are looked for; this process's PATH when none.
  std::optional<std::string> search_path;
  // The user's home folder (the Android SDK's usual place); $HOME when none.
  std::optional<std::string> home;
};

void register_tablet_routes(web::Server& server, Detector& detector, TabletRouteOptions options = {});

}  // namespace vision
