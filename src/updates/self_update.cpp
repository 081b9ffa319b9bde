/*
 * Carries an update request from the API call to a detached script that does the actual replacing.
 * apply() turns away requests that cannot proceed, takes the busy flag, downloads the zip and then
 * branches. With a bundle, start_apply_macos unpacks and checks the release, spawns the helper and
 * arms a timer that ends this process; without one, start_apply spawns the checkout's tool and the
 * process keeps running. Failures travel back as short error words in a Handover, which apply()
 * puts into the reply body.
 */
#include "updates/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>
#include <vector>

#include "common/data_file.h"
#include "common/data_files.h"
#include "common/json_rules.h"
#include "platform/bundle.h"
#include "platform/file_copy.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/unzip.h"

namespace updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool is_app_name(const fs::path& p) {
  const std::string name = p.filename().string();
  // The size test also rules out a folder named just ".app": at least one character must come
  // before the suffix.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

std::optional<fs::path> walk_for_bundle(const fs::path& dir, int depth) {
  if (depth > 256) return std::nullopt;
  std::vector<fs::path> subdirs;
  std::error_code ec;
  // A folder that cannot be opened gives an empty loop, so it counts as having no subfolders.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // is_directory follows links, so the second test is what keeps a link to a folder out of the
    // walk.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) subdirs.push_back(entry.path());
  }
  // This level is finished before any descent, so with x/A.app/Contents/B.app the outer A.app is
  // returned and B.app is not reached.
  for (const auto& d : subdirs)
    if (is_app_name(d)) return d;
  for (const auto& d : subdirs)
    if (auto found = walk_for_bundle(d, depth + 1)) return found;
  return std::nullopt;
}

Handover fail(std::string word) { return Handover{false, std::move(word)}; }

// Once the busy flag is taken, every way out but a successful hand-over gives it back.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyGuard() {
    if (!keep_) flag_ = false;
  }
  void keep() { keep_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool keep_ = false;
};

}  // namespace

std::optional<fs::path> find_staged_bundle(const fs::path& staging) {
  std::error_code ec;
  const fs::path direct = staging / "VORELIN.app";
  // symlink_status looks at the entry itself, so a link with this name is not taken for the
  // bundle.
  if (fs::is_directory(fs::symlink_status(direct, ec))) return direct;
  return walk_for_bundle(staging, 0);
}

SelfUpdate::SelfUpdate(const Releases& releases, HandoverConfig config)
    : releases_(releases), config_(std::move(config)) {}

SelfUpdate::~SelfUpdate() { exit_timer_.stop(); }

std::optional<fs::path> SelfUpdate::bundle_app_path() const { return platform::app_bundle_of(config_.executable); }

std::pair<std::optional<fs::path>, std::optional<std::string>> SelfUpdate::macos_precheck() const {
  auto bundle = bundle_app_path();
  if (!bundle) return {std::nullopt, "not_app_bundle"};
  if (platform::bundle_translocated(*bundle)) return {bundle, "translocated"};
  return {bundle, std::nullopt};
}

std::optional<std::string> SelfUpdate::install_blocker() const {
  // A package is installed by the user with root rights; a mandatory one must not lock them out
  // of the application meanwhile, and a downloaded package is not yet an installed one.
  if (releases_.format() == AppFormat::LinuxDeb) return "needs_root";
  // Asked only after the .deb case, because a packaged Linux install would otherwise be judged as
  // a macOS bundle.
  if (releases_.config().packaged) return macos_precheck().second;
  std::error_code ec;
  // With an empty source_root the tool's path would be relative and resolve against the working
  // directory, so that case is refused before the file is looked up.
  if (config_.source_root.empty() || !fs::is_regular_file(apply_tool(), ec)) return "helper_missing";
  return std::nullopt;
}

fs::path SelfUpdate::apply_tool() const { return config_.source_root / "tools" / "apply_update"; }

fs::path SelfUpdate::helper_src() const {
  const fs::path& root = releases_.config().packaged ? config_.resource_root : config_.source_root;
  return root / "packaging" / "update_helper.sh";
}

json SelfUpdate::result() const { return common::read_json_file(data_dir() / common::files::UPDATE_RESULT); }

ApplyReply SelfUpdate::apply(bool session_live) {
  if (session_live) return {409, {{"ok", false}, {"error", "sesi_berjalan"}}};
  // One snapshot serves the whole request, so the version handed over is the one that was
  // announced here. It must hold the keys read below: operator[] on a const json does not add a
  // missing one.
  const ordered_json status = releases_.state();
  if (!common::truthy(status["app_available"])) return {400, {{"ok", false}, {"error", "no_update"}}};
  const ordered_json server_url = status["server_url"];

  if (releases_.format() == AppFormat::LinuxDeb)
    return {409, {{"ok", false}, {"error", "needs_root"}, {"manual", true}, {"server_url", server_url}}};

  std::optional<fs::path> bundle;
  if (releases_.config().packaged) {
    auto [path, word] = macos_precheck();
    if (word) return {409, {{"ok", false}, {"error", *word}, {"manual", true}, {"server_url", server_url}}};
    bundle = path;
  }

  // Two applies at once would share the staging folder, the helper copy and the bundle.
  bool idle = false;
  // Test and set are one atomic step: of two requests arriving together, one finds false and goes
  // on. A separate load and store could let both through.
  if (!busy_.compare_exchange_strong(idle, true)) return {409, {{"ok", false}, {"error", "update_berjalan"}}};
  BusyGuard guard(busy_);

  auto zip = releases_.download_app();
  if (!zip) return {502, {{"ok", false}, {"error", "download_" + zip.reason}}};

  std::error_code ec;
  // Removed so that result() does not report an earlier run's outcome as this one's. Doing it
  // after the download leaves the earlier outcome readable when the download fails.
  fs::remove(data_dir() / common::files::UPDATE_RESULT, ec);

  const auto& app = status["app"];
  const std::string version =
      app.is_object() && app.contains("version") && app["version"].is_string() ? app["version"].get<std::string>() : "";
  Handover h = bundle ? start_apply_macos(*zip.value, version, *bundle) : start_apply(*zip.value, version);
  // A failed hand-over still answers with status 200, so the caller has to read "ok" in the body.
  // The guard frees the flag on this return, and the user can try again.
  if (!h.ok) {
    std::cerr << "[update] pembaruan tidak bisa diserahkan: " << h.error << std::endl;
    return {200,
            {{"ok", false}, {"applying", false}, {"error", h.error}, {"manual", true}, {"server_url", server_url}}};
  }
  // The process is being replaced: no second apply until it is.
  guard.keep();
  return {200, {{"ok", true}, {"applying", true}, {"error", nullptr}, {"manual", false}, {"server_url", server_url}}};
}

Handover SelfUpdate::start_apply_macos(const fs::path& zip, const std::string& version, const fs::path& bundle) {
  const fs::path updates_dir = data_dir() / "updates";
  const fs::path staging = updates_dir / "staging";
  std::error_code ec;
  fs::create_directories(updates_dir, ec);
  // A bundle left from an earlier unpack could otherwise be the one find_staged_bundle returns.
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return fail("extract");
  if (auto error = platform::extract_zip(zip, staging)) {
    std::cerr << "[update] " << zip.filename().string() << ": " << *error << std::endl;
    return fail("extract");
  }

  auto stage = find_staged_bundle(staging);
  if (!stage) return fail("no_app_in_zip");

  auto plist = platform::read_plist_text(*stage / "Contents" / "Info.plist", "CFBundleShortVersionString");
  if (!plist.readable) return fail("bad_plist");
  // A plist without the key holds no value, which also counts as different and gives
  // "version_mismatch_unknown". A staged 1.2.0 where 1.3.0 was announced gives
  // "version_mismatch_1.2.0".
  if (plist.value != version) return fail("version_mismatch_" + plist.value.value_or("unknown"));

  // The helper runs from a copy in the data folder, so replacing the installed files does not
  // disturb the script while bash reads it.
  const fs::path helper = updates_dir / "update_helper.sh";
  if (auto error = platform::copy_file_keeping_times(helper_src(), helper)) {
    std::cerr << "[update] helper: " << *error << std::endl;
    return fail("helper_copy");
  }
  fs::permissions(helper, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return fail("helper_copy");

  const std::string pid = std::to_string(::getpid());
  ordered_json job{{"app", bundle.string()},
                   {"stage", stage->string()},
                   {"old", releases_.config().app_version},
                   {"new", version},
                   {"pid", static_cast<std::int64_t>(::getpid())}};
  if (auto error = common::write_file_atomic(updates_dir / "update_job.json", job.dump()))
    std::cerr << "[update] update_job.json: " << *error << std::endl;  // the helper has its arguments

  platform::SpawnOptions detached;
  // A session of its own keeps the child from being taken down with this process's terminal.
  detached.new_session = true;
  // The script gets these by position, from $1 the bundle to $7 the local URL, so a change of
  // order has to be made in the script as well.
  if (!platform::spawn_and_forget(
          {config_.bash, helper.string(), bundle.string(), stage->string(), releases_.config().app_version, version,
           pid, data_dir().string(), config_.local_url},
          detached))
    return fail("spawn");

  // Copied into the lambda, so the timer thread does not reach back into this object.
  auto end_process = config_.end_process;
  const double delay = config_.exit_delay_seconds;
  // Armed only once the helper has started; after a failed spawn the application keeps running.
  // The delay leaves apply() time to get its reply out.
  exit_timer_.start([end_process, delay](common::StopSignal& stop) {
    // A true result means the timer was stopped, as the destructor does, and the process must live
    // on.
    if (stop.wait(delay)) return;
    std::cout << "[update] menyerahkan ke pembantu pembaruan; aplikasi berhenti" << std::endl;
    if (end_process) {
      end_process();
      return;
    }
    // _Exit runs no destructors or exit handlers and need not flush stdio buffers, so they are
    // flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
  });
  return Handover{true, ""};
}

Handover SelfUpdate::start_apply(const fs::path& zip, const std::string& version) {
  const fs::path tool = apply_tool();
  std::error_code ec;
  // Checked here because apply() does not consult install_blocker() before it comes this way.
  if (config_.source_root.empty() || !fs::is_regular_file(tool, ec)) return fail("helper_missing");
  fs::create_directories(data_dir(), ec);
  // The copy keeps the tool's extension, if it has one: "apply_update" becomes "_apply_run".
  const fs::path run = data_dir() / ("_apply_run" + tool.extension().string());
  if (auto error = platform::copy_file_keeping_times(tool, run)) {
    std::cerr << "[update] apply_update: " << *error << std::endl;
    return fail("copy");
  }
  platform::SpawnOptions detached;
  detached.new_session = true;
  if (!platform::spawn_and_forget(
          {config_.bash, run.string(), "--repo", config_.source_root.string(), "--zip", zip.string(), "--old",
           releases_.config().app_version, "--new", version, "--pid", std::to_string(::getpid())},
          detached))
    return fail("spawn");
  return Handover{true, ""};
}

}  // namespace updates
