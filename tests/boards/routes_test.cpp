// The registry routes over HTTP, with simulated boards: the shared listing cache, saving the
// list, manual commands, the absent client, and routes called at the same time.
#include "boards/routes.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boards/client_support.h"
#include "boards/sim_board.h"
#include "support/route_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

// The registry routes on a free port over a detector and (optionally) a board client, with one
// settable clock for the listing cache and the client's debounce.
class Registry {
 public:
  // A null `devices` or `zones` writes no file, so a test can start without one, while an empty
  // array still writes a file with an empty list. Both files are in place before the client and
  // the detector are built, so whatever these read at start is already on disk.
  Registry(bool with_client, const json& devices, const json& zones = nullptr) {
    fs::create_directories(data_);
    if (!devices.is_null()) testsupport::write_file(devices_file(), json{{"devices", devices}}.dump(2));
    if (!zones.is_null()) testsupport::write_file(data_ / "zone.json", zones.dump());
    if (with_client)
      client_ =
          std::make_unique<boards::Esp32Client>(devices_file(), boards::Esp32Client::Options{clock.fn(), lines.sink()});
    detector_ = std::make_unique<vision::Detector>(data_, client_.get());
    // The server comes last because the callback hands out the detector and the client pointer,
    // which must both exist by then. Without a client the routes get a null pointer, and that is
    // the case some tests are about.
    server_ = std::make_unique<testsupport::RouteServer>(data_, [this](web::Server& server) {
      boards::register_routes(server, *detector_, client_.get(), devices_file(), {clock.fn()});
    });
  }

  fs::path devices_file() const { return data_ / "devices.json"; }
  int port() const { return server_->port(); }
  // Gives tests the detector the routes work on, so they can drop zones and read their state
  // without going through HTTP.
  vision::Detector& detector() { return *detector_; }
  boards::Esp32Client* client() { return client_.get(); }

  httplib::Client http() const { return server_->http(); }
  std::pair<int, json> get(const std::string& path) const { return server_->get(path); }
  std::pair<int, json> post(const std::string& path, const std::string& body,
                            const char* type = "application/json") const {
    return server_->post(path, body, type);
  }

  // The clock moves only when a test sets or advances it, so cache windows and the repeat guard
  // expire exactly when a test wants. The routes and the client share it, so one step ages both.
  testsupport::FakeClock clock;
  testsupport::Lines lines;

 private:
  // Member order matters. `data_` is built from `dir_`, so `dir_` must come first. Destruction
  // runs backwards: the server goes before the detector and client its routes point to, and the
  // directory goes after all of them.
  testsupport::TempDir dir_;
  fs::path data_ = dir_ / "data";
  std::unique_ptr<boards::Esp32Client> client_;
  std::unique_ptr<vision::Detector> detector_;
  std::unique_ptr<testsupport::RouteServer> server_;
};

// All zones share the height 50 and the radius 10, and the tests place them 50 apart in x, so they
// never overlap and a shot at (x, 50) can meet one zone only.
json zone(int x, int device, int channel) {
  return {{"cx", x}, {"cy", 50}, {"r", 10}, {"device_id", device}, {"channel", channel}, {"label", ""}};
}

}  // namespace

TEST(RegistryRoutes, LiveListingPollsOncePerWindowAndStatusZeroNeverPolls) {
  testsupport::SimBoard board({"--channels", "2"});
  // Four kinds of entry: an enabled board that answers, a disabled one, one on a port where
  // nothing listens, and one whose id is no number. The second and fourth point at the live board
  // too, so any wrong poll of them would show in its request count.
  const json devices = {{{"id", 1}, {"name", "Kiri"}, {"ip", board.address()}, {"enabled", true}},
                        {{"id", 2}, {"name", "Mati"}, {"ip", board.address()}, {"enabled", false}},
                        {{"id", 3}, {"ip", "127.0.0.1:" + std::to_string(testsupport::free_port())}},
                        {{"id", "x"}, {"ip", board.address()}}};
  Registry r(true, devices);

  auto [status, first] = r.get("/api/devices");
  ASSERT_EQ(status, 200);
  const json& list = first["devices"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["name"], "Kiri");
  EXPECT_EQ(list[0]["legacy"], false);
  EXPECT_EQ(list[0]["channel_count"], 2);
  EXPECT_EQ(list[0]["channels"].size(), 2u);
  EXPECT_EQ(list[0]["fw"], board.status()["fw"]);
  // A board that did not answer gains only `online`.
  for (int i : {1, 2, 3}) {
    // The whole entry is compared, not just `online`. A default name or an `enabled` flag added to
    // an unanswered board would fail here.
    json expected = devices[i];
    expected["online"] = false;
    EXPECT_EQ(list[i], expected) << i;
  }
  EXPECT_EQ(board.count("GET /status"), 2u);  // one from the listing, one from this test

  // Within 5 s every caller gets the same list, even when the file changed by hand meanwhile.
  testsupport::write_file(r.devices_file(), R"({"devices": [{"id": 9, "ip": "127.0.0.1:1"}]})");
  // The poll happened at 1000, so 1004.9 is still inside the 5 s window.
  r.clock.set(1004.9);
  EXPECT_EQ(r.get("/api/devices").second, first);
  // status=0: the stored entries, no board contacted, and the cache left as it was.
  auto [plain_status, plain] = r.get("/api/devices?status=0");
  EXPECT_EQ(plain_status, 200);
  EXPECT_EQ(plain, json::parse(R"({"devices": [{"id": 9, "ip": "127.0.0.1:1"}]})"));
  // Still the old list: the status=0 answer showed the new file but did not replace the cached
  // listing.
  EXPECT_EQ(r.get("/api/devices").second, first);
  EXPECT_EQ(board.count("GET /status"), 2u);

  r.clock.set(1005.0);  // 5 s after the poll: the boards are asked again
  auto fresh = r.get("/api/devices").second;
  // The single entry comes from the file written by hand, so an expired window rereads the
  // registry as well as polling the boards.
  EXPECT_EQ(fresh["devices"].size(), 1u);
  EXPECT_EQ(fresh["devices"][0]["online"], false);
}

namespace {

// A board that takes connections and never answers: a listening socket nobody accepts from (the
// system completes the connections into its backlog, and the requests sit there).
class SilentBoard {
 public:
  // The port in `addr` stays zero, so bind lets the system pick a free one and getsockname reads
  // it back. The calls are chained with || because each needs the one before it to have worked.
  // The backlog of 512 leaves ample room for the connections of several polls, which are never
  // taken out of the queue.
  SilentBoard() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no silent board");
    // The socket address holds the port in network byte order, so it must be converted before it
    // is printed into an address.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentBoard() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(RegistryRoutes, ACrowdOfListingsWithHangingBoardsPollsEachBoardOncePerWindow) {
  testsupport::SimBoard board;
  SilentBoard silent;
  json devices = json::array({{{"id", 1}, {"ip", board.address()}}});
  // Ids 2 to 31 make thirty silent entries, 31 with the live board. They share one socket, which
  // is enough because nothing is ever accepted from it.
  for (int id = 2; id <= 31; ++id) devices.push_back({{"id", id}, {"ip", silent.address()}});
  Registry r(true, devices);

  // The boards are asked side by side: thirty silent ones cost one status deadline, not thirty.
  auto [status, first] = r.get("/api/devices");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(first["devices"].size(), 31u);
  EXPECT_EQ(first["devices"][0]["online"], true);
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(first["devices"][i]["online"], false) << i;
  EXPECT_EQ(board.count("GET /status"), 1u);

  // The window is over and 140 listings come at once: one of them asks the boards again, the
  // others answer with the listing there is; each answers well within the client's 10 s (a
  // listing of its own would take 30 s behind the silent boards).
  r.clock.advance(boards::STATUS_CACHE_SECONDS);
  std::vector<std::thread> tabs;
  std::atomic<int> answered{0};
  for (int t = 0; t < 140; ++t)
    tabs.emplace_back([&] {
      auto [s, body] = r.get("/api/devices");
      // The threads only count good answers and the main thread asserts after the join. The live
      // board is online in both the old and the refreshed list, so either one passes.
      if (s == 200 && body["devices"].size() == 31u && body["devices"][0]["online"] == true) ++answered;
    });
  // Meanwhile other requests are answered as usual.
  EXPECT_EQ(r.get("/api/devices?status=0").first, 200);
  for (auto& t : tabs) t.join();
  EXPECT_EQ(answered.load(), 140);
  // One poll from the first listing and one for the whole crowd. The status=0 request adds none.
  EXPECT_EQ(board.count("GET /status"), 2u);
}

TEST(RegistryRoutes, SaveValidatesEveryItemAndLeavesTheFileAloneOnRefusal) {
  Registry r(true, json::array({{{"id", 1}, {"ip", "a"}}}));
  const std::string before = testsupport::read_file(r.devices_file());
  // Each pair is a body and its exact error. The first rows fail on shape or type, the last three
  // on value. Duplicates are looked for after ids become whole numbers: "3" equals 3, and 3.2 is
  // cut to 3 and so clashes with the 3 after it. The error quotes the later entry as it was sent.
  // 1e300 is a number but fits no integer.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"devices": {"id": 1}})", "devices harus list"},
      {R"({"devices": null})", "devices harus list"},
      {R"({"devices": [{"id": 1}]})", "tiap device butuh id (int) & ip"},
      {R"({"devices": [{"ip": "a"}]})", "tiap device butuh id (int) & ip"},
      {R"({"devices": [{"id": "tiga", "ip": "a"}]})", "tiap device butuh id (int) & ip"},
      {R"({"devices": [{"id": 1e300, "ip": "a"}]})", "tiap device butuh id (int) & ip"},
      {R"({"devices": [{"id": 1, "ip": null}]})", "tiap device butuh id (int) & ip"},
      {R"({"devices": [5]})", "tiap device butuh id (int) & ip"},
      {R"({"devices": [{"id": 1, "ip": "  "}]})", "id/ip tidak valid atau dobel: {\"id\":1,\"ip\":\"  \"}"},
      {R"({"devices": [{"id": 3, "ip": "a"}, {"id": "3", "ip": "b"}]})",
       "id/ip tidak valid atau dobel: {\"id\":\"3\",\"ip\":\"b\"}"},
      {R"({"devices": [{"id": 3.2, "ip": "a"}, {"id": 3, "ip": "b"}]})",
       "id/ip tidak valid atau dobel: {\"id\":3,\"ip\":\"b\"}"},
  };
  for (const auto& [body, error] : refusals) {
    SCOPED_TRACE(body);
    auto [status, reply] = r.post("/api/devices", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", error}}));
    // Compared as bytes after each refusal, including the rows whose first item was valid: a list
    // is saved whole or not at all.
    EXPECT_EQ(testsupport::read_file(r.devices_file()), before);
  }
}

TEST(RegistryRoutes, ASaveWhoseBodyIsNotAWholeObjectLeavesTheFileByteForByte) {
  Registry r(true, json::array({{{"id", 1}, {"ip", "a"}}, {{"id", 2}, {"ip", "b"}, {"name", "Kanan \u00e9"}}}));
  const std::string before = testsupport::read_file(r.devices_file());
  // A body that would be saved if sent complete and as JSON, so the rows built from it are refused
  // only for the cut or for the content type.
  const std::string whole = R"({"devices": [{"id": 1, "ip": "10.0.0.7"}]})";
  // Cutting four characters from `whole` removes the closing quote, brace, bracket and brace, so
  // the text ends inside the ip string. The byte c3 opens a two-byte UTF-8 character that 28
  // cannot finish. The forty brackets are well-formed JSON and are refused for their depth.
  const struct {
    const char* what;
    std::string body;
    const char* type;
  } bodies[] = {
      {"empty", "", "application/json"},
      {"blanks", " \r\n", "application/json"},
      {"cut off", whole.substr(0, whole.size() - 4), "application/json"},
      {"cut off after the key", R"({"devices")", "application/json"},
      {"not JSON", "devices=[]", "application/json"},
      {"stray bytes in a name", R"({"devices": [{"id": 1, "ip": "a", "name": ")" + std::string("\xc3\x28") + R"("}]})",
       "application/json"},
      {"a list", "[1]", "application/json"},
      {"nested too deep", R"({"devices": )" + std::string(40, '[') + std::string(40, ']') + "}", "application/json"},
      {"a form", "devices=1", "application/x-www-form-urlencoded"},
      {"JSON not sent as JSON", whole, "text/plain"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.what);
    auto [status, reply] = r.post("/api/devices", b.body, b.type);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply.value("error", "").empty());
    EXPECT_EQ(testsupport::read_file(r.devices_file()), before);
    // The client's own list must survive as well as the file. Both boards count as enabled
    // although neither entry has an `enabled` key.
    EXPECT_EQ(r.client()->enabled_ids(), (std::vector<std::int64_t>{1, 2}));
  }
}

TEST(RegistryRoutes, ABoardAddressLeadingBackToThisApplicationIsRefused) {
  Registry r(false, json::array({{{"id", 1}, {"ip", "a"}}}));
  const std::string before = testsupport::read_file(r.devices_file());
  const std::string port = std::to_string(r.port());
  // Different spellings that all reach this machine on the server's port: other loopback
  // addresses, the short form, IPv6, the wildcard address, an IPv4 address mapped into IPv6, and a
  // host with mixed case or a trailing dot. Scheme, user, path and leading blanks must not hide
  // the host, so a plain text comparison would not be enough.
  for (const std::string& ip : {"127.0.0.1:" + port, "localhost:" + port, "http://LocalHost.:" + port + "/",
                                "127.1:" + port, "127.0.0.2:" + port, "[::1]:" + port, "0.0.0.0:" + port,
                                "http://user@127.0.0.1:" + port + "/api", "  http://[::ffff:127.0.0.1]:" + port}) {
    SCOPED_TRACE(ip);
    // The first entry is acceptable and only the second points back, so one bad address must
    // refuse the whole list.
    auto [status, reply] =
        r.post("/api/devices", json{{"devices", {{{"id", 1}, {"ip", "10.0.0.9"}}, {{"id", 2}, {"ip", ip}}}}}.dump());
    EXPECT_EQ(status, 400);
    EXPECT_NE(reply.value("error", "").find("menunjuk ke aplikasi ini sendiri"), std::string::npos) << reply;
    EXPECT_EQ(testsupport::read_file(r.devices_file()), before);
  }
  // The same machine on another port, or another machine on our port, is a board like any other.
  for (const std::string& ip :
       {std::string("127.0.0.1:1"), std::string("localhost"), "192.168.1.50:" + port, "popper.local:" + port}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(r.post("/api/devices", json{{"devices", {{{"id", 1}, {"ip", ip}}}}}.dump()).first, 200);
  }
}

TEST(RegistryRoutes, SaveStoresTheNormalisedListAndTheClientUsesItAtOnce) {
  testsupport::SimBoard board;
  Registry r(true, json::array());
  // Each entry exercises other conversions. Id 2 has its address trimmed and gets the name "Popper
  // 2". Id "4" becomes 4, the address 10 becomes "10", and the text "false" counts as enabled
  // because it is a non-empty string. Id 5.7 is cut to 5, its empty name is kept, 0 means
  // disabled, and `extra` is dropped.
  auto [status, reply] =
      r.post("/api/devices", json{{"devices",
                                   {{{"id", 2}, {"ip", "  " + board.address() + "  "}},
                                    {{"id", "4"}, {"name", "Pintu \u00e9"}, {"ip", 10}, {"enabled", "false"}},
                                    {{"id", 5.7}, {"name", ""}, {"ip", "x"}, {"enabled", 0}, {"extra", 1}}}}}
                                 .dump());
  ASSERT_EQ(status, 200);
  // The expected file is spelled out as text because a parsed comparison would miss the key order,
  // the two-space indent, the escaped non-ASCII letter and the final newline.
  const std::string stored =
      "{\n"
      "  \"devices\": [\n"
      "    {\n      \"id\": 2,\n      \"name\": \"Popper 2\",\n      \"ip\": \"" +
      board.address() +
      "\",\n      \"enabled\": true\n    },\n"
      "    {\n      \"id\": 4,\n      \"name\": \"Pintu \\u00e9\",\n      \"ip\": \"10\",\n"
      "      \"enabled\": true\n    },\n"
      "    {\n      \"id\": 5,\n      \"name\": \"\",\n      \"ip\": \"x\",\n      \"enabled\": false\n    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(testsupport::read_file(r.devices_file()), stored);
  EXPECT_EQ(reply, (json{{"ok", true}, {"devices", json::parse(stored)["devices"]}}));
  // Board 5 is missing because it was stored as disabled. No restart or wait lies between the save
  // and this check.
  EXPECT_EQ(r.client()->enabled_ids(), (std::vector<std::int64_t>{2, 4}));

  // An object without `devices` stores an empty registry (a body that is no object is refused).
  for (const auto& [body, type] :
       {std::pair<std::string, const char*>{"{}", "application/json"}, {R"({"devices": []})", "application/json"}}) {
    auto [empty_status, empty] = r.post("/api/devices", body, type);
    EXPECT_EQ(empty_status, 200);
    EXPECT_EQ(empty, (json{{"ok", true}, {"devices", json::array()}}));
    EXPECT_EQ(testsupport::read_file(r.devices_file()), "{\n  \"devices\": []\n}\n");
  }
}

TEST(RegistryRoutes, ASaveEmptiesTheListingCache) {
  testsupport::SimBoard board;
  Registry r(true, json::array({{{"id", 1}, {"ip", board.address()}}}));
  EXPECT_EQ(r.get("/api/devices").second["devices"][0]["online"], true);
  // The clock never moves in this test, so this second listing comes from the cache, and only the
  // save can explain the second poll counted at the end.
  EXPECT_EQ(r.get("/api/devices").second["devices"][0]["online"], true);
  EXPECT_EQ(board.count("GET /status"), 1u);
  ASSERT_EQ(r.post("/api/devices", json{{"devices", {{{"id", 1}, {"ip", board.address()}}}}}.dump()).first, 200);
  EXPECT_EQ(r.get("/api/devices").second["devices"][0]["online"], true);
  EXPECT_EQ(board.count("GET /status"), 2u);
}

TEST(RegistryRoutes, ManualCommandsReachTheBoardAndTheZones) {
  testsupport::SimBoard one({"--channels", "3"}), two;
  // Zones 0 and 1 belong to channels 1 and 3 of the first board, zone 2 to channel 1 of the
  // second. Channel 2 of the first board has no zone.
  const json zones = {{"version", 2}, {"zones", {zone(50, 1, 1), zone(100, 1, 3), zone(150, 2, 1)}}};
  Registry r(true, json::array({{{"id", 1}, {"ip", one.address()}}, {{"id", 2}, {"ip", two.address()}}}), zones);
  // Lists the zones in the order they were configured, so position 1 is the zone on channel 3.
  auto down = [&] {
    std::vector<bool> out;
    for (const auto& z : r.detector().zone_states()) out.push_back(z["down"].get<bool>());
    return out;
  };
  // The result of each shot is ignored because a zone may already be down from an earlier step.
  // Waiting until the client is idle makes sure the knock-down commands have reached the boards
  // before a test reads their request lists.
  auto knock_all = [&] {
    for (int x : {50, 100, 150}) r.detector()._fire_zone_at(x, 50, 10.0);  // those still up fall
    ASSERT_EQ(down(), (std::vector<bool>{true, true, true}));
    ASSERT_TRUE(r.client()->wait_idle(20));
  };
  const json ok = {{"ok", true}};

  // Manual knock-down: channel 1 by default, the client's repeat guard applies, always ok.
  EXPECT_EQ(r.post("/api/popper/hit", R"({"device_id": 1})").second, ok);
  EXPECT_EQ(r.post("/api/popper/hit", R"({"device_id": "1", "ch": 1})").second, ok);
  EXPECT_EQ(r.post("/api/popper/hit", R"({"device_id": 1, "ch": "2"})").second, ok);
  ASSERT_TRUE(r.client()->wait_idle(20));
  EXPECT_EQ(one.requests(), (Strings{"POST /hit?ch=1", "POST /hit?ch=2"}));
  EXPECT_EQ(down(), (std::vector<bool>{false, false, false}));  // no zone moves, no score

  // Moves past the repeat guard, otherwise the knock-down on channel 1 would be dropped as a
  // repeat of the manual one.
  r.clock.advance(10);
  knock_all();
  EXPECT_EQ(r.post("/api/popper/reset", R"({"device_id": 1, "ch": 3})").second, ok);
  EXPECT_EQ(down(), (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(r.client()->wait_idle(20));  // else the whole-board raise below would replace it
  // A null `ch` means the whole board here. That raises zone 0, while zone 2 stays down because it
  // belongs to the other board.
  EXPECT_EQ(r.post("/api/popper/reset", R"({"device_id": "1", "ch": null})").second, ok);
  EXPECT_EQ(down(), (std::vector<bool>{false, false, true}));
  ASSERT_TRUE(r.client()->wait_idle(20));
  // Kept in a variable because both iterators below must come from the same vector. The last four
  // requests are the two knock-downs from `knock_all`, then the raise of channel 3, then the raise
  // of the whole board.
  const Strings sent = one.requests();
  EXPECT_EQ(Strings(sent.end() - 4, sent.end()),
            (Strings{"POST /hit?ch=1", "POST /hit?ch=3", "POST /reset?ch=3", "POST /reset"}));

  // Without a device: the trial is cleared and every enabled board raised.
  r.clock.advance(10);
  knock_all();
  // An empty body is valid for this route and means no device was named, unlike a save, which
  // refuses it.
  EXPECT_EQ(r.post("/api/popper/reset", "").second, ok);
  EXPECT_EQ(down(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(r.detector().trial_shots().empty());
  ASSERT_TRUE(r.client()->wait_idle(20));
  EXPECT_EQ(one.requests().back(), "POST /reset");
  EXPECT_EQ(two.requests().back(), "POST /reset");

  // Probe: the board's own reply, unchanged.
  auto [test_status, probe] = r.post("/api/popper/test", R"({"device_id": 1, "ch": 2})");
  EXPECT_EQ(test_status, 200);
  EXPECT_EQ(probe, json::parse(R"({"ok": true, "ch": 2, "verified": true})"));
  // Device 7 is not in the registry and gets the same 502 as a board that cannot be reached.
  EXPECT_EQ(r.post("/api/popper/test", R"({"device_id": 7, "ch": 1})"),
            (std::pair<int, json>{502, {{"ok", false}, {"error", "device tak terjangkau"}}}));
}

TEST(RegistryRoutes, RefusalsAndNumbersThatAreNotWhole) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // An empty `error` means only the status and `ok` are checked, not the wording. Note the null
  // channel: a missing `ch` on a hit falls back to channel 1, but an explicit null is refused,
  // while for a reset null is allowed.
  const Case cases[] = {
      {"/api/popper/hit", "{}", 400, "butuh device_id"},
      {"/api/popper/hit", R"({"device_id": null, "ch": 1})", 400, "butuh device_id"},
      {"/api/popper/test", R"({"device_id": 1})", 400, "butuh device_id & ch"},
      {"/api/popper/test", R"({"ch": 1, "device_id": null})", 400, "butuh device_id & ch"},
      {"/api/popper/hit", R"({"device_id": "satu"})", 400, "device_id bukan bilangan bulat"},
      {"/api/popper/hit", R"({"device_id": 1, "ch": null})", 400, ""},
      {"/api/popper/hit", R"({"device_id": 1, "ch": [1]})", 400, ""},
      {"/api/popper/test", R"({"device_id": 1, "ch": "dua"})", 400, "device_id/ch bukan bilangan bulat"},
      {"/api/popper/reset", R"({"device_id": {}})", 400, ""},
      {"/api/popper/reset", R"({"device_id": 1, "ch": "x"})", 400, ""},
      {"/api/popper/reset", "[1, 2]", 400, "body harus objek JSON"},
  };
  Registry r(true, json::array({{{"id", 1}, {"ip", "127.0.0.1:1"}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto [status, reply] = r.post(c.path, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
}

TEST(RegistryRoutes, WithoutAClientEveryRouteStillAnswers) {
  testsupport::SimBoard board;
  const json zones = {{"version", 2}, {"zones", {zone(50, 1, 1)}}};
  Registry r(false, json::array({{{"id", 1}, {"ip", board.address()}}}), zones);
  // Without a client the listing is just the stored entries. There is no `online` key at all, not
  // even a false one.
  EXPECT_EQ(r.get("/api/devices").second, (json{{"devices", {{{"id", 1}, {"ip", board.address()}}}}}));
  EXPECT_EQ(r.post("/api/popper/test", R"({"device_id": 1, "ch": 1})"),
            (std::pair<int, json>{502, {{"ok", false}, {"error", "device tak terjangkau"}}}));
  // Numbers are only read for the client, so these pass.
  EXPECT_EQ(r.post("/api/popper/hit", R"({"device_id": "satu", "ch": null})").first, 200);
  // The answer is 502 and not 400: the missing client is noticed before the numbers are looked at.
  EXPECT_EQ(r.post("/api/popper/test", R"({"device_id": "satu", "ch": "x"})").first, 502);
  ASSERT_TRUE(r.detector()._fire_zone_at(50, 50, 1.0));
  // Raising a zone is the detector's work, so it happens even with no client to pass the command
  // to a board.
  EXPECT_EQ(r.post("/api/popper/reset", R"({"device_id": 1})").second, (json{{"ok", true}}));
  EXPECT_EQ(r.detector().zone_states()[0]["down"], false);
  EXPECT_EQ(r.post("/api/devices", json{{"devices", {{{"id", 2}, {"ip", "b"}}}}}.dump()).first, 200);
  // Holds for the whole test, the listing included: with no client, no route contacts a board.
  EXPECT_TRUE(board.requests().empty());
}

TEST(RegistryRoutes, RoutesCalledAtOnceStayConsistent) {
  testsupport::SimBoard board({"--delay", "50"});
  const json zones = {{"version", 2}, {"zones", {zone(50, 1, 1), zone(100, 1, 2)}}};
  const json devices = json::array({{{"id", 1}, {"ip", board.address()}}});
  Registry r(true, devices, zones);
  // Every thread saves this same list, so the final file does not depend on which save comes last.
  const std::string save = json{{"devices", devices}}.dump();

  // Two tabs at once, each listing, saving, knocking down, raising and probing.
  std::vector<std::thread> tabs;
  std::atomic<int> bad{0};
  // Four threads run five rounds each. The channel is 1 + (t + i) % 2, so in the same round
  // neighbouring threads hit different channels: thread 0 starts with 1, thread 1 with 2. Odd
  // threads raise board 1 alone, even ones send an empty body that raises everything. Shots go
  // straight to the detector, so it is used from these threads and the server's at once.
  for (int t = 0; t < 4; ++t) {
    tabs.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto list = r.get("/api/devices");
        if (list.first != 200 || list.second["devices"].size() != 1) ++bad;
        if (r.post("/api/devices", save).first != 200) ++bad;
        if (r.post("/api/popper/hit", json{{"device_id", 1}, {"ch", 1 + (t + i) % 2}}.dump()).first != 200) ++bad;
        if (r.post("/api/popper/reset", t % 2 ? R"({"device_id": 1})" : "").first != 200) ++bad;
        if (r.post("/api/popper/test", R"({"device_id": 1, "ch": 1})").first != 200) ++bad;
        r.detector()._fire_zone_at(50 + 50 * (i % 2), 50, i);
      }
    });
  }
  for (auto& t : tabs) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Queued commands may outlast the last reply, so the log is checked only once the client has
  // nothing left to send.
  ASSERT_TRUE(r.client()->wait_idle(30));
  // The threads sent only `id` and `ip`; the name and the flag are the defaults a save fills in. A
  // torn or mixed write would fail to parse or to match.
  const json stored = {{"id", 1}, {"name", "Popper 1"}, {"ip", board.address()}, {"enabled", true}};
  EXPECT_EQ(json::parse(testsupport::read_file(r.devices_file())), (json{{"devices", {stored}}}));
  // The client's log sink must be empty, so the overlapping calls did not make it report anything.
  EXPECT_TRUE(r.lines.all().empty());
}

TEST(RegistryRoutes, SettingsPageOpensOnTheDeviceTab) {
  // Neither a registry file nor a client exists here, and the page must still open.
  Registry r(false, nullptr);
  // Uses the plain HTTP client because the reply is a page, while `get` hands back JSON. The
  // result must be tested before it is dereferenced, since it is empty when the request fails.
  auto res = r.http().Get("/setting?update=wajib");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* part :
       {"data-halaman=\"setting\"", "id=\"tab-perangkat\"", "id=\"tab-pembaruan\"", "/static/js/setting_perangkat.js"})
    EXPECT_NE(res->body.find(part), std::string::npos) << part;
}
