// A whole web application on a free loopback port with a temporary data folder, for tests that
// talk HTTP to the real server. External commands the detector would run are recorded instead,
// and cameras open nothing unless a test gives the detector its own source.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "support/temp_dir.h"

namespace testsupport {

// Request body types the suites post with.
inline constexpr const char* kForm = "application/x-www-form-urlencoded";
inline constexpr const char* kJson = "application/json";

class TestApp {
 public:
  // `data_dir` empty: a fresh temporary folder. `init_db`: create the table before serving.
  // `release`: the release server and key to use instead of the (empty) built-in ones. The
  // firmware file server always listens on loopback: tests never reach the local network.
  // `can_install`: whether the stand-in checkout lets an update be installed here.
  // `packaged`: started as an installed program (on Linux: one that takes .deb releases).
  explicit TestApp(std::filesystem::path data_dir = {}, bool init_db = true,
                   std::optional<updates::ReleaseSettings> release = {}, bool can_install = true,
                   bool packaged = false);
  ~TestApp();

  shell::App& app() { return *app_; }
  vision::Detector& detector() { return app_->detector(); }
  session::Live& live() { return app_->live(); }
  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // A client for this server (Host header of its own origin), 5 s timeouts.
  httplib::Client client() const;
  std::vector<std::vector<std::string>> commands() const;
  // Saves a paper calibration over the whole 640x480 picture, so sessions on paper may start.
  void calibrate_paper() const;
  // GET /api/state, parsed (null when it did not answer 200).
  nlohmann::json state() const;
  // Stops serving (idempotent); the application object stays for inspection.
  void stop();

 private:
  std::unique_ptr<TempDir> temp_;
  // A stand-in checkout whose apply tool exists, so an update counts as installable here.
  std::unique_ptr<TempDir> checkout_;
  std::filesystem::path data_dir_;
  std::unique_ptr<shell::App> app_;
  std::thread serving_;
  int port_ = 0;
  mutable std::mutex commands_mutex_;
  std::vector<std::vector<std::string>> commands_;
};

// Counts rows of `sesi` in the database at `db_path`.
int count_rows(const std::filesystem::path& db_path);

}  // namespace testsupport
