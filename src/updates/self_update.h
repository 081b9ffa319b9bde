// Replacing the running application with a verified newer release (POST /api/update/apply).
//
// Packaged mode: the release zip is unpacked into `updates/staging`, the staged bundle must carry
// the announced version, and a copy of the update helper is started detached; the process then
// ends 1.2 s later so the helper can swap the bundle, start the new version and record the
// outcome in `update_result.json`. A packaged Linux install is not replaced by itself: the
// package is downloaded (see Releases::download_deb) and the user runs the install command.
// Development mode hands the zip to the checkout's own
// `tools/apply_update` instead and keeps running. Where the bundle cannot be replaced in place the
// reply says so and names the release server for a manual download.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/owned_thread.h"
#include "updates/releases.h"

namespace updates {

struct HandoverConfig {
  std::filesystem::path executable;     // packaged: the bundle lies three levels above it
  std::filesystem::path resource_root;  // packaged: holds packaging/update_helper.sh
  std::filesystem::path source_root;    // development: holds tools/apply_update
  std::string bash = "/bin/bash";       // runs the helper and the apply tool
  std::string local_url = "http://127.0.0.1:5057";
  double exit_delay_seconds = 1.2;
  // Ends the process after a packaged hand-over; by default at once with status 0, without any
  // further shutdown work.
  std::function<void()> end_process;
};

struct Handover {
  bool ok = false;
  std::string error;  // the error word when not ok
};

struct ApplyReply {
  int status = 200;
  nlohmann::ordered_json body;
};

class SelfUpdate {
 public:
  SelfUpdate(const Releases& releases, HandoverConfig config);
  ~SelfUpdate();  // a pending exit timer is cancelled (tests)
  SelfUpdate(const SelfUpdate&) = delete;
  SelfUpdate& operator=(const SelfUpdate&) = delete;

  // The whole apply request; `session_live` is read once by the caller. At most one apply runs
  // at a time: a second one while the first is under way (or after it handed over) is refused
  // with 409 "update_berjalan".
  ApplyReply apply(bool session_live);

  // GET /api/update/result: the helper's `update_result.json`, or null.
  nlohmann::json result() const;

  // Why this installation cannot replace itself ("not_app_bundle", "translocated",
  // "helper_missing", "needs_root" for a packaged Linux install, whose .deb the user installs),
  // or none when an update can be installed here. No network; cheap.
  std::optional<std::string> install_blocker() const;

  std::optional<std::filesystem::path> bundle_app_path() const;
  // Packaged mode: the bundle and none, or an error word ("not_app_bundle", "translocated").
  std::pair<std::optional<std::filesystem::path>, std::optional<std::string>> macos_precheck() const;
  std::filesystem::path helper_src() const;
  // Development: the checkout's own apply tool.
  std::filesystem::path apply_tool() const;

  Handover start_apply_macos(const std::filesystem::path& zip, const std::string& version,
                             const std::filesystem::path& bundle);
  Handover start_apply(const std::filesystem::path& zip, const std::string& version);

  std::filesystem::path data_dir() const { return releases_.config().data_dir; }

 private:
  const Releases& releases_;
  const HandoverConfig config_;
  std::atomic<bool> busy_{false};
  common::OwnedThread exit_timer_;
};

// The staged bundle: `VORELIN.app` directly in `staging` when present, otherwise the first
// directory named "*.app" of a top-down walk (a folder's own entries before its subfolders',
// in the order the file system lists them). Links are not followed.
std::optional<std::filesystem::path> find_staged_bundle(const std::filesystem::path& staging);

}  // namespace updates
