#include "shell/app.h"

#include <iostream>

#include "boards/routes.h"
#include "session/history.h"
#include "session/routes.h"
#include "shell/data_dir.h"
#include "vision/routes.h"

namespace shell {

AppPaths AppPaths::make(const std::filesystem::path& resource_root, const std::filesystem::path& data_dir) {
  return {resource_root, resource_root / "web" / "templates", resource_root / "web" / "static", data_dir,
          data_dir / "vorelin.db"};
}

App::App(AppPaths paths, std::string host, int port) : paths_(std::move(paths)) {
  ensure_dir(paths_.data_dir);
  try {
    boards_ = std::make_unique<boards::Esp32Client>(paths_.data_dir / "devices.json");
  } catch (const std::exception& e) {
    std::cerr << "[esp32] klien papan tidak tersedia: " << e.what() << std::endl;  // zones work without it
  }
  detector_ = std::make_unique<vision::Detector>(paths_.data_dir, boards_.get());
  live_ = std::make_unique<session::Live>(*detector_, paths_.data_dir, paths_.db_path);

  web::ServerConfig config;
  config.host = std::move(host);
  config.port = port;
  config.static_dir = paths_.static_dir;
  config.template_dir = paths_.template_dir;
  config.db_path = paths_.db_path;
  server_ = std::make_unique<web::Server>(config);

  // Exempt from every gate: the single-instance probe and the readiness poll rely on it.
  server_->get("/api/version", [](web::Ctx& c) { c.json({{"version", APP_VERSION}}); });
  session::register_routes(*server_, *live_);
  session::register_history_routes(*server_);
  vision::register_routes(*server_, *detector_);
  boards::register_routes(*server_, *detector_, boards_.get(), paths_.data_dir / "devices.json");
}

App::~App() {
  // Stop serving before the objects the routes use go away.
  server_->stop();
  detector_->stop();
}

}  // namespace shell
