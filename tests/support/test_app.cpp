/*
 * Starts the whole application on temporary data and serves it from a background thread.
 * Construction replaces the detector's command runner and camera opener and prepares the database
 * before the server listens, so no request meets the real ones. Recorded commands are shared with
 * the detector under a mutex, and teardown ends serving before the application goes.
 */
#include "support/test_app.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "session/db.h"

namespace testsupport {

TestApp::TestApp(std::filesystem::path data_dir, bool init_db, std::optional<updates::ReleaseSettings> release,
                 bool can_install, bool packaged) {
  if (data_dir.empty()) {
    temp_ = std::make_unique<TempDir>();
    data_dir = temp_->path() / "data";
  }
  data_dir_ = data_dir;
  checkout_ = std::make_unique<TempDir>();
  if (can_install) write_file(checkout_->path() / "tools" / "apply_update", "#!/bin/sh\nexit 0\n");
  shell::Launch launch;
  if (packaged) launch.mode = shell::Mode::Packaged;
  launch.source_root = checkout_->path();
  // The program of this build tree, so tools installed beside it (the target printer) are found.
  launch.executable = test_bin_dir().parent_path() / "src" / "vorelin";
  app_ = std::make_unique<shell::App>(shell::AppPaths::make(source_root(), data_dir_), "127.0.0.1", 0, launch,
                                      shell::AppOverrides{std::move(release), [] { return std::string("127.0.0.1"); }});
  app_->detector().set_command_runner([this](const std::vector<std::string>& argv) {
    std::lock_guard lk(commands_mutex_);
    commands_.push_back(argv);
  });
  app_->detector().set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
  if (init_db) session::init_db(app_->paths().db_path);
  std::string error;
  if (!app_->server().bind(error)) throw std::runtime_error(error);
  // Port 0 was asked for, so the real number is known only after bind.
  port_ = app_->server().port();
  serving_ = std::thread([this] { app_->server().listen(); });
}

// The commands and their mutex are declared after app_ and would be destroyed before it; the
// explicit reset keeps them alive until the detector is gone.
TestApp::~TestApp() {
  stop();
  app_.reset();  // its detector still records commands while it shuts down
}

void TestApp::stop() {
  app_->server().stop();
  if (serving_.joinable()) serving_.join();
}

void TestApp::calibrate_paper() const {
  write_file(data_dir_ / "paper_calib.json", R"({"points": [[0,0],[640,0],[640,480],[0,480]]})");
}

nlohmann::json TestApp::state() const {
  auto res = client().Get("/api/state");
  // A failed EXPECT_TRUE does not end the test, so the null result is still needed.
  EXPECT_TRUE(res && res->status == 200);
  return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
}

httplib::Client TestApp::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  c.set_write_timeout(5, 0);
  return c;
}

std::vector<std::vector<std::string>> TestApp::commands() const {
  std::lock_guard lk(commands_mutex_);
  return commands_;
}

int count_rows(const std::filesystem::path& db_path) {
  sql::Db db(db_path);
  auto st = db.prepare("SELECT COUNT(*) FROM sesi");
  // COUNT(*) gives exactly one row, holding 0 for an empty table, so one step is enough.
  st.step();
  return static_cast<int>(st.int64(0));
}

}  // namespace testsupport
