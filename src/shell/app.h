// The web application: paths fixed once per process, the single detector, the live session and
// every route. The launcher builds one; tests build their own on a temporary data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "boards/esp32_client.h"
#include "boards/ota.h"
#include "session/live.h"
#include "shell/data_dir.h"
#include "updates/releases.h"
#include "updates/self_update.h"
#include "vision/detector.h"
#include "vision/first_run.h"
#include "web/event_hub.h"
#include "web/server.h"

namespace shell {

inline constexpr int PORT = 5057;
inline constexpr const char* APP_VERSION = "1.0.0";

struct AppPaths {
  std::filesystem::path resource_root;
  std::filesystem::path template_dir;
  std::filesystem::path static_dir;
  std::filesystem::path data_dir;
  std::filesystem::path db_path;

  static AppPaths make(const std::filesystem::path& resource_root, const std::filesystem::path& data_dir);
};

// What tests replace: the release server and its key (normally fixed at build time), and the
// LAN address the firmware file server listens on and names to the board.
struct AppOverrides {
  std::optional<updates::ReleaseSettings> release;
  std::function<std::string()> lan_address;
};

class App {
 public:
  // Creates the data folder (throws when it cannot), the detector (settings and calibrations
  // loaded) and the server with every route; nothing listens until the server is bound.
  // `launch` tells the self-update how this process was started (mode, bundle, checkout).
  App(AppPaths paths, std::string host = "127.0.0.1", int port = PORT, Launch launch = {}, AppOverrides overrides = {});
  ~App();

  const AppPaths& paths() const { return paths_; }
  web::Server& server() { return *server_; }
  vision::Detector& detector() { return *detector_; }
  boards::Esp32Client* boards() { return boards_.get(); }  // null when it could not be made
  session::Live& live() { return *live_; }
  web::EventHub& events() { return *events_; }
  updates::Releases& releases() { return *releases_; }
  updates::SelfUpdate& self_update() { return *self_update_; }
  boards::Ota& ota() { return *ota_; }

 private:
  AppPaths paths_;
  std::unique_ptr<web::EventHub> events_;        // outlives everything that publishes into it
  std::unique_ptr<boards::Esp32Client> boards_;  // outlives the detector that calls it
  std::unique_ptr<vision::Detector> detector_;
  std::unique_ptr<session::Live> live_;
  std::unique_ptr<vision::TargetPdf> target_pdf_;
  std::unique_ptr<updates::Releases> releases_;
  std::unique_ptr<updates::SelfUpdate> self_update_;
  std::unique_ptr<boards::Ota> ota_;  // its file servers outlive the routes that start them
  std::unique_ptr<web::Server> server_;
};

}  // namespace shell
