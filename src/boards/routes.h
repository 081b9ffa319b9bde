// HTTP face of the popper device registry: the live board listing (shared 5 s cache), saving the
// list, raising, knocking down and probing channels by hand, and the settings page that drives
// them. The board client may be absent; every route then skips the board calls.
#pragma once

#include <filesystem>
#include <functional>

#include "boards/esp32_client.h"
#include "vision/detector.h"
#include "web/server.h"

namespace boards {

inline constexpr double STATUS_CACHE_SECONDS = 5.0;

struct RouteOptions {
  // Seconds for the listing cache's window; monotonic by default.
  std::function<double()> clock;
};

// `devices_file` is devices.json in the data folder; `client` may be null.
void register_routes(web::Server& server, vision::Detector& detector, Esp32Client* client,
                     std::filesystem::path devices_file, RouteOptions options = {});

}  // namespace boards
