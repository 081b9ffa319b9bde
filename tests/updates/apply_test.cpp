// Applying an update through the routes: refusals in their order, the packaged hand-over on a
// fake bundle (staging, version check, helper copy, job file, helper arguments, the delayed
// exit), the development hand-over to a stand-in apply tool, and one apply at a time.
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zip_builder.h"
#include "updates/routes.h"
#include "updates/self_update.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ZipEntry;
using namespace std::chrono_literals;

namespace {

// The zip holds two files and no entries for their folders, so unpacking has to create Contents
// and MacOS from the file names. The property list bytes go in unchecked, which lets a test pack
// another version or bytes that are no property list at all.
std::string bundle_zip(const std::string& bundle_dir, const std::string& plist_bytes) {
  return testsupport::make_zip({
      {bundle_dir + "/Contents/Info.plist", plist_bytes},
      {bundle_dir + "/Contents/MacOS/vorelin", "#!/bin/sh\n", ZipEntry::Kind::File, 0755},
  });
}

// Binary form, so the tests that expect success go through the binary reader; the XML form is used
// by cases in the staging failures test.
std::string version_plist(const std::string& version) {
  return testsupport::binary_plist({{"CFBundleShortVersionString", version}, {"CFBundleExecutable", "vorelin"}});
}

// A program that records its argument count and arguments, one per line, then ends.
fs::path recorder(const fs::path& program, const fs::path& record) {
  testsupport::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp' && mv '" +
                                       record.string() + ".tmp' '" + record.string() + "'\n");
  // The program is started directly by its path, which needs the execute bit.
  fs::permissions(program, fs::perms(0755));
  return program;
}

// The tools write their file with one write, but the file exists before it: wait for its last line.
std::vector<std::string> wait_for_lines(const fs::path& file) {
  // The outcome of the wait is not looked at: after 10 s without a complete last line, the
  // caller's comparison fails and shows what was there.
  testsupport::wait_until(
      [&] {
        // The file may not exist yet, or exist and still be empty; back() on an empty string is
        // undefined, so emptiness is tested first.
        const std::string text = fs::exists(file) ? testsupport::read_file(file) : "";
        return !text.empty() && text.back() == '\n';
      },
      10s);
  return testsupport::read_lines(file);
}

// The update routes on a server of their own, wired as the application wires them, with a
// release server, a fake installation and recorded hand-overs.
struct Rig {
  // Declared first and therefore destroyed last: the paths below lie in this folder, and the
  // objects that use them go before it is removed.
  testsupport::TempDir dir;
  fs::path data = dir / "data";
  fs::path bundle = dir / "Applications" / "Vorelin.app";
  fs::path checkout = dir / "checkout";
  fs::path helper_args = dir / "helper_args.txt";
  testsupport::SigningKey key;
  testsupport::ReleaseServer release;
  // Raised by the replaced process ending and read by the test thread, hence atomic.
  std::atomic<int> exits{0};
  std::atomic<bool> live{false};
  bool packaged;
  // Filled by the constructor with working values; a test that needs something else changes it
  // before start(), which passes it to SelfUpdate.
  updates::HandoverConfig handover;

  std::unique_ptr<updates::Releases> releases;
  std::unique_ptr<updates::SelfUpdate> self_update;
  std::unique_ptr<web::Server> server;
  std::thread serving;

  // Lays out the fake installation but starts nothing, so a test can still alter the hand-over
  // settings or add files to the checkout before calling start().
  explicit Rig(bool packaged_mode) : packaged(packaged_mode) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    testsupport::write_file(bundle / "Contents" / "MacOS" / "vorelin", "old");
    fs::create_directories(dir / "Resources" / "packaging");
    // The project's real helper script, so that the copy made during a hand-over is compared with
    // real contents. With the recorder standing in for bash it is not executed.
    fs::copy_file(testsupport::source_root() / "packaging" / "update_helper.sh",
                  dir / "Resources" / "packaging" / "update_helper.sh");
    handover.executable = bundle / "Contents" / "MacOS" / "vorelin";
    handover.resource_root = dir / "Resources";
    // This folder is not created here. Tests of a working development hand-over put
    // tools/apply_update into it; leaving it out is itself a case.
    handover.source_root = checkout;
    // Whatever would be run by bash ends up as arguments in helper_args, with the script's path as
    // the first of them. Tests that need a script to really run set /bin/bash instead.
    handover.bash = recorder(dir / "bin" / "bash", helper_args).string();
    handover.local_url = "http://127.0.0.1:5057";
    handover.exit_delay_seconds = 0.1;
    // Counts the ending instead of carrying it out, since the server runs inside the test process
    // and a real exit would end the whole suite.
    handover.end_process = [this] { ++exits; };
  }

  // The serving thread has to be joined before the members it uses are destroyed, and destroying a
  // joinable std::thread would terminate the process. Both checks matter when start() was not
  // called or threw before the thread existed.
  ~Rig() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  // Builds the parts in the order they depend on each other: releases, then the self-update that
  // refers to them, then the server whose routes use both. The server and the objects behind it
  // belong to the Rig, so it must outlive every request.
  void start() {
    auto release_config = testsupport::release_config(data, release, key, packaged);
    release_config.packaged_format = updates::AppFormat::MacosApp;  // the fake installation is a bundle
    releases = std::make_unique<updates::Releases>(release_config);
    self_update = std::make_unique<updates::SelfUpdate>(*releases, handover);
    web::ServerConfig config;
    config.template_dir = testsupport::source_root() / "web" / "templates";
    server = std::make_unique<web::Server>(config);
    // The session state is read anew whenever the callback runs, so a test can switch live on and
    // off while the server is up.
    updates::register_routes(*server, *releases, *self_update, [this] { return live.load(); });
    std::string error;
    // Binding happens on the test's own thread, so a failure surfaces here as an exception and the
    // port is settled before apply() asks for it.
    if (!server->bind(error)) throw std::runtime_error(error);
    serving = std::thread([this] { server->listen(); });
  }

  // The cached release: `zip` published as `version`.
  void publish(const std::string& zip, const std::string& version, const std::string& format) {
    // The digest and signature below are made from the same bytes that are served, so the download
    // verifies unless a test replaces the served file afterwards. Tests call this on a running
    // server and the next apply sees the new release.
    release.set("/files/app.zip", 200, zip);
    json app{{"version", version}, {"available", true}, {"file", key.entry("/files/app.zip", zip)}};
    // A release without the format key is a source release, which suits a development checkout and
    // not a packaged installation.
    if (!format.empty()) app["format"] = format;
    testsupport::write_file(data / "update_cache.json", json{{"checked_at", 1}, {"ok", true}, {"app", app}}.dump());
  }

  std::pair<int, json> apply() {
    httplib::Client c("127.0.0.1", server->port());
    // The reply comes after the download and the staging, and one test holds the download on
    // purpose, so the client has to be patient.
    c.set_read_timeout(30, 0);
    auto res = c.Post("/api/update/apply");
    // Without an answer the status is 0, which matches no expectation, so the test fails with a
    // readable difference instead of reading an empty result. A body that is not JSON becomes a
    // discarded value rather than an exception.
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Refused before anything was attempted, so there is no "applying" key; the comparisons are of
  // whole objects, and an extra or missing key fails them.
  json refusal(const std::string& error) const {
    return {{"ok", false}, {"error", error}, {"manual", true}, {"server_url", release.base_url()}};
  }
  // The answer when the download was good but the hand-over was not. It travels with status 200,
  // so a caller has to look at "ok" and not at the status alone.
  json handover_failed(const std::string& error) const {
    return {{"ok", false}, {"applying", false}, {"error", error}, {"manual", true}, {"server_url", release.base_url()}};
  }
  json handed_over() const {
    return {
        {"ok", true}, {"applying", true}, {"error", nullptr}, {"manual", false}, {"server_url", release.base_url()}};
  }
};

}  // namespace

// The running session is checked before the release: with no update at all the answer is still
// 409, and turns into 400 once the session ends. It is tried again with an applicable update,
// where the session must win as well.
TEST(Apply, RefusalsComeInOrderAndDownloadNothing) {
  Rig rig(true);
  rig.start();
  rig.live = true;
  EXPECT_EQ(rig.apply(), std::make_pair(409, json{{"ok", false}, {"error", "sesi_berjalan"}}));
  rig.live = false;
  EXPECT_EQ(rig.apply(), std::make_pair(400, json{{"ok", false}, {"error", "no_update"}}));
  // A source release is not applicable to a packaged installation.
  rig.publish("zip", "1.2.0", "");
  EXPECT_EQ(rig.apply().first, 400);
  rig.publish("zip", "1.2.0", "macos-app");
  rig.live = true;
  EXPECT_EQ(rig.apply().second["error"], "sesi_berjalan");
  rig.live = false;
  // Covers every attempt above, since the counter is not reset in between.
  EXPECT_EQ(rig.release.hits("/files/app.zip"), 0);
}

TEST(Apply, BundlesThatCannotBeReplacedInPlaceAskForAManualDownload) {
  testsupport::TempDir elsewhere;
  // The folder really exists, so the refusal comes from where the bundle lies and not from its
  // absence, which has the error of the second case.
  const fs::path translocated =
      elsewhere / "private" / "var" / "folders" / "AppTranslocation" / "1F2E" / "d" / "Vorelin.app";
  fs::create_directories(translocated / "Contents" / "MacOS");
  const fs::path readonly_parent = elsewhere / "ro";
  fs::create_directories(readonly_parent / "Vorelin.app" / "Contents" / "MacOS");
  const struct {
    const char* name;
    fs::path executable;
    std::string error;
    bool needs_permissions;
  } cases[] = {
      {"not in a bundle", elsewhere / "bin" / "vorelin", "not_app_bundle", false},
      {"a folder named like a bundle is missing", elsewhere / "Gone.app" / "Contents" / "MacOS" / "vorelin",
       "not_app_bundle", false},
      {"randomised read-only copy", translocated / "Contents" / "MacOS" / "vorelin", "translocated", false},
      {"parent folder not writable", readonly_parent / "Vorelin.app" / "Contents" / "MacOS" / "vorelin", "translocated",
       true},
  };
  // Takes away the right to replace entries in the parent folder while the bundle inside stays as
  // it is.
  fs::permissions(readonly_parent, fs::perms(0555));
  for (const auto& c : cases) {
    // Permission bits do not hold root back, so the folder would count as writable and the
    // expected refusal would not come.
    if (c.needs_permissions && ::geteuid() == 0) {
      std::cout << "skipped (root may write anywhere): " << c.name << std::endl;
      continue;
    }
    Rig rig(true);
    // Must come before start(), which hands the settings to SelfUpdate.
    rig.handover.executable = c.executable;
    rig.start();
    rig.publish("zip", "1.2.0", "macos-app");
    EXPECT_EQ(rig.apply(), std::make_pair(409, rig.refusal(c.error))) << c.name;
    EXPECT_EQ(rig.release.hits("/files/app.zip"), 0) << c.name;
  }
  // The folder must be writable again for TempDir to delete the bundle in it; its destructor
  // ignores errors, so the leftovers would stay unnoticed.
  fs::permissions(readonly_parent, fs::perms(0755));
}

// publish() signs "the zip", then the server is given other bytes for the same path, so neither
// digest nor signature fits what arrives. The result of the earlier update must survive, because
// no new one has begun.
TEST(Apply, AFailedDownloadLeavesThePreviousResult) {
  Rig rig(false);
  rig.start();
  testsupport::write_file(rig.data / "update_result.json", R"({"ok": true})");
  rig.publish("the zip", "1.2.0", "");
  rig.release.set("/files/app.zip", 200, "the zip, altered");
  EXPECT_EQ(rig.apply(), std::make_pair(502, json{{"ok", false}, {"error", "download_verify_failed"}}));
  EXPECT_TRUE(fs::exists(rig.data / "update_result.json"));
  EXPECT_FALSE(fs::exists(rig.data / "updates" / "vorelin-app-1.2.0.zip"));
}

TEST(Apply, PackagedHandOverStagesTheBundleStartsTheHelperAndEndsTheProcess) {
  Rig rig(true);
  rig.start();
  // A leftover from an earlier update: a successful hand-over has to remove it, or it could be
  // taken for the outcome of this one.
  testsupport::write_file(rig.data / "update_result.json", R"({"ok": false})");
  // The bundle has another name and lies in a subfolder of the zip.
  rig.publish(bundle_zip("Vorelin 1.2.0/Other.app", version_plist("1.2.0")), "1.2.0", "macos-app");

  EXPECT_EQ(rig.apply(), std::make_pair(200, rig.handed_over()));
  const fs::path updates = rig.data / "updates";
  // The path inside the zip is kept under the staging folder, and the bundle keeps its own name
  // there although the installed one is called Vorelin.app.
  const fs::path stage = updates / "staging" / "Vorelin 1.2.0" / "Other.app";
  EXPECT_TRUE(fs::is_directory(stage / "Contents" / "MacOS"));
  EXPECT_FALSE(fs::exists(rig.data / "update_result.json"));

  // The helper copy: same contents and times, mode 0755.
  const fs::path helper = updates / "update_helper.sh";
  const fs::path source = rig.dir / "Resources" / "packaging" / "update_helper.sh";
  EXPECT_EQ(testsupport::read_file(helper), testsupport::read_file(source));
  EXPECT_EQ(fs::last_write_time(helper), fs::last_write_time(source));
  struct stat st {};
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so any
  // extra bit would show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The server runs in the test process, so this is the pid the helper is told to expect. It is a
  // number in the job file and text among the arguments.
  const std::string pid = std::to_string(::getpid());
  // Keys in the order the helper's readers expect.
  EXPECT_EQ(testsupport::read_file(updates / "update_job.json"), nlohmann::ordered_json({{"app", rig.bundle.string()},
                                                                                         {"stage", stage.string()},
                                                                                         {"old", "1.0.0"},
                                                                                         {"new", "1.2.0"},
                                                                                         {"pid", ::getpid()}})
                                                                     .dump());

  // Exactly seven arguments after the helper's path.
  EXPECT_EQ(wait_for_lines(rig.helper_args),
            (std::vector<std::string>{"8", helper.string(), rig.bundle.string(), stage.string(), "1.0.0", "1.2.0", pid,
                                      rig.data.string(), "http://127.0.0.1:5057"}));
  // The ending comes 0.1 s after the hand-over, on its own time, so the count is awaited before it
  // is compared with exactly one.
  testsupport::wait_until([&] { return rig.exits != 0; }, 10s);
  EXPECT_EQ(rig.exits, 1);

  // The process is on its way out: no second hand-over.
  EXPECT_EQ(rig.apply(), std::make_pair(409, json{{"ok", false}, {"error", "update_berjalan"}}));
}

TEST(Apply, PackagedHandOverEndsTheProcessWithStatusZero) {
  // In this style the child runs the test program afresh instead of going on from a bare fork,
  // which matters when threads are involved. The text expected on stderr shows that the hand-over
  // succeeded, so an exit with 0 for another reason does not pass.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The real ending, in a child process: nothing injected, so the exit timer ends it with 0.
  EXPECT_EXIT(
      {
        testsupport::TempDir dir;
        const fs::path bundle = dir / "Vorelin.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        testsupport::write_file(dir / "Resources" / "packaging" / "update_helper.sh", "helper");
        testsupport::write_file(dir / "release.zip", bundle_zip("VORELIN.app", version_plist("1.2.0")));
        updates::Config config;
        config.app_version = "1.0.0";
        config.packaged = true;
        config.packaged_format = updates::AppFormat::MacosApp;
        config.data_dir = dir / "data";
        updates::HandoverConfig handover;
        handover.executable = bundle / "Contents" / "MacOS" / "vorelin";
        handover.resource_root = dir / "Resources";
        handover.bash = "true";
        updates::Releases releases(config);
        updates::SelfUpdate self_update(releases, handover);
        auto h = self_update.start_apply_macos(dir / "release.zip", "1.2.0", bundle);
        std::cerr << "handed over: " << h.ok << std::endl;
        fs::remove_all(dir.path());        // no destructor runs once the process ends itself
        std::this_thread::sleep_for(60s);  // the timer ends the process long before this returns
      },
      ::testing::ExitedWithCode(0), "handed over: 1");
}

TEST(Apply, StagingFailuresAreReportedAndTheApplicationKeepsRunning) {
  // Matches the version published in the loop, so cases built on it fail for their own reason and
  // not for the version.
  const std::string good = version_plist("1.2.1");
  const struct {
    const char* name;
    std::string zip;
    std::string error;
    // Empty for cases whose fault lies in the zip; calling an empty std::function throws, so the
    // loop checks it first.
    std::function<void(Rig&)> tweak;
  } cases[] = {
      {"staged bundle of another version", bundle_zip("VORELIN.app", version_plist("1.2.0")), "version_mismatch_1.2.0",
       nullptr},
      {"XML property list of another version",
       bundle_zip("VORELIN.app", testsupport::xml_plist({{"CFBundleShortVersionString", "1.1"}})),
       "version_mismatch_1.1", nullptr},
      {"property list without a version", bundle_zip("VORELIN.app", testsupport::xml_plist({{"CFBundleName", "V"}})),
       "version_mismatch_unknown", nullptr},
      {"unreadable property list", bundle_zip("VORELIN.app", "not a plist"), "bad_plist", nullptr},
      {"no property list", testsupport::make_zip({{"VORELIN.app/Contents/MacOS/vorelin", "x"}}), "bad_plist", nullptr},
      {"no bundle in the zip", testsupport::make_zip({{"Vorelin/Contents/Info.plist", good}}), "no_app_in_zip",
       nullptr},
      {"a name climbing out of the staging folder",
       testsupport::make_zip({{"VORELIN.app/Contents/Info.plist", good}, {"../../escaped", "x"}}), "extract", nullptr},
      {"not a zip", "just bytes", "extract", nullptr},
      {"helper missing from the resources", bundle_zip("VORELIN.app", good), "helper_copy",
       [](Rig& r) { r.handover.resource_root = r.dir / "nothing"; }},
      {"helper cannot be started", bundle_zip("VORELIN.app", good), "spawn",
       [](Rig& r) { r.handover.bash = (r.dir / "no-such-bash").string(); }},
  };
  for (const auto& c : cases) {
    Rig rig(true);
    if (c.tweak) c.tweak(rig);
    rig.start();
    rig.publish(c.zip, "1.2.1", "macos-app");
    EXPECT_EQ(rig.apply(), std::make_pair(200, rig.handover_failed(c.error))) << c.name;
    EXPECT_FALSE(fs::exists(rig.helper_args)) << c.name;
    // From data/updates/staging, the name "../../escaped" leads two folders up to data/escaped, so
    // that is where a careless unpacking would leave it.
    EXPECT_FALSE(fs::exists(rig.data / "escaped")) << c.name;
    EXPECT_EQ(rig.exits, 0) << c.name;
    // Nothing is under way any more: the next apply runs again.
    EXPECT_EQ(rig.apply().first, 200) << c.name;
  }
}

// The same folder is searched again as it fills up: a bundle one level down is found while it is
// alone, one at the top then beats it, and VORELIN.app beats Top.app although it sorts after it.
TEST(Apply, StagedBundleIsFoundTopDownWithoutFollowingLinks) {
  testsupport::TempDir dir;
  auto mk = [&](const std::string& rel) { fs::create_directories(dir / rel); };
  EXPECT_EQ(updates::find_staged_bundle(dir.path()), std::nullopt);
  mk("sub/Deep.app/Contents");
  EXPECT_EQ(updates::find_staged_bundle(dir.path()), dir / "sub" / "Deep.app");
  mk("Top.app");
  EXPECT_EQ(updates::find_staged_bundle(dir.path()), dir / "Top.app");  // a folder's own entries first
  mk("VORELIN.app");
  EXPECT_EQ(updates::find_staged_bundle(dir.path()), dir / "VORELIN.app");

  // A link to a folder and a plain file both carry the .app ending here; neither is a real folder,
  // so nothing is found.
  testsupport::TempDir other;
  fs::create_directories(other / "real");
  fs::create_directory_symlink(other / "real", other / "Link.app");
  testsupport::write_file(other / "File.app", "not a folder");
  EXPECT_EQ(updates::find_staged_bundle(other.path()), std::nullopt);
}

TEST(Apply, DevelopmentHandOverStartsTheCheckoutsApplyTool) {
  Rig rig(false);
  // The recorder would only note the call, while this test needs the tool itself to run.
  rig.handover.bash = "/bin/bash";
  const fs::path tool = rig.checkout / "tools" / "apply_update";
  // The tool has no interpreter line and no execute bit, so it works only when passed to bash. It
  // writes beside its own path: finding apply_args.txt in the data folder proves that the copy
  // ran, not the original in the checkout.
  testsupport::write_file(tool, "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/apply_args.txt\"\n");
  // Set well into the past, because a copy that did not keep the time would carry the present one
  // and could otherwise pass for equal.
  fs::last_write_time(tool, fs::file_time_type::clock::now() - 48h);
  rig.start();
  rig.publish("source zip", "1.2.0", "");

  EXPECT_EQ(rig.apply(), std::make_pair(200, rig.handed_over()));
  EXPECT_EQ(testsupport::read_file(rig.data / "_apply_run"), testsupport::read_file(tool));
  EXPECT_EQ(fs::last_write_time(rig.data / "_apply_run"), fs::last_write_time(tool));
  EXPECT_EQ(wait_for_lines(rig.data / "apply_args.txt"),
            (std::vector<std::string>{"10", "--repo", rig.checkout.string(), "--zip",
                                      (rig.data / "updates" / "vorelin-app-1.2.0.zip").string(), "--old", "1.0.0",
                                      "--new", "1.2.0", "--pid", std::to_string(::getpid())}));
  std::this_thread::sleep_for(300ms);  // longer than the exit delay: development mode never ends itself
  EXPECT_EQ(rig.exits, 0);
}

// The checkout folder was never filled, so the hand-over fails after being accepted: status 200
// with an error, not a refusal.
TEST(Apply, DevelopmentCheckoutWithoutTheToolSaysSo) {
  Rig rig(false);
  rig.start();
  rig.publish("source zip", "1.2.0", "");
  EXPECT_EQ(rig.apply(), std::make_pair(200, rig.handover_failed("helper_missing")));
}

TEST(Apply, OnlyOneApplyAtATime) {
  Rig rig(false);
  rig.handover.bash = "/bin/bash";
  // Appends instead of overwriting, so the number of lines is the number of runs.
  testsupport::write_file(rig.checkout / "tools" / "apply_update",
                          "echo started >> \"$(dirname \"$0\")/apply_runs.txt\"\n");
  rig.start();
  rig.publish("source zip", "1.2.0", "");
  // Set before the first click, so that its download cannot finish before the second click is
  // made.
  rig.release.hold("/files/app.zip");

  // Needs a thread of its own: a deferred call would start only at get(), after the part of the
  // test that depends on it.
  auto first = std::async(std::launch::async, [&] { return rig.apply(); });
  // The hit is counted before the answer is held back, so a count above zero means the first apply
  // is inside its download.
  testsupport::wait_until([&] { return rig.release.hits("/files/app.zip") > 0; }, 10s);
  ASSERT_EQ(rig.release.hits("/files/app.zip"), 1);
  // The first is downloading: a second click is refused at once.
  EXPECT_EQ(rig.apply(), std::make_pair(409, json{{"ok", false}, {"error", "update_berjalan"}}));
  rig.release.release();
  EXPECT_EQ(first.get(), std::make_pair(200, rig.handed_over()));
  // Still refused after the first reply: the tool has been started and is at work on the checkout,
  // so the way stays shut after a successful hand-over.
  EXPECT_EQ(rig.apply().second["error"], "update_berjalan");
  EXPECT_EQ(wait_for_lines(rig.data / "apply_runs.txt"), std::vector<std::string>{"started"});
  EXPECT_EQ(rig.release.hits("/files/app.zip"), 1);
}

TEST(Apply, TwoClicksAtOnceStartOneHandOver) {
  Rig rig(false);
  rig.handover.bash = "/bin/bash";
  testsupport::write_file(rig.checkout / "tools" / "apply_update",
                          "echo started >> \"$(dirname \"$0\")/apply_runs.txt\"\n");
  rig.start();
  rig.publish("source zip", "1.2.0", "");
  std::vector<std::future<std::pair<int, json>>> clicks;
  // Unlike the test above nothing is held, so the requests race freely and any of them may win.
  for (int i = 0; i < 4; ++i) clicks.push_back(std::async(std::launch::async, [&] { return rig.apply(); }));
  int handed_over = 0;
  for (auto& c : clicks) {
    auto [status, body] = c.get();
    if (status == 200) {
      EXPECT_EQ(body, rig.handed_over());
      ++handed_over;
    } else {
      EXPECT_EQ(std::make_pair(status, body), std::make_pair(409, json{{"ok", false}, {"error", "update_berjalan"}}));
    }
  }
  // Together with the branch above this means one success and three refusals, whichever order they
  // finished in.
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(wait_for_lines(rig.data / "apply_runs.txt"), std::vector<std::string>{"started"});
}

TEST(UpdateRoutes, StatusCheckAndResult) {
  Rig rig(false);
  rig.start();
  httplib::Client c("127.0.0.1", rig.server->port());
  // No answer gives null and a broken body gives a discarded value, so neither equals an expected
  // object.
  auto body = [&](const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); };

  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(body(c.Get("/api/update/result")), (json{{"ok", true}, {"result", nullptr}}));
  testsupport::write_file(rig.data / "update_result.json", R"({"ok": true, "new": "1.2.0"})");
  EXPECT_EQ(body(c.Get("/api/update/result")), (json{{"ok", true}, {"result", {{"ok", true}, {"new", "1.2.0"}}}}));
  // A file cut off in the middle counts as no result, and the route still answers normally.
  testsupport::write_file(rig.data / "update_result.json", "{half");
  EXPECT_EQ(body(c.Get("/api/update/result")), (json{{"ok", true}, {"result", nullptr}}));

  // Newer than the 1.0.0 that release_config uses by default. The version alone is enough for the
  // update to be announced; no file entry is needed for that.
  rig.release.set_json("/v1/app-version", {{"release", {{"version", "1.3.0"}}}});
  rig.release.set_json("/v1/firmware-version", json::object());
  auto checked = body(c.Post("/api/update/check"));
  EXPECT_EQ(checked["app_available"], true);
  EXPECT_EQ(checked["app"]["version"], "1.3.0");
  // The check stores what it found, and the status route gives back the same object without asking
  // the release server to change anything.
  EXPECT_EQ(body(c.Get("/api/update/status")), checked);

  // An unreachable server: the reply is the previous status.
  rig.release.set("/v1/app-version", 502, "");
  EXPECT_EQ(body(c.Post("/api/update/check")), checked);
}
