// The release check, the update status and the verified downloads against a local HTTPS release
// server with a certificate and a signing key made in the test.
#include "updates/releases.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_file.h"
#include "support/child.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReleaseServer;
using testsupport::SigningKey;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

// The literal is split after \x7f because a hex escape takes every hex digit that follows, so an E
// written right behind it would become part of the escape. The explicit length keeps the embedded
// NUL: built from the bare pointer, the string would stop there, after 13 bytes. The 17 bytes are
// the 16 written ones and the literal's own closing NUL.
const std::string kImage = std::string(
    "\x7f"
    "ELF firmware\0\x01\x02",
    17);
// Only the leading bytes resemble a zip. The downloads here compare bytes, digest and signature
// and do not unpack, so no real archive is needed.
const std::string kZip = "PK\x03\x04 a release zip";

// The entry's digest and signature are made over kZip, so a server must serve exactly those bytes
// under /files/app.zip for a download to verify. There is no "available" key: either check_now()
// writes it or the test sets it before calling write_cache().
json app_release(const SigningKey& key, const std::string& version = "1.2.0") {
  return {{"version", version}, {"notes", "Perbaikan kecil"}, {"file", key.entry("/files/app.zip", kZip)}};
}

// Without a "profile" key the stored image gets the default name prefix, esp32_popper.
json firmware_release(const SigningKey& key) {
  return {{"version", "2.3.0"}, {"files", {{"ota", key.entry("/files/fw.bin", kImage)}}}};
}

// Puts a cache in place without a check, so nothing computes "available" and the caller must
// supply it. Passing nullptr for a section stores JSON null, which reads as no such release. The
// fixed checked_at lets a test recognise this cache in the status.
void write_cache(const fs::path& data_dir, const json& app, const json& firmware) {
  testsupport::write_file(data_dir / "update_cache.json",
                          json{{"checked_at", 1700000000}, {"ok", true}, {"app", app}, {"firmware", firmware}}.dump());
}

// Every file in the download folder (the folder itself may be missing).
std::vector<std::string> stored(const fs::path& data_dir) {
  // Temporaries are listed as well as finished files, so comparing the whole list also proves that
  // nothing partial was left behind.
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a missing folder gives the end iterator instead of an exception,
  // and the result is simply empty.
  for (const auto& e : fs::directory_iterator(data_dir / "updates", ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before tests compare them with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Follows one release from the server through check_now() into the cache file and out again
// through state(), then repeats the trip with a server that publishes nothing.
TEST(ReleaseCheck, StoresBothManifestsAndTheStatusReadsThemBack) {
  TempDir dir;
  SigningKey key;
  ReleaseServer server;
  json app = app_release(key);
  // The manifest offers 1.2.0 while 1.0.0 is running, so the check must turn this false into true.
  app["available"] = false;  // the server's own value is overwritten
  server.set_app(app);
  server.set_firmware(firmware_release(key));
  updates::Releases releases(testsupport::release_config(dir / "data", server, key));

  auto record = releases.check_now();
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["app"]["available"], true);
  EXPECT_EQ(record["app"]["notes"], "Perbaikan kecil");  // unknown keys pass through
  EXPECT_EQ(record["firmware"]["version"], "2.3.0");
  // The record is dumped and parsed again so that both sides of the comparison have been through
  // JSON text, whatever key order the returned object keeps.
  EXPECT_EQ(common::read_json_file(dir / "data" / "update_cache.json"), json::parse(record.dump()));

  auto status = releases.state();
  // The order is part of what is tested. "app_current" comes before "app", which is not
  // alphabetical, so state() has to return an object that keeps insertion order.
  const std::vector<std::string> keys{"app_current", "app",        "firmware",        "app_available",
                                      "mandatory",   "app_format", "expected_format", "frozen",
                                      "server_url",  "checked_at"};
  std::vector<std::string> order;
  for (const auto& [k, v] : status.items()) order.push_back(k);
  EXPECT_EQ(order, keys);
  EXPECT_EQ(status["app_current"], "1.0.0");
  EXPECT_EQ(status["app_available"], true);
  EXPECT_EQ(status["mandatory"], false);
  EXPECT_EQ(status["app_format"], nullptr);
  EXPECT_EQ(status["expected_format"], "source-zip");
  EXPECT_EQ(status["frozen"], false);
  EXPECT_EQ(status["server_url"], server.base_url());  // trailing "/" removed
  EXPECT_EQ(status["checked_at"], record["checked_at"]);
  EXPECT_EQ(status["app"]["notes"], "Perbaikan kecil");

  // A server that publishes nothing clears what was known.
  server.set_json("/v1/app-version", json::object());
  // The two replies differ on purpose: an empty object for the application and an explicit null
  // release for the firmware. Both mean that nothing is published, and both still count as a
  // successful check.
  server.set_json("/v1/firmware-version", {{"release", nullptr}});
  EXPECT_EQ(releases.check_now()["ok"], true);
  status = releases.state();
  EXPECT_EQ(status["app"], nullptr);
  EXPECT_EQ(status["firmware"], nullptr);
  EXPECT_EQ(status["app_available"], false);
  // The emptied cache still carries the time of its check, which tells "nothing published" apart
  // from "never checked", where the time is 0.
  EXPECT_NE(status["checked_at"], 0);
}

// Each row breaks the check at one point: the connection, the HTTP status, the JSON, its shape or
// its size. check_now() then returns a record with ok false and no app, but does not write it, so
// state() goes on reporting the earlier result.
TEST(ReleaseCheck, AFailedCheckLeavesTheCacheExactlyAsItWas) {
  SigningKey key;
  // The three servers publish the same content and differ only in their certificate, so a failure
  // against the last two can only come from the TLS checks.
  ReleaseServer trusted, wrong_host(ReleaseServer::Cert::WrongHost), untrusted(ReleaseServer::Cert::Untrusted);
  for (ReleaseServer* s : {&trusted, &wrong_host, &untrusted}) {
    s->set_app(app_release(key));
    s->set_firmware(firmware_release(key));
  }
  // A row changes the server's replies through setup, the client's configuration through tweak, or
  // neither when choosing another server is enough. Null functions are skipped in the loop.
  const struct {
    const char* name;
    ReleaseServer* server;
    std::function<void(ReleaseServer&)> setup;
    std::function<void(updates::Config&)> tweak;
  } cases[] = {
      {"second fetch fails after the first succeeded", &trusted,
       [](ReleaseServer& s) { s.set("/v1/firmware-version", 503, "sibuk"); }, nullptr},
      {"HTTP error", &trusted, [](ReleaseServer& s) { s.set("/v1/app-version", 500, "{}"); }, nullptr},
      {"body that is not JSON", &trusted,
       [](ReleaseServer& s) { s.set("/v1/app-version", 200, "<html>maintenance</html>", "text/html"); }, nullptr},
      {"top level not an object", &trusted, [](ReleaseServer& s) { s.set_json("/v1/firmware-version", json::array()); },
       nullptr},
      {"release that is not an object", &trusted,
       [](ReleaseServer& s) {
         // The top level is a proper object here; only the value under "release" has the wrong
         // type. This is a separate case from the array reply above.
         s.set_json("/v1/app-version", {{"release", 7}});
       },
       nullptr},
      {"manifest over its size cap", &trusted,
       [](ReleaseServer& s) {
         // The 300,000 characters sit inside well-formed JSON, so size is the only ground for
         // refusing this manifest.
         s.set_json("/v1/app-version", {{"release", {{"x", std::string(300000, 'a')}}}});
       },
       nullptr},
      {"untrusted certificate", &untrusted, nullptr, nullptr},
      {"wrong host name", &wrong_host, nullptr, nullptr},
      {"nobody listening", &trusted, nullptr,
       [](updates::Config& c) {
         // A port that was just found free gives a refused connection, which covers the case where
         // no HTTP reply arrives at all.
         c.release.server_url = "https://127.0.0.1:" + std::to_string(testsupport::free_port());
       }},
      {"no server configured", &trusted, nullptr, [](updates::Config& c) { c.release.server_url = ""; }},
      {"CA bundle unusable: the system store does not know the test CA", &trusted, nullptr,
       [](updates::Config& c) { c.release.ca_bundle = "/nonexistent/ca.pem"; }},
  };
  // A fresh folder for each row keeps one row's cache from being mistaken for another's.
  for (const auto& c : cases) {
    TempDir dir;
    // The text has blanks after its colons and commas, which a compact dump() would not write.
    // Even rewriting the same data would therefore show up in the byte comparison below.
    const std::string previous = R"({"checked_at": 5, "ok": true, "app": {"version": "1.1.0", "available": true}})";
    testsupport::write_file(dir / "data" / "update_cache.json", previous);
    // The server is shared between rows, so its good replies are restored first. Otherwise a later
    // row could fail because of an earlier row's broken reply and still pass the test for the
    // wrong reason.
    trusted.set_app(app_release(key));
    trusted.set_firmware(firmware_release(key));
    // Must come after the replies are restored, or the broken reply would be overwritten again.
    if (c.setup) c.setup(*c.server);
    auto config = testsupport::release_config(dir / "data", *c.server, key);
    if (c.tweak) c.tweak(config);
    updates::Releases releases(config);
    auto record = releases.check_now();
    EXPECT_EQ(record["ok"], false) << c.name;
    EXPECT_EQ(record["app"], nullptr) << c.name;
    EXPECT_EQ(testsupport::read_file(dir / "data" / "update_cache.json"), previous) << c.name;
    // 5 is the time in the cache written above, so the status comes from the old cache and not
    // from the failed attempt.
    EXPECT_EQ(releases.state()["checked_at"], 5) << c.name;
  }
}

// Runs state() alone over prepared caches. A release counts as available when the cached flag is
// set and the manifest holds something this kind of install can take. It is mandatory only if it
// is also available and min_version demands it: for a running 1.0.0, a minimum of 1.0.1 is enough
// by itself, while a minimum of 1.0.0 needs the "mandatory" flag too. The flag with a missing or
// empty minimum has no effect.
TEST(ReleaseStatus, AvailabilityAndMandatoryFollowFormatAndMinimumVersion) {
  using updates::AppFormat;
  // Development checkouts expect source zips whatever the platform; packaged ones their own kind.
  const AppFormat dev = AppFormat::SourceZip, mac = AppFormat::MacosApp, deb = AppFormat::LinuxDeb;
  // Only the shape of the entry matters for the status. The digest "00" could not verify, yet the
  // rows using it expect an available update, because verification belongs to the download.
  const json deb_entry{{"url", "/files/vorelin_1.1_amd64.deb"}, {"sha256", "00"}, {"sig", "AA=="}};
  // For Linux the package may be the main "file" of a linux-deb manifest or sit under "assets"
  // beside another format. The rows cover both places, and a linux-deb manifest with no file at
  // all.
  const struct {
    const char* name;
    AppFormat install;
    json app;
    bool available, mandatory;
  } cases[] = {
      {"development takes a manifest without format", dev, {{"version", "1.1"}, {"available", true}}, true, false},
      {"packaged counts a missing format as source-zip", mac, {{"version", "1.1"}, {"available", true}}, false, false},
      {"packaged takes macos-app", mac, {{"available", true}, {"format", "macos-app"}}, true, false},
      {"development refuses macos-app", dev, {{"available", true}, {"format", "macos-app"}}, false, false},
      {"not newer", dev, {{"available", false}, {"min_version", "9.0"}}, false, false},
      {"mandatory flag without min_version", dev, {{"available", true}, {"mandatory", true}}, true, false},
      {"min_version equal, no flag", dev, {{"available", true}, {"min_version", "1.0.0"}}, true, false},
      {"min_version equal with flag",
       dev,
       {{"available", true}, {"min_version", "1.0.0"}, {"mandatory", true}},
       true,
       true},
      {"min_version above the running version", dev, {{"available", true}, {"min_version", "1.0.1"}}, true, true},
      {"empty min_version", dev, {{"available", true}, {"min_version", ""}, {"mandatory", true}}, true, false},
      {"never mandatory while not applicable", mac, {{"available", true}, {"min_version", "2.0"}}, false, false},
      {"linux takes a linux-deb manifest",
       deb,
       {{"available", true}, {"format", "linux-deb"}, {"file", deb_entry}},
       true,
       false},
      {"linux takes the package beside a bundle",
       deb,
       {{"available", true}, {"format", "macos-app"}, {"assets", {{"linux-deb", deb_entry}}}, {"min_version", "2.0"}},
       true,
       true},
      {"linux refuses a bundle alone", deb, {{"available", true}, {"format", "macos-app"}}, false, false},
      {"linux refuses a source zip", deb, {{"available", true}}, false, false},
      {"linux refuses linux-deb without its file", deb, {{"available", true}, {"format", "linux-deb"}}, false, false},
      {"macOS ignores the package beside its bundle",
       mac,
       {{"available", true}, {"format", "macos-app"}, {"assets", {{"linux-deb", deb_entry}}}},
       true,
       false},
      {"macOS refuses linux-deb",
       mac,
       {{"available", true}, {"format", "linux-deb"}, {"file", deb_entry}},
       false,
       false},
      {"development refuses linux-deb",
       dev,
       {{"available", true}, {"format", "linux-deb"}, {"file", deb_entry}},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The flag goes into the cache exactly as the row gives it, so "not newer" is simulated by
    // false and no version is compared for it.
    write_cache(dir.path(), c.app, nullptr);
    updates::Config config;
    config.app_version = "1.0.0";
    // The install kind drives two settings: anything other than the source zip is a packaged
    // install. Development rows leave packaged_format at its default and must still report
    // source-zip.
    config.packaged = c.install != dev;
    if (config.packaged) config.packaged_format = c.install;
    config.data_dir = dir.path();
    // A temporary object with no server configured is enough, since the status is built from the
    // cache on disk and needs no earlier check in the same process.
    auto status = updates::Releases(config).state();
    EXPECT_EQ(status["app_available"], c.available);
    EXPECT_EQ(status["mandatory"], c.mandatory);
    EXPECT_EQ(status["frozen"], config.packaged);
    EXPECT_EQ(status["expected_format"], updates::format_name(c.install));
    // The status repeats the manifest's own format, or null when there is none. It does not fill
    // in source-zip, although a missing format is treated as that when availability is decided.
    EXPECT_EQ(status["app_format"], c.app.contains("format") ? c.app["format"] : json(nullptr));
    EXPECT_EQ(status["checked_at"], 1700000000);
  }

  // A damaged cache reads as nothing known.
  TempDir dir;
  // The text breaks off in the middle of a value, as an interrupted write would leave it.
  testsupport::write_file(dir / "update_cache.json", R"({"app": {"available": tr)");
  updates::Config config;
  config.app_version = "1.0.0";
  config.data_dir = dir.path();
  auto status = updates::Releases(config).state();
  EXPECT_EQ(status["app"], nullptr);
  EXPECT_EQ(status["app_available"], false);
  EXPECT_EQ(status["mandatory"], false);
  EXPECT_EQ(status["checked_at"], 0);
  EXPECT_EQ(status["server_url"], "");
}

// The image goes from the cached manifest through download and verification to a file named
// profile, version and kind: esp32_popper, 2.3.0 and ota. The returned value carries what is
// needed to pass the image on.
TEST(Download, FirmwareIsStoredUnderItsProfileAndVersionAfterItVerifies) {
  TempDir dir;
  SigningKey key;
  ReleaseServer server;
  server.set("/files/fw.bin", 200, kImage);
  json firmware = firmware_release(key);
  // Upper-case hex is accepted and handed on exactly as published.
  std::string sha = firmware["files"]["ota"]["sha256"];
  // The cast to unsigned char is required because toupper() is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  firmware["files"]["ota"]["sha256"] = sha;
  write_cache(dir.path(), nullptr, firmware);
  updates::Releases releases(testsupport::release_config(dir.path(), server, key));

  auto fw = releases.download_firmware();
  ASSERT_TRUE(fw) << fw.reason;
  EXPECT_EQ(fw.value->path, dir / "updates" / "esp32_popper_2.3.0_ota.bin");
  EXPECT_EQ(testsupport::read_file(fw.value->path), kImage);
  EXPECT_EQ(fw.value->size, kImage.size());
  // Compared with the upper-case form, so normalising the digest for the comparison must not leak
  // into the returned value.
  EXPECT_EQ(fw.value->sha256, sha);
  EXPECT_EQ(fw.value->sig, firmware["files"]["ota"]["sig"]);
  EXPECT_EQ(fw.value->version, "2.3.0");
  EXPECT_EQ(stored(dir.path()), std::vector<std::string>{"esp32_popper_2.3.0_ota.bin"});

  // A profile names the file; a new download of the same name replaces it.
  firmware["profile"] = "popper_s3";
  // The same Releases object is used after the cache is rewritten, so download_firmware() has to
  // read the manifest anew at each call.
  write_cache(dir.path(), nullptr, firmware);
  ASSERT_TRUE(releases.download_firmware());
  EXPECT_EQ(stored(dir.path()), (std::vector<std::string>{"esp32_popper_2.3.0_ota.bin", "popper_s3_2.3.0_ota.bin"}));
}

// Takes one stored file through three downloads: a good one, one whose bytes do not match the
// published digest, and one with a new manifest that matches the new bytes. The stored file may
// change only in the first and the last.
TEST(Download, AFailedDownloadLeavesTheStoredImageAndNoPartOfItself) {
  TempDir dir;
  SigningKey key;
  ReleaseServer server;
  server.set("/files/fw.bin", 200, kImage);
  write_cache(dir.path(), nullptr, firmware_release(key));
  updates::Releases releases(testsupport::release_config(dir.path(), server, key));
  ASSERT_TRUE(releases.download_firmware());

  // The server now sends a few MiB that do not match the published digest: they are written
  // and hashed on the way, then thrown away, and the verified image stays as it was.
  std::string other(3 * 1024 * 1024, '\0');
  // The pattern repeats every 256 bytes inside a 4096-byte block and moves up by one from block to
  // block: byte 0 is 0 and byte 4096 is 1. A neighbouring block lost, doubled or swapped while
  // streaming would therefore change the content.
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  // The path and the cached manifest stay the same, so the client still expects the digest of
  // kImage.
  server.set("/files/fw.bin", 200, other);
  auto fw = releases.download_firmware();
  EXPECT_FALSE(fw);
  EXPECT_EQ(fw.reason, "verify_failed");
  EXPECT_EQ(stored(dir.path()), std::vector<std::string>{"esp32_popper_2.3.0_ota.bin"});
  EXPECT_TRUE(testsupport::read_file(dir / "updates" / "esp32_popper_2.3.0_ota.bin") == kImage);

  // The same file, signed and published: stored whole under the same name.
  json firmware = {{"version", "2.3.0"}, {"files", {{"ota", key.entry("/files/fw.bin", other)}}}};
  write_cache(dir.path(), nullptr, firmware);
  fw = releases.download_firmware();
  ASSERT_TRUE(fw) << fw.reason;
  EXPECT_EQ(fw.value->size, other.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(testsupport::read_file(fw.value->path) == other);
  EXPECT_EQ(stored(dir.path()), std::vector<std::string>{"esp32_popper_2.3.0_ota.bin"});
}

// Goes from no cache, to a release marked not available, to one marked available. Only the last
// may reach the server.
TEST(Download, ApplicationZipIsStoredOnlyWhenNewer) {
  TempDir dir;
  SigningKey key;
  ReleaseServer server;
  server.set("/files/app.zip", 200, kZip);
  updates::Releases releases(testsupport::release_config(dir.path(), server, key));

  EXPECT_EQ(releases.download_app().reason, "no_update");  // nothing cached
  json app = app_release(key);
  app["available"] = false;
  write_cache(dir.path(), app, nullptr);
  EXPECT_EQ(releases.download_app().reason, "no_update");
  // Both refusals were decided from the cache alone, without asking for the file.
  EXPECT_EQ(server.hits("/files/app.zip"), 0);

  app["available"] = true;
  write_cache(dir.path(), app, nullptr);
  auto zip = releases.download_app();
  ASSERT_TRUE(zip) << zip.reason;
  EXPECT_EQ(*zip.value, dir / "updates" / "vorelin-app-1.2.0.zip");
  EXPECT_EQ(testsupport::read_file(*zip.value), kZip);
}

// Starts from one valid entry and alters a single thing per row, so the expected reason names the
// check that must catch it. Whatever the reason, no file and no temporary may remain.
TEST(Download, EveryAttackIsRefusedWithNothingStored) {
  SigningKey key, other;
  ReleaseServer trusted, wrong_host(ReleaseServer::Cert::WrongHost), untrusted(ReleaseServer::Cert::Untrusted);
  for (ReleaseServer* s : {&trusted, &wrong_host, &untrusted}) s->set("/files/fw.bin", 200, kImage);
  // One extra byte is served while the manifest keeps the digest of kImage.
  trusted.set("/files/tampered.bin", 200, kImage + "x");
  trusted.set("/files/big.bin", 200, std::string(4096, 'b'));

  // Wraps a file entry in an otherwise valid manifest, so that a row can replace the entry and
  // nothing else.
  auto ota = [&](const json& entry) { return json{{"version", "2.3.0"}, {"files", {{"ota", entry}}}}; };
  // The entry is taken by value, so each row changes its own copy and "good" stays intact. It
  // works on a whole manifest too, which is how the version and profile rows use it.
  auto with = [](json entry, const char* k, const json& v) {
    entry[k] = v;
    return entry;
  };
  const json good = key.entry("/files/fw.bin", kImage);
  // Kept apart because one row cuts off its last character, which leaves a length that is not a
  // multiple of four, as padded Base64 requires.
  const std::string sig = good["sig"];
  // Some rows show which check comes first. The 4096-byte file also fails its digest, but with a
  // cap of 1024 the answer must be file_too_large. A path beginning with "@", put straight after
  // host and port, would turn those into user info and the rest into the host, so it is refused as
  // bad_url.
  const struct {
    const char* name;
    json firmware;
    ReleaseServer* server;
    std::string reason;
    std::function<void(updates::Config&)> tweak;
  } cases[] = {
      {"tampered file", ota(with(good, "url", "/files/tampered.bin")), &trusted, "verify_failed", nullptr},
      {"signature over the file instead of the digest", ota(with(good, "sig", key.sign_bytes(kImage))), &trusted,
       "verify_failed", nullptr},
      {"signed by another key", ota(with(good, "sig", other.sign_digest(kImage))), &trusted, "verify_failed", nullptr},
      {"empty public key", ota(good), &trusted, "verify_failed",
       [](updates::Config& c) { c.release.public_key_hex = ""; }},
      {"trailing blank after the digest", ota(with(good, "sha256", good["sha256"].get<std::string>() + " ")), &trusted,
       "verify_failed", nullptr},
      {"bad Base64 padding", ota(with(good, "sig", sig.substr(0, sig.size() - 1))), &trusted, "verify_failed", nullptr},
      {"signature not text", ota(with(good, "sig", 12)), &trusted, "verify_failed", nullptr},
      {"manifest without url", ota(json{{"sha256", good["sha256"]}, {"sig", sig}}), &trusted, "no_url", nullptr},
      {"url that would change the host", ota(with(good, "url", "@evil.example/fw.bin")), &trusted, "bad_url", nullptr},
      {"version that names another folder", with(ota(good), "version", "../../x"), &trusted, "bad_manifest", nullptr},
      {"profile that names another folder", with(ota(good), "profile", "a/b"), &trusted, "bad_manifest", nullptr},
      {"HTTP error", ota(with(good, "url", "/files/missing.bin")), &trusted, "http_404", nullptr},
      {"file over the size cap", ota(with(good, "url", "/files/big.bin")), &trusted, "file_too_large",
       [](updates::Config& c) { c.download_limits.max_bytes = 1024; }},
      {"untrusted certificate", ota(good), &untrusted, "tls_failed", nullptr},
      {"wrong host name", ota(good), &wrong_host, "tls_failed", nullptr},
      {"no firmware manifest", nullptr, &trusted, "no_update", nullptr},
      {"no ota entry", json{{"version", "2.3.0"}, {"files", json::object()}}, &trusted, "no_update", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_cache(dir.path(), nullptr, c.firmware);
    auto config = testsupport::release_config(dir.path(), *c.server, key);
    if (c.tweak) c.tweak(config);
    auto fw = updates::Releases(config).download_firmware();
    EXPECT_FALSE(fw) << c.name;
    EXPECT_EQ(fw.reason, c.reason) << c.name;
    // An empty list also covers a download folder that was never created.
    EXPECT_EQ(stored(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

// Four checks and four downloads run at once on one object while a reader polls the status. Each
// must succeed, the reader must never see a missing app, and one whole image must remain although
// every download writes the same name.
TEST(ReleaseCheck, OverlappingChecksDownloadsAndReadersStayWhole) {
  TempDir dir;
  SigningKey key;
  ReleaseServer server;
  json app = app_release(key);
  app["version"] = "1.2.0";
  server.set_app(app);
  server.set_firmware(firmware_release(key));
  server.set("/files/fw.bin", 200, kImage);
  updates::Releases releases(testsupport::release_config(dir.path(), server, key));
  // The cache has to exist before the reader starts. Otherwise the reader would count the time
  // before the first check as torn reads.
  ASSERT_EQ(releases.check_now()["ok"], true);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (releases.state()["app"].is_null()) ++torn;  // a half-written cache would read as nothing
    }
  });
  std::vector<std::future<bool>> work;
  for (int i = 0; i < 4; ++i) {
    // The explicit launch policy matters: by default the work may be put off until get(), and the
    // calls would then run one after another.
    work.push_back(std::async(std::launch::async, [&] { return releases.check_now()["ok"] == true; }));
    work.push_back(std::async(std::launch::async, [&] { return static_cast<bool>(releases.download_firmware()); }));
  }
  for (auto& w : work) EXPECT_TRUE(w.get());
  // Set only after all the work is collected, so the reader covers the whole overlap, and before
  // join(), which would otherwise wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(testsupport::read_file(dir / "updates" / "esp32_popper_2.3.0_ota.bin"), kImage);
  EXPECT_EQ(stored(dir.path()), std::vector<std::string>{"esp32_popper_2.3.0_ota.bin"});  // no temporaries left
}

// Runs the loop twice: with 0.05 s for both delays to see it repeat, then with its default delays
// to see that a stop request interrupts the first wait.
TEST(ReleaseCheck, LoopChecksAfterItsDelayRepeatsAndStopsPromptly) {
  TempDir dir;
  SigningKey key;
  ReleaseServer server;
  server.set_app(app_release(key));
  server.set_firmware(firmware_release(key));
  updates::Releases releases(testsupport::release_config(dir.path(), server, key));

  {
    common::OwnedThread loop([&](common::StopSignal& stop) { releases.check_loop(stop, 0.05, 0.05); });
    // The firmware manifest is the second fetch of a check, so a second hit on it means that one
    // full check is over and another is well under way. This is why the cache file must exist by
    // then.
    testsupport::wait_until([&] { return server.hits("/v1/firmware-version") >= 2; }, 10s);
    EXPECT_GE(server.hits("/v1/firmware-version"), 2);
    EXPECT_TRUE(fs::exists(dir / "update_cache.json"));
  }  // the owner stops and joins it here

  // With the production delays nothing is fetched, and stopping does not wait for them.
  const int before = server.hits("/v1/app-version");
  // The first loop has been joined by now, so no request of its own can still raise the hit count
  // taken just before.
  auto start = std::chrono::steady_clock::now();
  {
    common::OwnedThread loop([&](common::StopSignal& stop) { releases.check_loop(stop); });
  }
  // The scope above ends at once, so this time is almost wholly that of stopping and joining. Five
  // seconds leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server.hits("/v1/app-version"), before);
}
