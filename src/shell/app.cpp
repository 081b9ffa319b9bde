/*
 * Builds the parts of the application in dependency order and connects them to one web server.
 * They reach each other through raw pointers and callbacks: the detector's status changes go to
 * the event hub, and routes ask the live session for its state when they are called. The
 * destructor first ends event streams and requests, then stops the detector, and only afterwards
 * are the members destroyed, in reverse order of declaration.
 */
#include "shell/app.h"

#include <iostream>

#include "boards/routes.h"
#include "common/data_files.h"
#include "session/history.h"
#include "session/routes.h"
#include "shell/data_dir.h"
#include "updates/gate.h"
#include "updates/routes.h"
#include "vision/calibration_routes.h"
#include "vision/routes.h"
#include "vision/tablet_routes.h"

namespace shell {

AppPaths AppPaths::make(const std::filesystem::path& resource_root, const std::filesystem::path& data_dir) {
  // Filled by position, in the order AppPaths declares its fields. All five are paths, so swapping
  // two would still compile.
  return {resource_root, resource_root / "web" / "templates", resource_root / "web" / "static", data_dir,
          data_dir / common::files::DATABASE};
}

App::App(AppPaths paths, std::string host, int port, Launch launch, AppOverrides overrides) : paths_(std::move(paths)) {
  ensure_dir(paths_.data_dir);
  try {
    // If this throws, boards_ stays null, and that null is handed on to the detector and the board
    // routes.
    boards_ = std::make_unique<boards::Esp32Client>(paths_.data_dir / common::files::DEVICES);
  } catch (const std::exception& e) {
    std::cerr << "[esp32] klien papan tidak tersedia: " << e.what() << std::endl;  // zones work without it
  }
  events_ = std::make_unique<web::EventHub>();
  detector_ = std::make_unique<vision::Detector>(paths_.data_dir, boards_.get());
  // The hub's pointer is copied here, so events_ must already be set; otherwise the observer would
  // publish through null.
  detector_->set_status_observer([hub = events_.get(), detector = detector_.get()] {
    hub->publish("kamera", {{"cam", detector->status()}, {"preview", detector->running()}});
  });
  live_ = std::make_unique<session::Live>(*detector_, paths_.data_dir, paths_.db_path);
  live_->set_events(events_.get());
  const bool packaged = launch.mode == Mode::Packaged;
  releases_ = std::make_unique<updates::Releases>(updates::Config{
      APP_VERSION, packaged, paths_.data_dir,
      overrides.release ? *overrides.release : updates::built_in_release_settings(paths_.resource_root, packaged)});
  // The URL is built from host before host is moved into the server's config below; after that
  // move its content is unspecified.
  self_update_ = std::make_unique<updates::SelfUpdate>(
      *releases_, updates::HandoverConfig{launch.executable, paths_.resource_root, launch.source_root, "/bin/bash",
                                          "http://" + host + ":" + std::to_string(port)});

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
  web::register_event_routes(*server_, *events_, [live = live_.get()] { return live->state_dict(); });
  // Created before the history routes, whose lambda copies the raw pointer and would otherwise
  // keep a null.
  target_pdf_ =
      std::make_unique<vision::TargetPdf>(vision::find_target_printer(launch.executable), paths_.data_dir / "sasaran");
  session::register_history_routes(
      *server_, [live = live_.get()] { return live->pending_saves(); },
      [detector = detector_.get(), pdf = target_pdf_.get()] {
        return vision::first_run_steps(*detector, pdf->fetched());
      });
  vision::register_target_pdf_route(*server_, *target_pdf_);
  vision::register_routes(*server_, *detector_);
  // The session check is a callback, so it answers for the moment it is called and not for
  // start-up.
  vision::register_calibration_routes(*server_, *detector_,
                                      {[live = live_.get()] { return live->current() != nullptr; }});
  vision::register_tablet_routes(*server_, *detector_);
  updates::register_routes(*server_, *releases_, *self_update_, [this] { return live_->current() != nullptr; });
  server_->set_gate(
      updates::make_gate(*releases_, [self_update = self_update_.get()] { return self_update->install_blocker(); }));
  boards::register_routes(*server_, *detector_, boards_.get(), paths_.data_dir / common::files::DEVICES);
  ota_ = std::make_unique<boards::Ota>(boards::OtaConfig{
      paths_.data_dir / common::files::DEVICES, [this] { return live_->current() != nullptr; },
      [releases = releases_.get()] {
        // Translates the updater's result into the board module's own types: a failed download
        // becomes a reason without an image, a good one an image with an empty reason.
        updates::Download<updates::FirmwareImage> d = releases->download_firmware();
        if (!d) return boards::FirmwareDownload{std::nullopt, d.reason};
        const updates::FirmwareImage& f = *d.value;
        return boards::FirmwareDownload{boards::FirmwareImage{f.path, f.size, f.sha256, f.sig, f.version}, {}};
      },
      std::move(overrides.lan_address)});
  boards::register_ota_routes(*server_, *ota_);
}

App::~App() {
  // Stop serving before the objects the routes use go away; open event streams end at once.
  events_->close();
  server_->stop();
  // Runs while the hub still exists, since the detector's status observer holds a pointer to it.
  detector_->stop();
}

}  // namespace shell
