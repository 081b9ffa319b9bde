// The release check and verified downloads. Owns `update_cache.json` in the data folder (the
// outcome of the last successful check) and the download folder `updates/`.
//
// A check fetches the application and firmware manifests from the release server and replaces
// the cache whole; a failed check leaves it as it was. The update status is built from the cache
// alone, without network, because the update gate asks for it on every request. Downloads take
// their addresses from the cached manifests and are stored only after their digest and signature
// verify (see verify.h). Every failure is a value: a reason text, never an exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/data_files.h"
#include "common/owned_thread.h"
#include "updates/fetch.h"
#include "updates/release_settings.h"

namespace updates {

// The kinds of application release: a zipped macOS bundle, a zipped source checkout, a signed
// Debian package. A packaged installation takes the kind of its platform; a development checkout
// always takes source zips.
enum class AppFormat { SourceZip, MacosApp, LinuxDeb };

// The only place the platform is decided; tests choose through Config::packaged_format.
#ifdef __APPLE__
inline constexpr AppFormat kPackagedFormat = AppFormat::MacosApp;
#else
inline constexpr AppFormat kPackagedFormat = AppFormat::LinuxDeb;
#endif

const char* format_name(AppFormat format);

// The release file an installation expecting `expected` takes from an application manifest, or
// null when the manifest offers none for it. A Debian package is named either by the manifest's
// own `format` and `file`, or beside another kind's file as `assets` {"linux-deb": {url, sha256,
// sig}}, so one manifest can serve macOS and Linux at once. Other installations ignore `assets`.
const nlohmann::json* release_file_for(const nlohmann::json& app, AppFormat expected);

// The command that installs a downloaded package: it needs root, so the user runs it, not us.
std::string install_command(const std::filesystem::path& deb);

struct Config {
  std::string app_version;  // the running version
  bool packaged = false;    // packaged: applies `packaged_format` releases; development: "source-zip"
  std::filesystem::path data_dir;
  ReleaseSettings release;
  FetchLimits manifest_limits{8, 60, 256 * 1024, "manifest_too_large"};
  // The whole file is held in memory to hash it, hence the cap.
  FetchLimits download_limits{120, 30 * 60, std::size_t{512} * 1024 * 1024, "file_too_large"};
  AppFormat packaged_format = kPackagedFormat;  // last: the members above are set in order
};

inline constexpr double CHECK_FIRST_DELAY = 10;  // seconds after start-up
inline constexpr double CHECK_INTERVAL = 21600;  // 6 hours

struct FirmwareImage {
  std::filesystem::path path;  // the stored image
  std::uint64_t size = 0;
  std::string sha256;  // exactly as published
  std::string sig;     // exactly as published
  std::string version;
};

// A download's value, or the reason it failed ("no_update", "verify_failed", or a transport or
// file error text). Callers put "download_" in front of the reason.
template <class T>
struct Download {
  std::optional<T> value;
  std::string reason;
  explicit operator bool() const { return value.has_value(); }
};

class Releases {
 public:
  explicit Releases(Config config);

  // Fetches both manifests and, when both came, rewrites the cache. Never throws; returns the
  // record {checked_at, ok, app, firmware}. `cancelled` ends a request under way.
  nlohmann::ordered_json check_now(const std::function<bool()>& cancelled = {}) const;

  // The update status from the cache and the settings; no network, never throws.
  nlohmann::ordered_json state() const;

  // Why the last check of this run failed ("no_server_url", a transport error, "bad_json", ...),
  // or empty when it succeeded or none ran yet.
  std::string last_check_error() const;

  Download<FirmwareImage> download_firmware() const;
  Download<std::filesystem::path> download_app() const;

  // Packaged Linux: fetches and verifies the release's .deb into the download folder
  // ("vorelin_<version>_amd64.deb"). Requests that arrive while one is under way wait for it and
  // share its outcome, so a double click downloads once. Reasons as for the others, plus
  // "not_applicable" where this installation does not take Debian packages.
  Download<std::filesystem::path> download_deb() const;
  // How many requests are waiting on the download under way (0 when none runs).
  std::size_t deb_waiting() const;
  // The package this run downloaded and verified, while it is still the current release's file
  // and still on disk; none otherwise (also after a restart: the button fetches it again).
  std::optional<std::filesystem::path> verified_deb() const;

  // The periodic check: CHECK_FIRST_DELAY after it starts, then every CHECK_INTERVAL, until
  // `stop` is set; failures are swallowed. Runs on a thread its caller owns.
  void check_loop(common::StopSignal& stop, double first_delay = CHECK_FIRST_DELAY,
                  double interval = CHECK_INTERVAL) const;

  const Config& config() const { return config_; }
  std::string server_url() const;  // without trailing "/"
  AppFormat format() const { return config_.packaged ? config_.packaged_format : AppFormat::SourceZip; }
  std::string expected_format() const { return format_name(format()); }
  std::filesystem::path cache_path() const { return config_.data_dir / common::files::UPDATE_CACHE; }
  std::filesystem::path download_dir() const { return config_.data_dir / "updates"; }

 private:
  std::optional<nlohmann::ordered_json> fetch_manifest(const std::string& endpoint,
                                                       const std::function<bool()>& cancelled,
                                                       std::string& error) const;
  // Streams the file to a temporary name in the download folder, hashing it on the way, and
  // renames it to `name` once digest and signature check out; its size. Nothing is left behind
  // when it fails.
  Download<std::uint64_t> fetch_verified(const nlohmann::json& file_entry, const std::string& name) const;
  void remember_check(const std::string& error) const;
  Download<std::filesystem::path> fetch_deb() const;

  const Config config_;

  mutable std::mutex check_m_;            // guards last_check_error_ only
  mutable std::string last_check_error_;  // why the last check failed; empty after a success

  // Held only to look at or replace these, never across the download itself.
  mutable std::mutex deb_m_;
  mutable std::shared_future<Download<std::filesystem::path>> deb_pending_;  // valid while one runs
  mutable std::size_t deb_waiting_ = 0;
  struct VerifiedDeb {
    std::filesystem::path path;
    std::string sha256;  // as published: a newer release with the same version is not this file
  };
  mutable std::optional<VerifiedDeb> deb_verified_;
};

}  // namespace updates
