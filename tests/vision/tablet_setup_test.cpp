// The Tablet panel's routes with stand-ins for adb and scrcpy: the pairing code travels on adb's
// standard input only, each failing step is named with the address tried, a connect saves the
// address beside the other settings and reaches the detector, bad input runs nothing, and a
// second click while a step runs is refused.
#include "vision/tablet_setup.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/processes.h"
#include "support/tablet_standins.h"
#include "support/temp_dir.h"
#include "vision/settings.h"
#include "vision/tablet_routes.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// An adb that pairs, connects and notes what it read on its standard input.
const std::string kGoodAdb =
    "d=$(dirname \"$0\")\n"
    "case \"$1\" in\n"
    "  pair) cat > \"$d/pair.stdin\"; echo \"Successfully paired to $2 [guid=adb-T1]\";;\n"
    "  connect) echo \"connected to $2\";;\n"
    "esac\n";
// A scrcpy new enough, whose tablet has two cameras.
const std::string kGoodScrcpy =
    "case \"$*\" in\n"
    "  *--version*) echo 'scrcpy 2.4 <...>'; echo 'Dependencies (compiled / linked):';;\n"
    "  *--list-cameras*) echo '[server] INFO: List of cameras:';\n"
    "    echo '    --camera-id=0    (back, 4000x3000, fps=[15, 30])';\n"
    "    echo '    --camera-id=3    (back, 640x480, fps=[30])';;\n"
    "esac\n";

// The tablet routes alone on a free port, over a detector that opens no camera, with adb and
// scrcpy looked for only in the stand-ins' folder.
class Panel {
 public:
  // Wires a real detector and web server together and starts serving on a background thread.
  // Binding happens on the calling thread, so a failure throws here before the thread exists, and
  // the port is already settled when a test sends its first request.
  Panel(const std::string& adb_body = kGoodAdb, const std::string& scrcpy_body = kGoodScrcpy)
      : tools_(temp_ / "tools", adb_body, scrcpy_body) {
    fs::create_directories(data_);
    detector_ = std::make_unique<vision::Detector>(data_);
    detector_->set_command_runner([](const std::vector<std::string>&) {});
    detector_->set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
    detector_->set_tablet_config(tools_.config());
    server_ = std::make_unique<web::Server>(web::ServerConfig{});
    vision::register_tablet_routes(*server_, *detector_, {tools_.dir().string(), ""});
    std::string error;
    if (!server_->bind(error)) throw std::runtime_error(error);
    serving_ = std::thread([this] { server_->listen(); });
  }
  // Stopping makes listen() return, which lets the join finish; a std::thread destroyed while
  // still joinable would end the whole test program.
  ~Panel() {
    server_->stop();
    serving_.join();
  }

  const testsupport::TabletStandins& tools() const { return tools_; }
  vision::Detector& detector() { return *detector_; }
  fs::path settings_file() const { return data_ / "settings.json"; }
  fs::path adb() const { return tools_.dir() / "adb"; }

  // Answers the HTTP status with the parsed body. Status 0 and a null body mean that no answer
  // came at all; a body that is not JSON gives a discarded value instead of an exception, so the
  // test fails on its own expectation.
  std::pair<int, json> get(const std::string& path, const httplib::Headers& headers = {}) const {
    auto res = http().Get(path, headers);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // Sends the body as JSON and reports the outcome the same way as get().
  std::pair<int, json> post(const std::string& path, const json& body) const {
    auto res = http().Post(path, body.dump(), "application/json");
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

 private:
  // A new client for every request, so a request blocked on one thread does not hold up another
  // sent meanwhile from the test's own thread.
  httplib::Client http() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(25, 0);  // longer than any tablet step may take
    return c;
  }

  // The order of these members matters: data_ and tools_ are built from temp_, so it comes first.
  // Destruction runs backwards, so the server goes before the detector its routes refer to, and
  // the folder goes last.
  testsupport::TempDir temp_;
  fs::path data_ = temp_ / "data";
  testsupport::TabletStandins tools_;
  std::unique_ptr<vision::Detector> detector_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TabletSetup, AddressesCodesAndScrcpyVersionsAreReadStrictly) {
  using vision::tablet_setup::parse_address;
  EXPECT_EQ(parse_address(" 192.168.1.50:5555 "), "192.168.1.50:5555");
  EXPECT_EQ(parse_address("tablet-ir.local:41234"), "tablet-ir.local:41234");
  EXPECT_EQ(parse_address("10.0.0.7:65535"), "10.0.0.7:65535");
  for (const char* bad : {"", "192.168.1.50", "192.168.1.50:", ":5555", "192.168.1.50:0", "192.168.1.50:65536",
                          "192.168.1.50:55a5", "192.168.1.50:+555", "192.168.1.256:5555", "192.168.1:5555", "-s:5555",
                          "--help:5555", "host-:5555", "a b:5555", "[::1]:5555", "10.0.0.7:5555 x"})
    EXPECT_FALSE(parse_address(bad)) << bad;

  using vision::tablet_setup::valid_pairing_code;
  // The code is text, not a number: 012345 would lose its leading zero otherwise. Several refused
  // rows are six characters long, so checking the length alone is not enough.
  EXPECT_TRUE(valid_pairing_code("012345"));
  for (const char* bad : {"", "12345", "1234567", "12 456", "12a456", "-12345"})
    EXPECT_FALSE(valid_pairing_code(bad)) << bad;

  using vision::tablet_setup::parse_scrcpy_version;
  using V = std::array<int, 3>;
  // A missing third part counts as zero, so 2.2 reads as 2, 2, 0. The parentheses around V{...}
  // are needed because the preprocessor would split the macro's arguments at the commas inside
  // bare braces.
  EXPECT_EQ(parse_scrcpy_version("scrcpy 2.1.1 <...>\nDependencies"), (V{2, 1, 1}));
  EXPECT_EQ(parse_scrcpy_version("scrcpy 2.2 <...>"), (V{2, 2, 0}));
  EXPECT_EQ(parse_scrcpy_version("scrcpy 3.0.2"), (V{3, 0, 2}));
  // The line must begin with the right program name, followed directly by at least a major and a
  // minor number.
  EXPECT_FALSE(parse_scrcpy_version("adb 2.4"));
  EXPECT_FALSE(parse_scrcpy_version("scrcpy v2.4"));
  EXPECT_FALSE(parse_scrcpy_version("scrcpy 2"));
}

TEST(TabletSetup, ThePairingCodeReachesAdbOnItsStandardInputOnly) {
  Panel p;
  auto [status, body] = p.post("/api/tablet/pasang", {{"alamat", "10.0.0.7:37123"}, {"kode", "482913"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(testsupport::read_file(p.tools().dir() / "pair.stdin"), "482913\n");
  EXPECT_EQ(p.tools().arguments("adb"), std::vector<std::string>{"[pair][10.0.0.7:37123]"});
  // Arguments can be seen in the system's process list while a program runs, which is why the code
  // must not turn up among them.
  EXPECT_FALSE(has(testsupport::read_file(p.tools().dir() / "calls.log"), "482913"));
}

TEST(TabletSetup, ConnectingSavesTheAddressAndAdbBesideTheOtherSettingsAndTheCameraUsesThem) {
  Panel p;
  // The file starts with an old tablet address, to be replaced, and with a key the tablet routes
  // have no use for, which shows that saving merges into the file and does not rewrite it.
  vision::save_settings(
      p.settings_file(),
      {{"threshold", 150}, {"laser_mode", "ir"}, {"tablet_device", "192.168.1.50:5555"}, {"kunci_lain", {{"a", 1}}}});
  auto [status, body] = p.post("/api/tablet/sambung", {{"alamat", "10.0.0.7:41234"}, {"adb", p.adb().string()}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["alamat"], "10.0.0.7:41234");
  EXPECT_EQ(body["scrcpy"], "2.4.0");
  EXPECT_FALSE(body.contains("peringatan"));
  EXPECT_EQ(p.tools().arguments("adb"), std::vector<std::string>{"[connect][10.0.0.7:41234]"});

  // The whole object is compared, so a lost key fails the test just as an unexpected one does. The
  // order of keys does not matter to a JSON object.
  EXPECT_EQ(vision::read_settings(p.settings_file()), (json{{"threshold", 150},
                                                            {"laser_mode", "ir"},
                                                            {"tablet_device", "10.0.0.7:41234"},
                                                            {"kunci_lain", {{"a", 1}}},
                                                            {"adb_path", p.adb().string()}}));
  // The next opening of the tablet camera goes there, without a restart.
  EXPECT_EQ(p.detector().tablet_config().device, "10.0.0.7:41234");
  EXPECT_EQ(p.detector().tablet_config().adb, p.adb().string());
  EXPECT_EQ(p.get("/api/tablet").second["alamat"], "10.0.0.7:41234");
  EXPECT_EQ(p.get("/api/tablet").second["adb"], p.adb().string());

  // The test then lists the cameras of the saved address.
  auto [tested, cams] = p.get("/api/tablet/uji");
  ASSERT_EQ(tested, 200) << cams;
  EXPECT_EQ(cams["alamat"], "10.0.0.7:41234");
  EXPECT_EQ(cams["kamera"], (json::array({{{"id", 0}, {"label", "back, 4000x3000, fps=[15, 30]"}},
                                          {{"id", 3}, {"label", "back, 640x480, fps=[30]"}}})));
  // Only the last scrcpy call is looked at, since version checks are logged before it.
  EXPECT_EQ(p.tools().arguments("scrcpy").back(), "[-s][10.0.0.7:41234][--list-cameras]");
}

TEST(TabletSetup, EachFailingStepIsNamedWithTheAddressTriedAndWhatToInstall) {
  struct Case {
    const char* what;
    std::string adb, scrcpy;
    bool remove_adb, remove_scrcpy;
    const char* method;  // "pasang", "sambung" or "uji"
    const char* step;
    const char* says;     // part of the error text
    const char* install;  // "" when nothing is to be installed
  };
  // Reads its input to the end before failing, so the side writing the code does not meet a closed
  // pipe, and then exits with 1.
  const std::string refuse_pair =
      "case \"$1\" in pair) cat >/dev/null; echo 'Failed: Wrong password or connection was dropped.'; exit 1;; esac\n";
  // Prints the refusal but exits with 0, so the failure can only be recognised from the text.
  const std::string refuse_connect =
      "case \"$1\" in connect) echo \"failed to connect to '$2': Connection refused\";; esac\n";
  // Version 2.1.1 has to lose to 2.2 although it has more parts: the numbers are compared from the
  // left, and 1 is less than 2.
  const std::string old_scrcpy = "echo 'scrcpy 2.1.1 <...>'\n";
  // Reports exactly 2.2, the lowest version accepted, so the run gets past the version check and
  // fails at the listing. The message goes to standard error and must still reach the error text.
  const std::string no_cameras =
      "case \"$*\" in *--version*) echo 'scrcpy 2.2 <...>';; *) echo 'ERROR: Could not list cameras' >&2; exit 1;; "
      "esac\n";
  const std::vector<Case> cases{
      {"adb missing", kGoodAdb, kGoodScrcpy, true, false, "uji", "adb", "sudo apt install adb", "sudo apt install adb"},
      {"pair refused", refuse_pair, kGoodScrcpy, false, false, "pasang", "pasang", "Wrong password", ""},
      {"connect refused", refuse_connect, kGoodScrcpy, false, false, "sambung", "sambung", "Connection refused", ""},
      {"scrcpy missing", kGoodAdb, kGoodScrcpy, false, true, "uji", "scrcpy", "tidak ditemukan",
       "scrcpy 2.2 atau lebih baru"},
      {"scrcpy too old", kGoodAdb, old_scrcpy, false, false, "uji", "scrcpy", "2.1.1 terlalu lama",
       "scrcpy 2.2 atau lebih baru"},
      {"no cameras", kGoodAdb, no_cameras, false, false, "uji", "uji", "Could not list cameras", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh panel for each row, so no setting or logged call carries over from the one before.
    Panel p(k.adb, k.scrcpy);
    if (k.remove_adb) fs::remove(p.adb());
    if (k.remove_scrcpy) fs::remove(p.tools().dir() / "scrcpy");
    const std::string address = "10.0.0.9:40001";
    std::pair<int, json> got;
    if (std::string(k.method) == "pasang")
      got = p.post("/api/tablet/pasang", {{"alamat", address}, {"kode", "111222"}});
    else if (std::string(k.method) == "sambung")
      got = p.post("/api/tablet/sambung", {{"alamat", address}});
    else {
      // The camera test takes no address in its request but uses the detector's. Setting it there
      // directly leaves the settings file untouched, so the check at the end of the loop still
      // holds.
      p.detector().set_tablet_config([&] {
        auto c = p.tools().config();
        c.device = address;
        return c;
      }());
      got = p.get("/api/tablet/uji");
    }
    const auto& [status, body] = got;
    // A step that fails outside the server answers 502, whichever program it was; input refused
    // beforehand answers 400.
    EXPECT_EQ(status, 502) << body;
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["langkah"], k.step);
    EXPECT_EQ(body["alamat"], address);
    const std::string error = body.value("error", "");
    EXPECT_TRUE(has(error, k.says)) << error;
    // What concerns the tablet names the address; what concerns a program says what to install.
    if (std::string(k.install).empty()) {
      EXPECT_TRUE(has(error, address)) << error;
      EXPECT_FALSE(body.contains("perlu_dipasang"));
    } else {
      EXPECT_EQ(body["perlu_dipasang"], k.install);
    }
    // Nothing failed is saved.
    EXPECT_FALSE(vision::read_settings(p.settings_file()).contains("tablet_device"));
  }
}

TEST(TabletSetup, BadInputIsRefusedAndRunsNothing) {
  Panel p;
  // After the empty object, each row has a single thing wrong: a field missing, of the wrong type
  // or badly formed. The adb rows show that a bare program name, an option and a number are all
  // refused as its path.
  const std::vector<std::pair<const char*, json>> cases{
      {"/api/tablet/pasang", json::object()},
      {"/api/tablet/pasang", {{"alamat", "10.0.0.7:37123"}}},
      {"/api/tablet/pasang", {{"alamat", "10.0.0.7:37123"}, {"kode", "12345"}}},
      {"/api/tablet/pasang", {{"alamat", "10.0.0.7:37123"}, {"kode", 482913}}},
      {"/api/tablet/pasang", {{"alamat", "10.0.0.7:37123"}, {"kode", "48291a"}}},
      {"/api/tablet/pasang", {{"alamat", "-o:37123"}, {"kode", "482913"}}},
      {"/api/tablet/pasang", {{"alamat", "10.0.0.7:37123"}, {"kode", "482913"}, {"adb", "adb"}}},
      {"/api/tablet/sambung", {{"alamat", "10.0.0.7"}}},
      {"/api/tablet/sambung", {{"alamat", "10.0.0.7:70000"}}},
      {"/api/tablet/sambung", {{"alamat", "--help:5555"}}},
      {"/api/tablet/sambung", {{"alamat", 5555}}},
      {"/api/tablet/sambung", {{"alamat", "10.0.0.7:5555"}, {"adb", "-x"}}},
      {"/api/tablet/sambung", {{"alamat", "10.0.0.7:5555"}, {"adb", 7}}},
  };
  for (const auto& [path, body] : cases) {
    auto [status, answer] = p.post(path, body);
    EXPECT_EQ(status, 400) << path << " " << body;
    EXPECT_FALSE(answer.value("error", "").empty()) << answer;
  }
  // The test runs programs on a GET: another site's link gets nothing run either.
  EXPECT_EQ(p.get("/api/tablet/uji", {{"Sec-Fetch-Site", "cross-site"}}).first, 403);
  EXPECT_TRUE(p.tools().calls().empty());
  EXPECT_FALSE(fs::exists(p.settings_file()));
}

TEST(TabletSetup, ASecondClickWhileAStepRunsIsRefusedAtOnce) {
  Panel p(
      "d=$(dirname \"$0\")\n"
      "case \"$1\" in connect) while [ ! -e \"$d/go\" ]; do sleep 0.02; done; echo \"connected to $2\";; esac\n");
  // Written by the click thread and read only after the join, so it needs no lock.
  std::pair<int, json> first;
  std::thread click([&] { first = p.post("/api/tablet/sambung", {{"alamat", "10.0.0.7:41234"}}); });
  // Once adb's call is logged the first step is certainly under way, and the requests below cannot
  // overtake it.
  ASSERT_TRUE(wait_until([&] { return p.tools().calls().size() == 1; }, 5s));
  for (const char* path : {"/api/tablet/sambung", "/api/tablet/pasang"}) {
    // One body serves both routes and is valid for each, so the refusal can only come from the
    // running step. A request that waited its turn would never get 409 here, as go is written only
    // after these answers.
    auto [status, body] = p.post(path, {{"alamat", "10.0.0.8:41234"}, {"kode", "482913"}});
    EXPECT_EQ(status, 409) << body;
    EXPECT_TRUE(has(body.value("error", ""), "sedang berjalan")) << body;
  }
  EXPECT_EQ(p.get("/api/tablet/uji").first, 409);
  testsupport::write_file(p.tools().dir() / "go", "");
  click.join();
  EXPECT_EQ(first.first, 200) << first.second;
  // A refused request that had started a program after all would push this count above two.
  EXPECT_EQ(p.tools().calls().size(), 2u);  // the connect and the scrcpy version check, nothing else
  EXPECT_EQ(vision::read_settings(p.settings_file())["tablet_device"], "10.0.0.7:41234");
}

}  // namespace
