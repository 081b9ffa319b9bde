// A packaged Linux install takes its update as a signed .deb: downloaded and verified through the
// routes into the download folder, never installed by the program (the user runs the command it
// shows), and never locking the application while it waits to be installed.
#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "updates/gate.h"
#include "updates/routes.h"
#include "updates/self_update.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The explicit 24 counts the 8-byte ar magic plus "debian-binary" padded to the 16 characters of a
// member name, so the text starts as a real package does. What follows is plain text; the tests
// compare bytes and never unpack it.
const std::string kDeb = std::string("!<arch>\ndebian-binary   ", 24) + "2.0\n a package";

// The update routes of a packaged Linux install on a server of their own.
struct LinuxRig {
  // Member order matters: data is built from dir, and destruction runs in reverse, so server goes
  // before the releases and self_update its routes were given, and dir goes last.
  testsupport::TempDir dir;
  fs::path data = dir / "data";
  testsupport::SigningKey key;
  testsupport::ReleaseServer release;
  std::unique_ptr<updates::Releases> releases;
  std::unique_ptr<updates::SelfUpdate> self_update;
  std::unique_ptr<web::Server> server;
  std::thread serving;

  explicit LinuxRig(updates::AppFormat format = updates::AppFormat::LinuxDeb) {
    auto config = testsupport::release_config(data, release, key, /*packaged=*/true);
    config.packaged_format = format;
    releases = std::make_unique<updates::Releases>(config);
    updates::HandoverConfig handover;
    handover.executable = dir / "usr" / "bin" / "vorelin";
    handover.bash = "/nonexistent/bash";  // nothing may be started
    self_update = std::make_unique<updates::SelfUpdate>(*releases, handover);
    server = std::make_unique<web::Server>(web::ServerConfig{});
    updates::register_routes(*server, *releases, *self_update, [] { return false; });
    std::string error;
    // A failed bind throws before serving is started, so the members unwind with no running thread
    // even though the destructor does not run.
    if (!server->bind(error)) throw std::runtime_error(error);
    // listen() gets its own thread because the test itself is the client. Binding first reports a
    // failure in the constructor instead of losing it in the thread.
    serving = std::thread([this] { server->listen(); });
  }
  ~LinuxRig() {
    // stop() has to come before join(), which waits for listen() to return; a thread destroyed
    // unjoined would end the whole test program.
    server->stop();
    serving.join();
  }

  // The cached release 1.2.0: a bundle for macOS with the package beside it.
  void publish(const json& deb_entry, const json& extra = json::object()) {
    // The release's main file is the macOS bundle, so a Linux rig has to find its package under
    // assets by its own format.
    json app{{"version", "1.2.0"},
             {"available", true},
             {"format", "macos-app"},
             {"file", key.entry("/files/app.zip", "zip")},
             {"assets", {{"linux-deb", deb_entry}}}};
    // Keys in extra win over those above: a "version" replaces 1.2.0, while "min_version" is
    // simply added.
    app.update(extra);
    // Writing the cache file stands in for a check with the release server. It can be rewritten
    // while the rig runs, and the next status follows it.
    testsupport::write_file(data / "update_cache.json", json{{"checked_at", 1}, {"ok", true}, {"app", app}}.dump());
  }

  httplib::Client client() const {
    // The read timeout is longer than the ten seconds a test may wait while the release server
    // holds a download back.
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    return c;
  }
  std::pair<int, json> post(const std::string& path) const {
    auto res = client().Post(path);
    // No answer at all becomes status 0, which no test expects, so it shows up as a failed
    // comparison and not as a null dereference.
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  json status() const {
    auto res = client().Get("/api/update/status");
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that was never created lists as empty. Every name counts, so a
    // leftover temporary file would show up too; sorting is needed because directory order is
    // unspecified.
    for (const auto& e : fs::directory_iterator(data / "updates", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST(LinuxPackage, AVerifiedPackageIsStoredAndTheInstallCommandNamesIt) {
  LinuxRig rig;
  rig.release.set("/files/vorelin_1.2.0_amd64.deb", 200, kDeb);
  rig.publish(rig.key.entry("/files/vorelin_1.2.0_amd64.deb", kDeb));

  json before = rig.status();
  EXPECT_EQ(before["app_available"], true);
  EXPECT_EQ(before["expected_format"], "linux-deb");
  EXPECT_EQ(before["dapat_dipasang"], false);
  EXPECT_EQ(before["alasan"], "tidak_bisa_dipasang_di_sini");
  EXPECT_EQ(before["alasan_detail"], "needs_root");
  EXPECT_EQ(before["unduh_deb"], true);
  // The path and the command stay null until a verified package is stored, although the download
  // is already on offer.
  EXPECT_EQ(before["berkas_deb"], nullptr);
  EXPECT_EQ(before["perintah_pasang"], nullptr);

  // The program never installs it itself.
  EXPECT_EQ(rig.post("/api/update/apply").first, 409);
  EXPECT_EQ(rig.release.hits("/files/vorelin_1.2.0_amd64.deb"), 0);

  auto [code, reply] = rig.post("/api/update/download");
  ASSERT_EQ(code, 200) << reply.dump();
  const fs::path deb = fs::absolute(rig.data / "updates" / "vorelin_1.2.0_amd64.deb");
  EXPECT_EQ(reply["berkas_deb"], (rig.data / "updates" / "vorelin_1.2.0_amd64.deb").string());
  // The path is absolute so the command works from any folder. The expected text has no quotes,
  // which holds only while the temporary folder's path has nothing the shell would split.
  EXPECT_EQ(reply["perintah_pasang"], "sudo apt install " + deb.lexically_normal().string());
  EXPECT_EQ(testsupport::read_file(deb), kDeb);
  EXPECT_EQ(rig.stored(), std::vector<std::string>{"vorelin_1.2.0_amd64.deb"});

  json after = rig.status();
  EXPECT_EQ(after["berkas_deb"], reply["berkas_deb"]);
  EXPECT_EQ(after["perintah_pasang"], reply["perintah_pasang"]);
  EXPECT_EQ(after["dapat_dipasang"], false);  // downloaded is not installed

  // A republished file of the same version is not the one verified.
  rig.publish(rig.key.entry("/files/vorelin_1.2.0_amd64.deb", kDeb + "2"));
  // The version, and so the file name, is unchanged; only the digest and signature differ from
  // those of the stored file.
  EXPECT_EQ(rig.status()["berkas_deb"], nullptr);
}

TEST(LinuxPackage, ABadPackageIsRefusedAndNothingIsLeftToInstall) {
  testsupport::SigningKey other;
  const struct {
    const char* name;
    // Each case prepares its own fresh rig: it sets what the server sends, if anything, and
    // returns the entry to publish.
    std::function<json(LinuxRig&)> entry;
    int status;
    std::string error;
  } cases[] = {
      {"tampered file",
       [](LinuxRig& r) {
         r.release.set("/files/p.deb", 200, kDeb + "x");
         return r.key.entry("/files/p.deb", kDeb);
       },
       502, "download_verify_failed"},
      {"signed by another key",
       [&other](LinuxRig& r) {
         // Here the digest does match the file, so only the signature can give it away.
         r.release.set("/files/p.deb", 200, kDeb);
         return other.entry("/files/p.deb", kDeb);
       },
       502, "download_verify_failed"},
      {"signature over the file instead of the digest",
       [](LinuxRig& r) {
         r.release.set("/files/p.deb", 200, kDeb);
         json e = r.key.entry("/files/p.deb", kDeb);
         // Right key and right digest: the signature is genuine but made over the wrong bytes.
         e["sig"] = r.key.sign_bytes(kDeb);
         return e;
       },
       502, "download_verify_failed"},
      {"digest of another file",
       [](LinuxRig& r) {
         r.release.set("/files/p.deb", 200, kDeb);
         json e = r.key.entry("/files/p.deb", kDeb);
         e["sha256"] = r.key.entry("/files/p.deb", kDeb + "x")["sha256"];
         return e;
       },
       502, "download_verify_failed"},
      {"missing on the server", [](LinuxRig& r) { return r.key.entry("/files/p.deb", kDeb); }, 502,
       "download_http_404"},
      {"no url",
       [](LinuxRig&) {
         return json{{"sha256", "00"}, {"sig", "AA=="}};
       },
       502, "download_no_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxRig rig;
    rig.publish(c.entry(rig));
    auto [code, reply] = rig.post("/api/update/download");
    EXPECT_EQ(code, c.status);
    // Comparing the whole object also proves that a refusal carries no path or command.
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(rig.stored(), std::vector<std::string>{});
    EXPECT_EQ(rig.status()["berkas_deb"], nullptr);
    EXPECT_EQ(rig.status()["perintah_pasang"], nullptr);
  }

  // A version that would name another folder is refused before any request.
  LinuxRig rig;
  rig.release.set("/files/p.deb", 200, kDeb);
  // The file and its entry are valid, so the version alone causes the refusal.
  rig.publish(rig.key.entry("/files/p.deb", kDeb), {{"version", "../1.2.0"}});
  EXPECT_EQ(rig.post("/api/update/download").second["error"], "download_bad_manifest");
  EXPECT_EQ(rig.release.hits("/files/p.deb"), 0);
}

TEST(LinuxPackage, OnlyALinuxInstallDownloadsAPackage) {
  const struct {
    const char* name;
    updates::AppFormat install;
    bool publish;
    int status;
    std::string error;
  } cases[] = {
      {"macOS bundle", updates::AppFormat::MacosApp, true, 409, "not_applicable"},
      {"linux with nothing published", updates::AppFormat::LinuxDeb, false, 400, "no_update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxRig rig(c.install);
    rig.release.set("/files/p.deb", 200, kDeb);
    // The macOS case does have a package published, so its 409 comes from the kind of install and
    // not from a missing package.
    if (c.publish) rig.publish(rig.key.entry("/files/p.deb", kDeb));
    EXPECT_EQ(rig.post("/api/update/download"), std::make_pair(c.status, json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(rig.status()["unduh_deb"], false);
    EXPECT_EQ(rig.release.hits("/files/p.deb"), 0);
  }
}

TEST(LinuxPackage, TwoClicksAtOnceDownloadOnceAndBothGetTheFile) {
  LinuxRig rig;
  rig.release.set("/files/p.deb", 200, kDeb);
  rig.publish(rig.key.entry("/files/p.deb", kDeb));
  rig.release.hold("/files/p.deb");
  // Futures from std::async wait when destroyed, and these are declared after rig, so neither
  // request outlives the server.
  auto first = std::async(std::launch::async, [&] { return rig.post("/api/update/download"); });
  // The first download must have reached the release server before the second click, or the two
  // could swap roles.
  ASSERT_TRUE(testsupport::wait_until([&] { return rig.release.hits("/files/p.deb") == 1; }, std::chrono::seconds(10)));
  auto second = std::async(std::launch::async, [&] { return rig.post("/api/update/download"); });
  // The second request waits on the first's download before the file arrives (a late one would
  // only download again into its own temporary name).
  ASSERT_TRUE(testsupport::wait_until([&] { return rig.releases->deb_waiting() == 1; }, std::chrono::seconds(10)));
  rig.release.release();
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(a.first, 200);
  // Status and body are both equal, so the waiting request gets the same path and command as the
  // one that downloaded.
  EXPECT_EQ(a, b);
  EXPECT_EQ(rig.release.hits("/files/p.deb"), 1);
  // The URL ends in p.deb, yet the stored name carries the version: it is not taken from the URL.
  EXPECT_EQ(rig.stored(), std::vector<std::string>{"vorelin_1.2.0_amd64.deb"});
  EXPECT_EQ(rig.releases->deb_waiting(), 0u);
}

TEST(LinuxPackage, AMandatoryPackageNeverLocksTheApplication) {
  LinuxRig rig;
  rig.release.set("/files/p.deb", 200, kDeb);
  rig.publish(rig.key.entry("/files/p.deb", kDeb), {{"min_version", "1.2.0"}});
  // Without this check the gate could stay open merely because nothing was mandatory.
  ASSERT_EQ(rig.status()["mandatory"], true);
  // The gate asks the rig's real install_blocker, so its answer depends on whether this install
  // could apply the update itself.
  auto gate = updates::make_gate(*rig.releases, [&] { return rig.self_update->install_blocker(); });
  auto locked = [&gate](const char* path) {
    httplib::Request req;
    req.path = path;
    httplib::Response res;
    return gate(req, res);
  };
  // For a mandatory release that can be installed, the gate's own tests expect a redirect for the
  // first path and a refusal for the second.
  EXPECT_FALSE(locked("/"));
  EXPECT_FALSE(locked("/api/kalibrasi/status"));
  // Still not once the package is downloaded: it is installed only when the user runs apt.
  ASSERT_EQ(rig.post("/api/update/download").first, 200);
  EXPECT_FALSE(locked("/"));
  EXPECT_FALSE(locked("/sesi/baru"));
}

TEST(LinuxPackage, TheInstallCommandQuotesWhatTheShellWouldSplit) {
  // A plain path stays bare. Others go in single quotes, which also keep $(reboot) from running,
  // as double quotes would not. A quote inside closes the string, adds an escaped quote and
  // reopens it: /home/o'neil/v.deb becomes '/home/o'\''neil/v.deb'.
  const struct {
    fs::path deb;
    std::string command;
  } cases[] = {
      {"/home/ani/.vorelin/updates/vorelin_1.2.0_amd64.deb",
       "sudo apt install /home/ani/.vorelin/updates/vorelin_1.2.0_amd64.deb"},
      {"/home/Ani Putri/.vorelin/updates/v.deb", "sudo apt install '/home/Ani Putri/.vorelin/updates/v.deb'"},
      {"/home/o'neil/v.deb", "sudo apt install '/home/o'\\''neil/v.deb'"},
      {"/tmp/$(reboot)/v.deb", "sudo apt install '/tmp/$(reboot)/v.deb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::install_command(c.deb), c.command) << c.deb;
}
