// Popper firmware over the air: the whole application on loopback with a local HTTPS release
// server and a signing key made in the test, against the board simulator (which fetches the
// image from the one-shot file server and reports its progress) or a board written here where
// the simulator cannot answer the way a test needs. The file server's "LAN address" is
// 127.0.0.1 throughout.
#include "boards/ota.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <iostream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boards/sim_board.h"
#include "support/child.h"
#include "support/raw_http.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "support/wait.h"
#include "updates/verify.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReleaseServer;
using testsupport::SigningKey;
using namespace std::chrono_literals;

namespace {

// An image that is not text: every byte value, many times over.
std::string make_image(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

const std::string kImage = make_image(150 * 1024);

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

json firmware_release(const SigningKey& key, const std::string& version, const std::string& image = kImage) {
  return {{"version", version}, {"files", {{"ota", key.entry("/files/fw.bin", image)}}}};
}


// The orders the simulator received, as sent.
std::vector<std::string> orders(const testsupport::SimBoard& board) {
  std::vector<std::string> out;
  const std::string mark = " perintah-ota ";
  std::istringstream lines(board.output());
  for (std::string line; std::getline(lines, line);)
    if (auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
  return out;
}

struct Address {
  int port = 0;
  std::string target;
};

// "http://127.0.0.1:PORT/TARGET" -> its port and target; the file server must name loopback.
Address split(const std::string& url) {
  static const std::regex form(R"(^http://127\.0\.0\.1:(\d+)(/.*)$)");
  std::smatch m;
  if (!std::regex_match(url, m, form)) return {};
  return {std::stoi(m[1]), m[2]};
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection, read until the server closes it.
Answer ask(int port, const std::string& method, const std::string& target) {
  const std::string raw = testsupport::raw_exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10000);
  Answer a;
  a.status = testsupport::status_of(raw);
  const std::size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

bool refuses_connections(int port) {
  testsupport::RawConnection c(port);
  return !c.connected();
}

// The application with its release settings pointed at a release server of the test.
class OtaApp {
 public:
  explicit OtaApp(const json& firmware = nullptr) {
    server_.set_app(nullptr);
    server_.set_firmware(firmware);
    auto res = app_.client().Post("/api/update/check", "", "application/json");
    if (!res || res->status != 200) throw std::runtime_error("the release check did not answer");
  }

  SigningKey& key() { return key_; }
  ReleaseServer& release_server() { return server_; }
  testsupport::TestApp& app() { return app_; }
  boards::Ota& ota() { return app_.app().ota(); }

  void boards(const json& devices) {
    testsupport::write_file(app_.data_dir() / "devices.json", json{{"devices", devices}}.dump(2));
  }

  std::pair<int, json> start(const std::string& body, const char* type = "application/json") {
    auto c = app_.client();
    c.set_read_timeout(30, 0);
    auto res = c.Post("/api/popper/ota", body, type);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  std::pair<int, json> progress(const std::string& query) {
    auto c = app_.client();
    c.set_read_timeout(30, 0);
    auto res = c.Get("/api/popper/ota/status" + query);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_.data_dir() / "updates", ec))
      names.push_back(e.path().filename().string());
    return names;
  }

 private:
  SigningKey key_;
  ReleaseServer server_;
  testsupport::TempDir dir_;
  testsupport::TestApp app_{{}, true, testsupport::release_config(dir_.path(), server_, key_).release};
};

// A board written here: answers POST /ota with a fixed body and keeps what it was sent.
class ScriptedBoard {
 public:
  explicit ScriptedBoard(std::string reply, int status = 200) : reply_(std::move(reply)), status_(status) {
    server_.Post("/ota", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(m_);
        bodies_.push_back(req.body);
        types_.push_back(req.get_header_value("Content-Type"));
      }
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // The constructor cannot return failure: a server that never starts shows as the tests failing.
    testsupport::wait_until([this] { return server_.is_running(); }, 10s);
  }
  ~ScriptedBoard() {
    server_.stop();
    serving_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> types() const {
    std::lock_guard lk(m_);
    return types_;
  }

 private:
  const std::string reply_;
  const int status_;
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  mutable std::mutex m_;
  std::vector<std::string> bodies_, types_;
};

}  // namespace

TEST(Ota, TheBoardGetsACompactAsciiOrderFetchesTheVerifiedImageAndReportsProgress) {
  testsupport::SimBoard board({"--reboot-ms", "200"});
  OtaApp a;
  // A version beyond ASCII, and a digest published in upper case: both go to the board exactly
  // as published, the one escaped.
  json release = firmware_release(a.key(), "2.4.0-\xC3\xBC");
  const std::string published_sha = upper(release["files"]["ota"]["sha256"]);
  release["files"]["ota"]["sha256"] = published_sha;
  a.release_server().set_firmware(release);
  a.release_server().set("/files/fw.bin", 200, kImage);
  ASSERT_EQ(a.app().client().Post("/api/update/check", "", "application/json")->status, 200);
  // Stored with a scheme and a trailing slash: the order still goes to /ota.
  a.boards({{{"id", 3}, {"ip", "http://" + board.address() + "/"}}});

  auto [status, reply] = a.start(R"({"device_id": "3"})");
  ASSERT_EQ(status, 200) << reply.dump();
  const std::string url = reply["url"];
  const Address at = split(url);
  ASSERT_NE(at.port, 0) << url;
  EXPECT_EQ(at.target, "/esp32_popper_2.4.0-%C3%BC_ota.bin");
  EXPECT_EQ(reply, (json{{"ok", true}, {"applying", true}, {"version", "2.4.0-\xC3\xBC"}, {"url", url}}));

  const std::string sig = release["files"]["ota"]["sig"];
  const std::string expected = R"({"url":")" + url + R"(","size":)" + std::to_string(kImage.size()) + R"(,"sha256":")" +
                               published_sha + R"(","sig":")" + sig + R"(","version":"2.4.0-\u00fc"})";
  EXPECT_EQ(orders(board), std::vector<std::string>{expected});
  EXPECT_EQ(board.count("POST /ota"), 1u);

  // The proxy passes the board's own status on until the board has installed the image.
  json last;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto [s, body] = a.progress("?device_id=3");
    last = body;
    return s == 200 && body.value("state", "") == "done";
  }, 20s)) << last.dump();
  EXPECT_EQ(last["fw"], "2.4.0-\xC3\xBC");
  EXPECT_EQ(last["received"], kImage.size());
  EXPECT_EQ(a.stored(), std::vector<std::string>{"esp32_popper_2.4.0-\xC3\xBC_ota.bin"});
  EXPECT_EQ(a.ota().serving(), 1u);  // offered for the rest of its lifetime all the same
}

TEST(Ota, RefusalsComeInOrderAndNothingIsDownloadedOrServedBeforeItsTurn) {
  testsupport::SimBoard board;
  OtaApp a;
  a.release_server().set("/files/fw.bin", 200, kImage);
  a.boards({{{"id", 1}, {"ip", board.address()}, {"enabled", false}}});

  // A live session comes first, before the body is even looked at.
  session::StartForm form;
  form.target = "foo";
  a.app().live().start(form);
  ASSERT_NE(a.app().live().current(), nullptr);
  EXPECT_EQ(a.start(R"({"device_id": 1})"), std::make_pair(409, json{{"ok", false}, {"error", "sesi_berjalan"}}));
  EXPECT_EQ(a.start("{}").first, 409);
  a.app().live().finish_by_hand();

  struct Case {
    const char* body;
    const char* type;
    int status;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"", "application/json", 400, "bad_request"},
                                         {R"({"device_id": null})", "application/json", 400, "bad_request"},
                                         // Not declared as JSON: counts as an empty body.
                                         {R"({"device_id": 1})", "text/plain", 400, "bad_request"},
                                         {R"({"device_id": 9})", "application/json", 404, "unknown_device"},
                                         {R"({"device_id": "satu"})", "application/json", 500, nullptr},
                                         // No firmware release is known yet.
                                         {R"({"device_id": 1})", "application/json", 502, "download_no_update"}}) {
    auto [status, reply] = a.start(c.body, c.type);
    EXPECT_EQ(status, c.status) << c.body;
    if (c.error) {
      EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}})) << c.body;
    }
  }
  // An entry whose id is not a whole number, met before the board asked for, fails the request.
  a.boards({{{"id", "x"}, {"ip", board.address()}}, {{"id", 1}, {"ip", board.address()}}});
  EXPECT_EQ(a.start(R"({"device_id": 1})").first, 500);
  a.boards({{{"id", 1}, {"ip", board.address()}}, {{"id", "x"}, {"ip", board.address()}}});
  EXPECT_EQ(a.start(R"({"device_id": 1})").second["error"], "download_no_update");
  EXPECT_EQ(a.release_server().hits("/files/fw.bin"), 0);

  // An image whose signature does not verify is neither stored nor served nor ordered.
  json forged = firmware_release(a.key(), "2.5.0");
  forged["files"]["ota"]["sig"] = a.key().sign_bytes(kImage);
  a.release_server().set_firmware(forged);
  ASSERT_EQ(a.app().client().Post("/api/update/check", "", "application/json")->status, 200);
  EXPECT_EQ(a.start(R"({"device_id": 1})"),
            std::make_pair(502, json{{"ok", false}, {"error", "download_verify_failed"}}));
  EXPECT_EQ(a.release_server().hits("/files/fw.bin"), 1);
  EXPECT_TRUE(a.stored().empty());
  EXPECT_EQ(a.ota().serving(), 0u);
  EXPECT_EQ(board.count("POST /ota"), 0u);
}

TEST(Ota, ABoardThatDoesNotTakeTheOrderIs502WhileTheImageStaysServed) {
  OtaApp a;
  a.release_server().set_firmware(firmware_release(a.key(), "2.3.0"));
  a.release_server().set("/files/fw.bin", 200, kImage);
  ASSERT_EQ(a.app().client().Post("/api/update/check", "", "application/json")->status, 200);

  // Boards that answer something other than JSON, or an error status: the order is logged by
  // the simulator on arrival, so the image address can be read back from it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--answer", "not-json"}, std::vector<std::string>{"--fail-rate", "1"}}) {
    testsupport::SimBoard board(args);
    a.boards({{{"id", 1}, {"ip", board.address()}}});
    EXPECT_EQ(a.start(R"({"device_id": 1})"), std::make_pair(502, json{{"ok", false}, {"error", "board_unreachable"}}))
        << args[0];
    ASSERT_EQ(orders(board).size(), 1u) << args[0];
    const Address at = split(json::parse(orders(board)[0])["url"]);
    const Answer got = ask(at.port, "GET", at.target);
    EXPECT_EQ(got.status, 200) << args[0];
    EXPECT_TRUE(got.body == kImage) << args[0];
  }
  // Nobody listening at the board's address.
  a.boards({{{"id", 1}, {"ip", "127.0.0.1:" + std::to_string(testsupport::free_port())}}});
  EXPECT_EQ(a.start(R"({"device_id": 1})").second["error"], "board_unreachable");
  EXPECT_EQ(a.ota().serving(), 1u);  // each request replaced the board's earlier file server

  // Replies the route reads itself: `ok` by truthiness, `updating` passed on as it came.
  struct Case {
    std::string reply;
    int status;
    json expected;  // `ok` and `applying`, or the error
  };
  for (const Case& c : std::vector<Case>{
           {"", 200, {{"ok", false}, {"applying", false}}},
           {R"({"ok": true, "updating": true})", 200, {{"ok", true}, {"applying", true}}},
           {R"({"ok": 1, "updating": "ya"})", 200, {{"ok", true}, {"applying", "ya"}}},
           {R"({"ok": false, "error": "low_battery"})", 200, {{"ok", false}, {"applying", false}}},
           {R"([true])", 502, {{"ok", false}, {"error", "board_unreachable"}}},
           {R"({"ok": true)", 502, {{"ok", false}, {"error", "board_unreachable"}}},
       }) {
    ScriptedBoard board(c.reply);
    a.boards({{{"id", 1}, {"ip", board.address()}}});
    auto [status, reply] = a.start(R"({"device_id": 1})");
    EXPECT_EQ(status, c.status) << c.reply;
    if (c.status == 200) {
      EXPECT_EQ(reply["ok"], c.expected["ok"]) << c.reply;
      EXPECT_EQ(reply["applying"], c.expected["applying"]) << c.reply;
      EXPECT_EQ(reply["version"], "2.3.0");
    } else {
      EXPECT_EQ(reply, c.expected) << c.reply;
    }
    EXPECT_EQ(board.types(), std::vector<std::string>{"application/json"});
  }
}

TEST(Ota, ProgressIsTheBoardsOwnStatusOrRebooting) {
  testsupport::SimBoard board;
  ScriptedBoard silent("");  // has no /ota/status: answers 404
  OtaApp a;
  const int closed = testsupport::free_port();
  a.boards({{{"id", 0}, {"ip", board.address()}},
            {{"id", 2}, {"ip", "127.0.0.1:" + std::to_string(closed)}},
            {{"id", 3}, {"ip", silent.address()}}});

  // Without a device_id the board with id 0 is asked; its reply comes back unchanged.
  httplib::Client direct("127.0.0.1", board.port());
  const json own = json::parse(direct.Get("/ota/status")->body);
  EXPECT_EQ(a.progress(""), std::make_pair(200, own));
  EXPECT_EQ(a.progress("?device_id=0"), std::make_pair(200, own));

  const json rebooting = {{"ok", false}, {"error", "unreachable"}, {"state", "rebooting"}};
  EXPECT_EQ(a.progress("?device_id=2"), std::make_pair(200, rebooting));
  EXPECT_EQ(a.progress("?device_id=3"), std::make_pair(200, rebooting));
  EXPECT_EQ(a.progress("?device_id=7"), std::make_pair(404, json{{"ok", false}, {"error", "unknown_device"}}));
  EXPECT_EQ(a.progress("?device_id=dua").first, 500);
}

TEST(Ota, ADoubleClickOffersTheImageOnceAndTheBoardInstallsIt) {
  testsupport::SimBoard board({"--reboot-ms", "100"});
  OtaApp a;
  a.release_server().set_firmware(firmware_release(a.key(), "2.6.0"));
  a.release_server().set("/files/fw.bin", 200, kImage);
  ASSERT_EQ(a.app().client().Post("/api/update/check", "", "application/json")->status, 200);
  a.boards({{{"id", 1}, {"ip", board.address()}}});

  // A double click: one request prepares the update; the other is refused while it does (409),
  // or, when it comes after the first was done, replaces the file server and is refused by the
  // board that is busy installing (502). Either way one file server is left.
  std::promise<void> go;
  std::shared_future<void> both(go.get_future());
  auto click = [&] {
    both.wait();
    return a.start(R"({"device_id": 1})");
  };
  auto first = std::async(std::launch::async, click);
  auto second = std::async(std::launch::async, click);
  go.set_value();
  std::vector<std::pair<int, json>> replies{first.get(), second.get()};

  int taken = 0;
  for (const auto& [status, reply] : replies) {
    if (status == 200) {
      EXPECT_EQ(reply["applying"], true) << reply.dump();
      EXPECT_EQ(reply["version"], "2.6.0");
      ++taken;
    } else if (status == 409) {
      EXPECT_EQ(reply["error"], boards::ERR_OTA_BUSY);
    } else {
      EXPECT_EQ(status, 502);
      EXPECT_EQ(reply["error"], "board_unreachable");
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(a.ota().serving(), 1u);
  EXPECT_TRUE(testsupport::read_file(a.app().data_dir() / "updates" / "esp32_popper_2.6.0_ota.bin") == kImage);
  EXPECT_TRUE(testsupport::wait_until([&] { return board.status()["fw"] == "2.6.0"; }, 20s));
}

namespace {

// An Ota over devices.json in a folder of the test, whose image downloads wait until released.
class HeldOta {
 public:
  explicit HeldOta(std::string lan = "127.0.0.1") {
    testsupport::write_file(dir_ / "image.bin", kImage);
    ota_ = std::make_unique<boards::Ota>(
        boards::OtaConfig{dir_ / "devices.json",
                          {},
                          [this] {
                            downloads_++;
                            gate_.wait();
                            return boards::FirmwareDownload{
                                boards::FirmwareImage{dir_ / "image.bin", kImage.size(), "ab", "cd", "9.9.9"}, ""};
                          },
                          [lan] { return lan; }});
  }
  ~HeldOta() { release(); }

  void boards(const json& devices) {
    testsupport::write_file(dir_ / "devices.json", json{{"devices", devices}}.dump());
  }
  boards::OtaReply start(int id) {
    web::JsonBody body;
    body.kind = web::JsonBody::Kind::Object;
    body.value = {{"device_id", id}};
    return ota_->start_update(body);
  }
  std::future<boards::OtaReply> start_async(int id) {
    return std::async(std::launch::async, [this, id] { return start(id); });
  }
  // Until `n` downloads are waiting at the gate.
  bool waiting(int n) {
    return testsupport::wait_until([&] { return downloads_.load() >= n; }, 10s);
  }
  void release() {
    std::call_once(released_, [this] { open_.set_value(); });
  }
  int downloads() const { return downloads_.load(); }
  boards::Ota& ota() { return *ota_; }

 private:
  testsupport::TempDir dir_;
  std::promise<void> open_;
  std::shared_future<void> gate_{open_.get_future()};
  std::once_flag released_;
  std::atomic<int> downloads_{0};
  std::unique_ptr<boards::Ota> ota_;
};

// GET `target` on `port` from the loopback address `from` (127.0.0.0/8 is all this host); what
// came back before the server closed.
std::string fetch_from(const std::string& from, int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

TEST(Ota, OneUpdatePerBoardAtATimeAndFewFileServersInAll) {
  constexpr int kCap = static_cast<int>(boards::OTA_MAX_SERVERS);
  HeldOta h;
  json devices = json::array();
  for (int id = 1; id <= kCap + 1; ++id) devices.push_back({{"id", id}, {"ip", "127.0.0.1:9"}});
  h.boards(devices);

  // Board 1's request is downloading: a second one for board 1 is refused without a download.
  auto first = h.start_async(1);
  ASSERT_TRUE(h.waiting(1));
  const boards::OtaReply again = h.start(1);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, (nlohmann::ordered_json{{"ok", false}, {"error", boards::ERR_OTA_BUSY}}));

  // The other boards fill the cap; one more board is refused with a reason of its own.
  std::vector<std::future<boards::OtaReply>> others;
  for (int id = 2; id <= kCap; ++id) others.push_back(h.start_async(id));
  ASSERT_TRUE(h.waiting(kCap));
  const boards::OtaReply beyond = h.start(kCap + 1);
  EXPECT_EQ(beyond.status, 503);
  EXPECT_EQ(beyond.body, (nlohmann::ordered_json{{"ok", false}, {"error", boards::ERR_OTA_TOO_MANY}}));
  EXPECT_EQ(h.downloads(), kCap);

  // Released, each offers its image (nobody takes the order at port 9): still at most the cap,
  // and a board's new request replaces its own server instead of adding one.
  h.release();
  EXPECT_EQ(first.get().body["error"], "board_unreachable");
  for (auto& f : others) EXPECT_EQ(f.get().body["error"], "board_unreachable");
  EXPECT_EQ(h.ota().serving(), boards::OTA_MAX_SERVERS);
  EXPECT_EQ(h.start(1).body["error"], "board_unreachable");
  EXPECT_EQ(h.ota().serving(), boards::OTA_MAX_SERVERS);
  EXPECT_EQ(h.start(kCap + 1).status, 503);
}

TEST(Ota, WithoutALanAddressNothingIsOfferedAndTheAnswerSaysWhy) {
  struct Case {
    std::string lan;
    std::string board;
  };
  for (const Case& c : std::vector<Case>{{"", "127.0.0.1:9"},
                                         {"", "192.168.1.50"},
                                         // Loopback is no address for a board elsewhere on the network.
                                         {"127.0.0.1", "192.168.1.50"},
                                         {"127.0.0.1", "http://10.0.0.7:8080/"}}) {
    HeldOta h(c.lan);
    h.release();
    h.boards({{{"id", 1}, {"ip", c.board}}});
    const boards::OtaReply r = h.start(1);
    EXPECT_EQ(r.status, 503) << c.lan << " " << c.board;
    EXPECT_EQ(r.body, (nlohmann::ordered_json{{"ok", false}, {"error", boards::ERR_OTA_NO_LAN}}))
        << c.lan << " " << c.board;
    EXPECT_EQ(h.downloads(), 0);
    EXPECT_EQ(h.ota().serving(), 0u);
  }
}

TEST(OtaFileServer, ServesOnlyTheBoardsOwnAddress) {
  testsupport::TempDir dir;
  const fs::path image = dir / "esp32_popper_2.3.0_ota.bin";
  testsupport::write_file(image, kImage);
  boards::Ota ota({dir / "devices.json", {}, {}, [] { return std::string("127.0.0.1"); }});
  struct Case {
    std::string board;  // the board's stored address
    std::string from;   // where the request comes from
    bool served;
  };
  // A board stored by name is looked up as its own requests would be. A bare system without
  // /etc/hosts (a minimal chroot) cannot look up "localhost": there the named cases say nothing.
  addrinfo* found = nullptr;
  const bool names_resolve = ::getaddrinfo("localhost", nullptr, nullptr, &found) == 0;
  if (found) ::freeaddrinfo(found);
  for (const Case& c : std::vector<Case>{{"127.0.0.1", "127.0.0.1", true},
                                         {"127.0.0.1", "127.0.0.2", false},
                                         {"127.0.0.2", "127.0.0.1", false},
                                         {"127.0.0.2", "127.0.0.2", true},
                                         {"localhost", "127.0.0.1", true},
                                         {"localhost", "127.0.0.3", false}}) {
    if (c.board == "localhost" && !names_resolve) {
      std::cout << "this machine does not resolve localhost: case " << c.board << " <- " << c.from << " left out\n";
      continue;
    }
    auto url = ota.serve_bin_once(image, c.board);
    ASSERT_TRUE(url) << c.board;
    const Address at = split(*url);
    const std::string got = fetch_from(c.from, at.port, at.target);
    if (c.served) {
      EXPECT_EQ(testsupport::status_of(got), 200) << c.board << " <- " << c.from;
      EXPECT_TRUE(got.size() > kImage.size() && got.compare(got.size() - kImage.size(), kImage.size(), kImage) == 0);
    } else {
      EXPECT_TRUE(got.empty()) << c.board << " <- " << c.from << ": " << got.substr(0, 40);
    }
  }
}

TEST(OtaFileServer, AnswersOnlyTheImagesOwnPathWithGetAndHead) {
  testsupport::TempDir dir;
  const fs::path image = dir / "esp32 popper_2.3.0_ota.bin";
  testsupport::write_file(image, kImage);
  testsupport::write_file(dir / "other_ota.bin", "another image");
  boards::Ota ota({dir / "devices.json", {}, {}, [] { return std::string("127.0.0.1"); }});

  auto url = ota.serve_bin_once(image, "127.0.0.1");
  ASSERT_TRUE(url);
  const Address at = split(*url);
  ASSERT_EQ(at.target, "/esp32%20popper_2.3.0_ota.bin");

  const Answer got = ask(at.port, "GET", at.target);
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.head.find("Content-Length: " + std::to_string(kImage.size())), std::string::npos);
  EXPECT_NE(got.head.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_TRUE(got.body == kImage);
  const Answer head = ask(at.port, "HEAD", at.target);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(kImage.size())), std::string::npos);
  EXPECT_TRUE(head.body.empty());

  struct Case {
    const char* method;
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/", 404},
                                         {"GET", "/other_ota.bin", 404},
                                         {"GET", "/../other_ota.bin", 404},
                                         {"GET", "/%2e%2e/other_ota.bin", 404},
                                         {"GET", at.target + "/", 404},
                                         {"GET", at.target + "?x=1", 404},
                                         {"GET", "/esp32 popper_2.3.0_ota.bin", 400},  // a blank in the target
                                         {"POST", at.target, 405},
                                         {"DELETE", at.target, 405},
                                         {"PUT", "/other_ota.bin", 405}}) {
    const Answer a = ask(at.port, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body.find("another image"), std::string::npos);
  }
}

TEST(OtaFileServer, StopsAcceptingAfterItsLifetimeButFinishesAnAnswerUnderWay) {
  testsupport::TempDir dir;
  const fs::path image = dir / "esp32_popper_2.3.0_ota.bin";
  testsupport::write_file(image, kImage);
  boards::Ota ota({dir / "devices.json", {}, {}, [] { return std::string("127.0.0.1"); }});

  auto url = ota.serve_bin_once(image, "127.0.0.1", 2.0);
  ASSERT_TRUE(url);
  const Address at = split(*url);
  EXPECT_EQ(ask(at.port, "GET", at.target).status, 200);
  testsupport::RawConnection early(at.port);  // opened in time, request sent late
  ASSERT_TRUE(early.connected());
  EXPECT_EQ(ota.serving(), 1u);

  ASSERT_TRUE(testsupport::wait_until([&] { return refuses_connections(at.port); }, 15s));
  ASSERT_TRUE(early.send("GET " + at.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(early.read_to_close(10000));
  EXPECT_EQ(testsupport::status_of(early.received()), 200);
  EXPECT_TRUE(early.received().size() > kImage.size() &&
              early.received().compare(early.received().size() - kImage.size(), kImage.size(), kImage) == 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return ota.serving() == 0; }, 10s));
}

TEST(LanIp, AConnectedUdpSocketNamesTheLocalAddressAndSendsNothing) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  EXPECT_EQ(boards::lan_ip("127.0.0.1", ntohs(addr.sin_port)), "127.0.0.1");
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(boards::lan_ip("kotak.lokal"), "");  // no address: none, never loopback
  ::close(fd);
}
