/*
 * Asks the release server what is on offer, keeps the answer in a cache file, and downloads
 * release files that only get their final name once digest and signature verify. A check writes
 * the cache, the status is computed from it without network, and each download starts from that
 * status, so nothing can be downloaded before a check has succeeded. Methods may run on the
 * periodic thread and in web requests at once: two mutexes guard the last error and the package
 * bookkeeping, and neither is held during network traffic. Failures come back as reason texts,
 * with exceptions caught at the public entry points that fetch.
 */
#include "updates/releases.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string_view>
#include <unistd.h>

#include "common/data_file.h"
#include "common/json_rules.h"
#include "updates/verify.h"
#include "updates/version.h"

namespace updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing key, a value of another type and a parent that is no object all give "", so callers
// have one case to test. It is a template because manifests pass through here both as json and as
// ordered_json.
template <class J>
std::string text_of(const J& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->template get<std::string>() : "";
}

// Names of stored files are built from manifest texts; those must not be able to name another
// folder.
bool safe_in_file_name(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string would
  // end before it and a NUL in a manifest text would pass.
  return text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A release file's address is the base URL followed by its path; a path that does not start
// with "/" (or holds blanks or control characters) could change the host the request goes to.
bool usable_file_path(const std::string& path) {
  // server_url() has no trailing slash, so this path must supply the separator. Without the check,
  // base host "rel" and path ".other/x" would join to the host "rel.other".
  if (path.empty() || path.front() != '/') return false;
  // Read as unsigned, so bytes from 0x80 up are not negative and do not fall under the
  // control-character test.
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Whether the manifest offers this installation a release at all. The zipped kinds are judged by
// `format` alone (absent: a source zip), as they always were; a package needs its file entry.
bool manifest_offers(const json& app, AppFormat expected) {
  // This and release_file_for call each other, but the Debian branch there returns before it would
  // call back, so there is no endless recursion.
  if (expected == AppFormat::LinuxDeb) return release_file_for(app, expected) != nullptr;
  auto f = app.find("format");
  // A manifest without a format, or with null, is offered to source checkouts only; a macOS bundle
  // needs its format spelled out.
  if (f == app.end() || f->is_null()) return expected == AppFormat::SourceZip;
  return f->is_string() && f->get<std::string>() == format_name(expected);
}

// Characters that a POSIX shell takes literally outside quotes.
bool shell_literal(const std::string& text) {
  // An empty word would vanish from a command line, so it has to be quoted too.
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && std::string_view("/._-+:,=@%").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

// These texts are compared with the manifest's "format" and reported as "expected_format" in the
// status. A changed spelling would stop published manifests from matching.
const char* format_name(AppFormat format) {
  switch (format) {
    case AppFormat::MacosApp:
      return "macos-app";
    case AppFormat::LinuxDeb:
      return "linux-deb";
    case AppFormat::SourceZip:
      break;
  }
  return "source-zip";
}

// The result points into `app`, so the caller must keep that object alive and unchanged while
// using it; do not pass a temporary.
const json* release_file_for(const json& app, AppFormat expected) {
  if (!app.is_object()) return nullptr;
  auto object_at = [](const json& parent, const char* key) -> const json* {
    auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
  };
  const std::string format = text_of(app, "format");
  if (expected == AppFormat::LinuxDeb) {
    // Once the manifest itself is of the Debian kind only its own "file" counts: if that is
    // missing the answer is null, and "assets" is not consulted.
    if (format == "linux-deb") return object_at(app, "file");
    const json* assets = object_at(app, "assets");
    return assets ? object_at(*assets, "linux-deb") : nullptr;
  }
  if (!manifest_offers(app, expected)) return nullptr;
  return object_at(app, "file");
}

std::string install_command(const fs::path& deb) {
  // An absolute path: apt takes an argument as a file only when it looks like one, and the
  // user may paste the command anywhere.
  std::error_code ec;
  fs::path absolute = fs::absolute(deb, ec);
  // If the absolute path cannot be determined, the path goes in as given. Normalising works on the
  // text alone and drops "." and ".." parts without touching the disk.
  const std::string path = (ec ? deb : absolute).lexically_normal().string();
  std::string quoted = path;
  if (!shell_literal(path)) {
    quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: /tmp/it's.deb becomes '/tmp/it'\''s.deb'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  return "sudo apt install " + quoted;
}

Releases::Releases(Config config) : config_(std::move(config)) {}

// Strips every trailing slash, so a setting made of slashes alone comes out empty and counts as
// not configured.
std::string Releases::server_url() const {
  std::string url = config_.release.server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Has three outcomes: no value with `error` set when the check failed, a JSON null when the server
// has no release, and the release object otherwise. `error` is left untouched on success.
std::optional<ordered_json> Releases::fetch_manifest(const std::string& endpoint,
                                                     const std::function<bool()>& cancelled, std::string& error) const {
  const std::string base = server_url();
  if (base.empty()) {
    error = "no_server_url";
    return std::nullopt;
  }
  FetchResult r = fetch(base + endpoint, config_.release.ca_bundle, config_.manifest_limits, cancelled);
  if (!r.body) {
    error = r.error;
    return std::nullopt;
  }
  // An empty 2xx body counts as "no release" rather than as bad JSON, so the check succeeds and
  // clears that part of the cache.
  if (r.body->empty()) return ordered_json(nullptr);
  // Nesting is measured on the raw text, before a document tree is built from it.
  if (common::json_depth(*r.body) > common::kMaxJsonDepth) {
    error = "bad_json";
    return std::nullopt;
  }
  ordered_json doc = ordered_json::parse(*r.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    error = "bad_json";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "not_an_object";
    return std::nullopt;
  }
  auto it = doc.find("release");
  if (it == doc.end() || it->is_null()) return ordered_json(nullptr);
  // Anything but an object where the release belongs is a server fault: the cache keeps what
  // it knew rather than forgetting the releases.
  if (!it->is_object()) {
    error = "bad_release";
    return std::nullopt;
  }
  return *it;
}

// The record starts out as a failure and is filled in as steps succeed. Only a record with both
// answers reaches the cache, so application and firmware data there come from the same check.
ordered_json Releases::check_now(const std::function<bool()>& cancelled) const {
  ordered_json record{{"checked_at", now_seconds()}, {"ok", false}, {"app", nullptr}, {"firmware", nullptr}};
  try {
    std::string error;
    auto app = fetch_manifest("/v1/app-version", cancelled, error);
    // This tests the optional, not the JSON in it: a null application release still goes on to the
    // firmware request, while a failed one skips it and keeps its error.
    auto firmware = app ? fetch_manifest("/v1/firmware-version", cancelled, error) : std::nullopt;
    if (!app || !firmware) {
      // A server that was never configured is an expected state, and logging it would repeat the
      // line at every periodic check.
      if (error != "no_server_url") std::cerr << "[update] cek rilis gagal: " << error << std::endl;
      record["error"] = error;
      remember_check(error);
      return record;
    }
    // Cleared before the cache is written: the server did answer, so a failed write is logged but
    // does not count as a failed check.
    remember_check({});
    record["ok"] = true;
    // An empty object is treated like null, so the record keeps its null and the status shows no
    // release.
    if (app->is_object() && !app->empty()) {
      (*app)["available"] = is_newer(text_of(*app, "version"), config_.app_version);
      record["app"] = std::move(*app);
    }
    if (firmware->is_object() && !firmware->empty()) record["firmware"] = std::move(*firmware);
    if (auto failed = common::write_file_atomic(cache_path(), record.dump()))
      std::cerr << "[update] cache rilis tidak tersimpan: " << *failed << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "[update] cek rilis gagal: " << e.what() << std::endl;
    remember_check(e.what());
  }
  return record;
}

void Releases::remember_check(const std::string& error) const {
  std::lock_guard lk(check_m_);
  last_check_error_ = error;
}

std::string Releases::last_check_error() const {
  std::lock_guard lk(check_m_);
  return last_check_error_;
}

// Rebuilds the status from the file at each call. A cache that is not a JSON object is read as
// empty, which yields no release, nothing mandatory and a check time of 0.
ordered_json Releases::state() const {
  json cache = common::read_json_file(cache_path());
  if (!cache.is_object()) cache = json::object();
  auto part = [&cache](const char* key) {
    auto it = cache.find(key);
    return it != cache.end() && it->is_object() ? *it : json(nullptr);
  };
  const json app = part("app");
  const json firmware = part("firmware");

  json format = nullptr;
  bool app_available = false;
  bool mandatory = false;
  if (app.is_object()) {
    if (auto f = app.find("format"); f != app.end()) format = *f;
    const bool format_matches = manifest_offers(app, this->format());
    auto available = app.find("available");
    // Being newer is not enough: a newer macOS bundle leaves this false on a Debian installation
    // unless the manifest also names a package for it.
    app_available = available != app.end() && common::truthy(*available) && format_matches;
    const std::string min_version = text_of(app, "min_version");
    auto flag = app.find("mandatory");
    // Needs an installable release and a min_version. Running 1.2.0 with min_version 1.3.0 is
    // mandatory; with min_version 1.1.0 it is so only if the "mandatory" flag is set. The flag
    // without a min_version has no effect.
    mandatory = app_available && !min_version.empty() &&
                (is_newer(min_version, config_.app_version) || (flag != app.end() && common::truthy(*flag)));
  }
  json checked_at = 0;
  if (auto it = cache.find("checked_at"); it != cache.end() && it->is_number()) checked_at = *it;

  return ordered_json{{"app_current", config_.app_version},
                      {"app", app},
                      {"firmware", firmware},
                      {"app_available", app_available},
                      {"mandatory", mandatory},
                      {"app_format", format},
                      {"expected_format", expected_format()},
                      {"frozen", config_.packaged},
                      {"server_url", server_url()},
                      {"checked_at", checked_at}};
}

// All refusals that need no network come first, so a bad entry neither creates the folder nor
// sends a request.
Download<std::uint64_t> Releases::fetch_verified(const json& file_entry, const std::string& name) const {
  Download<std::uint64_t> out;
  const std::string path = text_of(file_entry, "url");
  if (path.empty()) {
    out.reason = "no_url";
    return out;
  }
  if (!usable_file_path(path)) {
    out.reason = "bad_url";
    return out;
  }
  const std::string base = server_url();
  if (base.empty()) {
    out.reason = "no_server_url";
    return out;
  }
  std::error_code ec;
  // The error is not examined here; a folder that could not be created shows up when the file
  // below cannot be written.
  fs::create_directories(download_dir(), ec);
  // A name of its own per download: two at once (a double click) never write the same file, and
  // the final name only ever holds a whole, verified file.
  static std::atomic<std::uint64_t> serial{0};
  // The process id separates two running programs and the counter separates threads of one, giving
  // for example ".vorelin_1.3.0_amd64.deb.part-4711-0".
  const fs::path part =
      download_dir() / ("." + name + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  FetchFileResult r = fetch_to_file(base + path, config_.release.ca_bundle, config_.download_limits, part);
  // No removal is needed here, because fetch_to_file deletes its own file when it fails.
  if (!r.ok) {
    out.reason = r.error;
    return out;
  }
  // Must stay ahead of the rename: other methods take a file under its final name as verified.
  if (!verify_digest(r.sha256, text_of(file_entry, "sha256"), text_of(file_entry, "sig"),
                     config_.release.public_key_hex)) {
    fs::remove(part, ec);
    out.reason = "verify_failed";
    return out;
  }
  // Source and target share a folder, so this is a move within one file system that replaces an
  // earlier download of the same name in one step.
  fs::rename(part, download_dir() / name, ec);
  if (ec) {
    // The message has to be logged before the removal, which overwrites `ec`.
    std::cerr << "[update] unduhan tidak tersimpan: " << ec.message() << std::endl;
    fs::remove(part, ec);
    out.reason = "write_failed";
    return out;
  }
  out.value = r.size;
  return out;
}

Download<FirmwareImage> Releases::download_firmware() const {
  Download<FirmwareImage> out;
  try {
    // A copy of its own, since the status is a temporary and `ota` below points into this object.
    const json firmware = state()["firmware"];
    const json* ota = nullptr;
    if (firmware.is_object()) {
      auto files = firmware.find("files");
      if (files != firmware.end() && files->is_object()) {
        auto it = files->find("ota");
        if (it != files->end() && it->is_object()) ota = &*it;
      }
    }
    if (!ota) {
      out.reason = "no_update";
      return out;
    }
    std::string profile = "esp32_popper";
    // An absent or null profile falls back to the default name, while a profile of another type is
    // refused instead of being replaced silently.
    if (auto p = firmware.find("profile"); p != firmware.end() && !p->is_null()) {
      if (!p->is_string()) {
        out.reason = "bad_manifest";
        return out;
      }
      profile = p->get<std::string>();
    }
    const std::string version = text_of(firmware, "version");
    if (!safe_in_file_name(profile) || !safe_in_file_name(version)) {
      out.reason = "bad_manifest";
      return out;
    }
    const std::string name = profile + "_" + version + "_ota.bin";
    auto size = fetch_verified(*ota, name);
    if (!size) {
      out.reason = size.reason;
      return out;
    }
    // Digest and signature are handed on exactly as published, so whoever receives the image can
    // check it again.
    out.value =
        FirmwareImage{download_dir() / name, *size.value, text_of(*ota, "sha256"), text_of(*ota, "sig"), version};
  } catch (const std::exception& e) {
    std::cerr << "[update] unduhan firmware gagal: " << e.what() << std::endl;
    // An exception may come after the value was set; clearing it keeps a result from holding both
    // a value and a failure reason.
    out.value.reset();
    out.reason = "error";
  }
  return out;
}

Download<fs::path> Releases::download_app() const {
  Download<fs::path> out;
  try {
    const json app = state()["app"];
    auto available = app.is_object() ? app.find("available") : app.end();
    if (!app.is_object() || available == app.end() || !common::truthy(*available)) {
      out.reason = "no_update";
      return out;
    }
    const std::string version = text_of(app, "version");
    if (!safe_in_file_name(version)) {
      out.reason = "bad_manifest";
      return out;
    }
    auto file = app.find("file");
    const std::string name = "vorelin-app-" + version + ".zip";
    // A manifest without a file entry passes null, which fetch_verified reports as "no_url".
    auto size = fetch_verified(file != app.end() ? *file : json(nullptr), name);
    if (!size) {
      out.reason = size.reason;
      return out;
    }
    out.value = download_dir() / name;
  } catch (const std::exception& e) {
    std::cerr << "[update] unduhan aplikasi gagal: " << e.what() << std::endl;
    out.value.reset();
    out.reason = "error";
  }
  return out;
}

// The first caller publishes a future and does the work; callers that find a valid future wait on
// it and return the same outcome, failures included.
Download<fs::path> Releases::download_deb() const {
  std::promise<Download<fs::path>> mine;
  std::shared_future<Download<fs::path>> running;
  {
    std::lock_guard lk(deb_m_);
    if (deb_pending_.valid()) {
      // Copied under the lock, so the waiter has its own hold on the outcome and is not affected
      // when the owner resets the member.
      running = deb_pending_;
      ++deb_waiting_;
    } else {
      deb_pending_ = mine.get_future().share();
    }
  }
  if (running.valid()) {
    // Waits without the lock. The owner takes deb_m_ to record the verified package and to clear
    // the pending future, so waiting with it held would deadlock both.
    auto shared = running.get();
    std::lock_guard lk(deb_m_);
    --deb_waiting_;
    return shared;
  }

  Download<fs::path> out;
  try {
    out = fetch_deb();
  } catch (...) {
    out.reason = "error";  // whatever happened, the waiters get an answer and the next click a new try
  }
  {
    std::lock_guard lk(deb_m_);
    // Cleared before the outcome is published: a waiter that wakes up and tries again starts a new
    // download instead of receiving the finished one's result.
    deb_pending_ = {};
  }
  mine.set_value(out);
  return out;
}

std::size_t Releases::deb_waiting() const {
  std::lock_guard lk(deb_m_);
  return deb_waiting_;
}

Download<fs::path> Releases::fetch_deb() const {
  Download<fs::path> out;
  try {
    if (format() != AppFormat::LinuxDeb) {
      out.reason = "not_applicable";
      return out;
    }
    const ordered_json status = state();
    const json app = status["app"];
    const json* file = release_file_for(app, AppFormat::LinuxDeb);
    // Both are tested: the first also demands a newer version, the second gives the entry to
    // download.
    if (status["app_available"] != true || !file) {
      out.reason = "no_update";
      return out;
    }
    const std::string version = text_of(app, "version");
    // The version is the only varying part of the file name, so an empty one is refused rather
    // than stored as "vorelin__amd64.deb".
    if (version.empty() || !safe_in_file_name(version)) {
      out.reason = "bad_manifest";
      return out;
    }
    // The name scripts/build-deb.sh gives the package; the programs are built for amd64 only.
    const std::string name = "vorelin_" + version + "_amd64.deb";
    auto size = fetch_verified(*file, name);
    if (!size) {
      out.reason = size.reason;
      return out;
    }
    out.value = download_dir() / name;
    // Taken only after the transfer has ended. download_deb does not hold this mutex while calling
    // here; it is not recursive, so doing so would deadlock.
    std::lock_guard lk(deb_m_);
    deb_verified_ = VerifiedDeb{*out.value, text_of(*file, "sha256")};
  } catch (const std::exception& e) {
    std::cerr << "[update] unduhan paket gagal: " << e.what() << std::endl;
    out.value.reset();
    out.reason = "error";
  }
  return out;
}

// Answers from memory, the cache and the disk, without network. The remembered package is dropped
// from the answer as soon as a check brings another release.
std::optional<fs::path> Releases::verified_deb() const {
  std::optional<VerifiedDeb> known;
  {
    std::lock_guard lk(deb_m_);
    // Copied out so that reading the cache and looking at the disk happen without the lock.
    known = deb_verified_;
  }
  if (!known || format() != AppFormat::LinuxDeb) return std::nullopt;
  const ordered_json status = state();
  const json app = status["app"];  // a copy of its own: the entry below points into it
  const json* file = release_file_for(app, AppFormat::LinuxDeb);
  // Digests are compared, not versions: if 1.3.0 is published again with other contents, the
  // earlier download no longer counts.
  if (status["app_available"] != true || !file || text_of(*file, "sha256") != known->sha256) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(known->path, ec)) return std::nullopt;
  return known->path;
}

void Releases::check_loop(common::StopSignal& stop, double first_delay, double interval) const {
  // A wait that answers true means stop was requested, so a program closed within the first delay
  // never sends a request.
  if (stop.wait(first_delay)) return;
  for (;;) {
    try {
      // The stop signal doubles as the cancel test, so shutting down ends a request under way
      // instead of sitting out its deadline.
      check_now([&stop] { return stop.is_set(); });
    } catch (...) {
      // check_now reports its own failures; nothing may end the loop but the stop signal.
    }
    if (stop.wait(interval)) return;
  }
}

}  // namespace updates
