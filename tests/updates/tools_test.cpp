// What ships beside the program for updates: the update helper on a fake bundle, the development
// apply tool on a fake checkout, and the maintainers' release tool.
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/data_file.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zip_builder.h"
#include "updates/releases.h"
#include "updates/verify.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The mode replaces whatever the file was created with. Without the execute bits the scripts under
// test could not start these programs.
void write_program(const fs::path& file, const std::string& text) {
  testsupport::write_file(file, text);
  fs::permissions(file, fs::perms(0755));
}

// Polls because the text comes from another process, at a time the test does not control. It
// returns false after 20 s, so callers must check the result.
bool wait_for_text(const fs::path& file, const std::string& text) {
  return testsupport::wait_until([&] { return testsupport::read_file(file).find(text) != std::string::npos; }, 20s);
}

// An installed bundle, the staged new one, and a process standing in for the running application.
struct HelperRig {
  // Declared first because the paths below are built from it. Being first, it is also destroyed
  // last, after the process whose output goes into it.
  testsupport::TempDir dir;
  fs::path data = dir / "data";
  fs::path app = dir / "Applications" / "Vorelin.app";
  // The staged name differs from the installed one in its case. The swap must keep the installed
  // name, which the test sees in the list of applications.
  fs::path stage = data / "updates" / "staging" / "VORELIN.app";
  fs::path started = dir / "started.txt";
  testsupport::Child running{{"/bin/sleep", "60"}, {}, dir / "app-output.txt"};

  HelperRig() {
    testsupport::write_file(app / "Contents" / "Info.plist", "old");
    // Each bundle's program writes its own word to the same file, so the content tells which one
    // was started.
    write_program(app / "Contents" / "MacOS" / "vorelin", "#!/bin/sh\necho old > '" + started.string() + "'\n");
    testsupport::write_file(stage / "Contents" / "Info.plist", "new");
    // "$#" is the number of arguments, so "new 0" proves that the new program was started and that
    // it was given none.
    write_program(stage / "Contents" / "MacOS" / "vorelin",
                  "#!/bin/sh\necho \"new $#\" > '" + started.string() + "'\n");
  }

  // The helper takes its arguments by position: installed bundle, staged bundle, old version, new
  // version, process to wait for, data folder and the application's address.
  std::unique_ptr<testsupport::Child> run_helper() {
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/bin/bash", (testsupport::source_root() / "packaging" / "update_helper.sh").string(),
                                 app.string(), stage.string(), "1.0.0", "1.2.0", std::to_string(running.pid()),
                                 data.string(), "http://127.0.0.1:5057"},
        std::map<std::string, std::string>{}, dir / "helper-output.txt");
  }
  json result() const { return common::read_json_file(data / "update_result.json"); }
  // Lists the whole folder, so that a backup or half-copied bundle left beside the application is
  // noticed.
  std::vector<std::string> applications() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "Applications")) names.push_back(e.path().filename().string());
    return names;
  }
};

}  // namespace

// Checks the helper on both sides of the application's exit: first that it waits with the old
// bundle intact, then that it swaps, starts the new program and writes its result.
TEST(UpdateHelper, WaitsForTheApplicationThenSwapsMarksStartsAndReports) {
  HelperRig rig;
  auto helper = rig.run_helper();
  ASSERT_TRUE(wait_for_text(rig.data / "updates" / "update_helper.log", "mulai"));
  // Still running: nothing is touched yet.
  EXPECT_EQ(helper->wait(0ms), std::nullopt);
  // The log line read above proves the helper is already running, so the old content shows that it
  // is waiting and not merely slow to start.
  EXPECT_EQ(testsupport::read_file(rig.app / "Contents" / "Info.plist"), "old");

  rig.running.signal(SIGTERM);
  // An ended child keeps its process id until its parent collects it. The test is that parent, so
  // it waits here before expecting the helper to see the application gone.
  rig.running.wait(10s);
  EXPECT_EQ(helper->wait(30s), 0) << testsupport::read_file(rig.data / "updates" / "update_helper.log");
  EXPECT_EQ(testsupport::read_file(rig.app / "Contents" / "Info.plist"), "new");
  // The staged bundle was moved into place, not copied.
  EXPECT_FALSE(fs::exists(rig.stage));
  EXPECT_EQ(rig.applications(), std::vector<std::string>{"Vorelin.app"});  // the old copy is gone
  EXPECT_TRUE(fs::exists(rig.data / ".suppress_window"));
  // Waits because the new program is a process of its own and may write its line after the helper
  // has ended.
  EXPECT_TRUE(wait_for_text(rig.started, "new 0"));
  auto result = rig.result();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["old"], "1.0.0");
  EXPECT_EQ(result["new"], "1.2.0");
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["app"], rig.app.string());
}

// Three separate rigs, one for each failure: before the swap, after the swap, and in the
// arguments. Each must end with exit code 1 and a named error in the result file.
TEST(UpdateHelper, FailuresAreRecordedAndNeverLoseTheInstalledBundle) {
  {
    HelperRig rig;
    // The application is left running here. The helper has to notice the missing bundle without
    // waiting for the application to end, which would take up to 60 s.
    fs::remove_all(rig.stage);
    auto helper = rig.run_helper();
    EXPECT_EQ(helper->wait(30s), 1);
    EXPECT_EQ(rig.result()["ok"], false);
    EXPECT_EQ(rig.result()["error"], "stage_missing");
    EXPECT_EQ(testsupport::read_file(rig.app / "Contents" / "Info.plist"), "old");
  }
  {
    // The new bundle has nothing to start: it stays installed, the failure is reported, and the
    // marker is taken back so the next start by hand opens its window.
    HelperRig rig;
    fs::remove_all(rig.stage / "Contents" / "MacOS");
    // The application is ended beforehand, so the helper goes straight to the swap and fails only
    // when it tries to start the new program.
    rig.running.signal(SIGKILL);
    rig.running.wait(10s);
    auto helper = rig.run_helper();
    EXPECT_EQ(helper->wait(30s), 1);
    EXPECT_EQ(rig.result()["error"], "start_failed");
    EXPECT_EQ(testsupport::read_file(rig.app / "Contents" / "Info.plist"), "new");
    EXPECT_FALSE(fs::exists(rig.data / ".suppress_window"));
  }
  {
    HelperRig rig;
    // Started by hand because run_helper() passes the valid bundle path. Process 1 exists for as
    // long as the system runs, so the bad path must be refused before any waiting.
    auto helper = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/bin/bash", (testsupport::source_root() / "packaging" / "update_helper.sh").string(),
                                 (rig.dir / "not-a-bundle").string(), rig.stage.string(), "1.0.0", "1.2.0", "1",
                                 rig.data.string(), "http://127.0.0.1:5057"},
        std::map<std::string, std::string>{}, rig.dir / "helper-output.txt");
    EXPECT_EQ(helper->wait(30s), 1);
    EXPECT_EQ(rig.result()["error"], "bad_app_path");
  }
}

namespace {

struct CheckoutRig {
  testsupport::TempDir dir;
  fs::path repo = dir / "checkout";
  // The data folder lies inside the checkout, so unpacking over the checkout could reach it. That
  // is why the tests put a user's file there.
  fs::path data = repo / "data";
  fs::path zip = dir / "vorelin-app-1.2.0.zip";
  fs::path restarted = dir / "restarted.txt";
  testsupport::Child running{{"/bin/sleep", "60"}, {}, dir / "app-output.txt"};

  CheckoutRig() {
    testsupport::write_file(repo / "CMakeLists.txt", "old");
    testsupport::write_file(repo / "src" / "a.cpp", "old");
    testsupport::write_file(data / "settings.json", "mine");
    // The restart script records its working directory, which shows both that it ran and that it
    // ran from the checkout.
    write_program(repo / "scripts" / "run.sh", "#!/bin/sh\necho \"$PWD\" > '" + restarted.string() + "'\n");
  }
  // Unlike the helper, this tool takes named options. It is given the process id because it ends
  // the application itself instead of waiting for that.
  std::unique_ptr<testsupport::Child> run_tool() {
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/bin/bash", (testsupport::source_root() / "tools" / "apply_update").string(),
                                 "--repo", repo.string(), "--zip", zip.string(), "--old", "1.0.0", "--new", "1.2.0",
                                 "--pid", std::to_string(running.pid())},
        std::map<std::string, std::string>{}, dir / "tool-output.txt");
  }
  json result() const { return common::read_json_file(data / "update_result.json"); }
};

}  // namespace

TEST(ApplyUpdateTool, StopsTheApplicationUnpacksOverTheCheckoutAndRestartsIt) {
  CheckoutRig rig;
  // The entries share one top folder, which must be dropped: vorelin-1.2.0/src/b.cpp has to arrive
  // as src/b.cpp in the checkout. The archive also brings its own settings file, to show that the
  // one in place wins.
  testsupport::write_file(rig.zip, testsupport::make_zip({
                                       {"vorelin-1.2.0/CMakeLists.txt", "new"},
                                       {"vorelin-1.2.0/src/a.cpp", "new"},
                                       {"vorelin-1.2.0/src/b.cpp", "added"},
                                       {"vorelin-1.2.0/data/settings.json", "theirs"},
                                   }));
  auto tool = rig.run_tool();
  // The tool ends the application (SIGTERM, as the stop handler expects).
  EXPECT_EQ(rig.running.wait(30s), 128 + SIGTERM);
  EXPECT_EQ(tool->wait(60s), 0) << testsupport::read_file(rig.data / "updates" / "apply_update.log");
  EXPECT_EQ(testsupport::read_file(rig.repo / "CMakeLists.txt"), "new");
  EXPECT_EQ(testsupport::read_file(rig.repo / "src" / "b.cpp"), "added");
  EXPECT_EQ(testsupport::read_file(rig.data / "settings.json"), "mine");  // the data folder is the user's
  EXPECT_TRUE(fs::exists(rig.data / ".suppress_window"));
  EXPECT_TRUE(wait_for_text(rig.restarted, rig.repo.string()));
  EXPECT_EQ(rig.result()["ok"], true);
  EXPECT_EQ(rig.result()["new"], "1.2.0");
}

TEST(ApplyUpdateTool, AZipThatIsNotASourceReleaseChangesNothing) {
  CheckoutRig rig;
  // A well-formed archive that holds an application bundle and no source tree, so it is refused
  // for its content and not as damaged.
  testsupport::write_file(rig.zip, testsupport::make_zip({{"Vorelin.app/Contents/Info.plist", "x"}}));
  auto tool = rig.run_tool();
  EXPECT_EQ(tool->wait(60s), 1);
  EXPECT_EQ(rig.result()["error"], "not_a_source_zip");
  EXPECT_EQ(rig.running.wait(0ms), std::nullopt);  // the application was left running
  EXPECT_EQ(testsupport::read_file(rig.repo / "CMakeLists.txt"), "old");
  EXPECT_FALSE(fs::exists(rig.repo / "Vorelin.app"));
}

// Takes the command-line tool through key, signature and check, and hands its output to the
// application's own verification code, so that the two sides cannot drift apart.
TEST(ReleaseTool, MakesAKeySignsAFileAndTheApplicationAcceptsIt) {
#ifndef VORELIN_RELEASE_TOOL
  GTEST_SKIP() << "built without the tools";
#else
  testsupport::TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    // The program's path goes in front, so callers list only the subcommand and its options.
    args.insert(args.begin(), VORELIN_RELEASE_TOOL);
    // Removed before each run, so the text returned cannot be that of an earlier command.
    fs::remove(dir / "out.txt");
    testsupport::Child tool(args, {}, dir / "out.txt");
    auto status = tool.wait(30s);
    // A tool that does not finish in 30 s gives -1, which matches none of the exit codes expected
    // below.
    return std::make_pair(status.value_or(-1), testsupport::read_file(dir / "out.txt"));
  };
  fs::create_directories(dir / "keys");
  auto [status, out] = run({"keygen", "--out", (dir / "keys").string()});
  ASSERT_EQ(status, 0) << out;
  // The key is the first line of the output. Its 64 hex digits stand for 32 bytes.
  const std::string pub = out.substr(0, out.find('\n'));
  EXPECT_EQ(pub.size(), 64u);
  EXPECT_EQ(testsupport::read_file(dir / "keys" / "release-public.hex"), pub + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys" / "release-private.pem").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run({"keygen", "--out", (dir / "keys").string()}).first, 1);  // never overwrites a key
  // The public key is worked out again from the private key file alone and must match the one
  // printed when the key was made.
  EXPECT_EQ(run({"pubkey", "--key", (dir / "keys" / "release-private.pem").string()}).second, pub + "\n");

  const std::string data = "release bytes\n";
  testsupport::write_file(dir / "vorelin-app-1.2.0.zip", data);
  auto [sign_status, entry_text] = run({"sign", "--key", (dir / "keys" / "release-private.pem").string(), "--url",
                                        "/files/vorelin-app-1.2.0.zip", (dir / "vorelin-app-1.2.0.zip").string()});
  ASSERT_EQ(sign_status, 0) << entry_text;
  json entry = json::parse(entry_text);
  EXPECT_EQ(entry["url"], "/files/vorelin-app-1.2.0.zip");
  EXPECT_TRUE(updates::verify_bytes(data, entry["sha256"].get<std::string>(), entry["sig"].get<std::string>(), pub));
  EXPECT_FALSE(
      updates::verify_bytes(data + "x", entry["sha256"].get<std::string>(), entry["sig"].get<std::string>(), pub));

  // The file name is left out so that it can be appended last. Replacing args.back() then runs the
  // same check on another file.
  const std::vector<std::string> check{"verify",        "--public-key", pub,         "--sha256",
                                       entry["sha256"], "--sig",        entry["sig"]};
  auto args = check;
  args.push_back((dir / "vorelin-app-1.2.0.zip").string());
  EXPECT_EQ(run(args).first, 0);
  testsupport::write_file(dir / "tampered.zip", data + "x");
  args.back() = (dir / "tampered.zip").string();
  EXPECT_EQ(run(args).first, 1);
  // Exit code 2 stands for a wrong argument, here a URL without its leading slash. Work that was
  // refused or failed verification gives 1.
  EXPECT_EQ(run({"sign", "--key", (dir / "keys" / "release-private.pem").string(), "--url", "no-slash",
                 (dir / "vorelin-app-1.2.0.zip").string()})
                .first,
            2);

  // A Linux package is published beside the bundle, and a Linux install takes exactly that entry.
  const std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
  // The content has the start of a real package: the archive signature, then a debian-binary
  // member of 4 bytes holding "2.0" and a line feed.
  testsupport::write_file(dir / "vorelin_1.2.0_amd64.deb", deb);
  // The URL and format stay fixed and only the file varies, so the refusal at the end of the test
  // can only be due to the file.
  auto sign_deb = [&](const fs::path& file) {
    return run({"sign", "--key", (dir / "keys" / "release-private.pem").string(), "--url",
                "/files/vorelin_1.2.0_amd64.deb", "--format", "linux-deb", file.string()});
  };
  auto [deb_status, deb_text] = sign_deb(dir / "vorelin_1.2.0_amd64.deb");
  ASSERT_EQ(deb_status, 0) << deb_text;
  json app = json::parse(deb_text);
  // The output is relabelled as a bundle's manifest. The package must still be found for Linux, so
  // its entry cannot depend on the top-level format.
  app["format"] = "macos-app";
  const json* picked = updates::release_file_for(app, updates::AppFormat::LinuxDeb);
  ASSERT_NE(picked, nullptr) << deb_text;
  EXPECT_EQ((*picked)["url"], "/files/vorelin_1.2.0_amd64.deb");
  EXPECT_TRUE(
      updates::verify_bytes(deb, (*picked)["sha256"].get<std::string>(), (*picked)["sig"].get<std::string>(), pub));
  EXPECT_EQ(sign_deb(dir / "vorelin-app-1.2.0.zip").first, 1);  // not a package: refused
#endif
}
