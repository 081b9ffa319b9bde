/*
 * Offers a firmware image to a board and reports how the update goes. start_update checks the
 * request, finds the board, reserves a place for it, then has order_update fetch the image, start
 * a temporary file server and POST the order with the download URL to the board; progress passes
 * on the board's own status. The running servers and the boards being prepared are shared under
 * `m_`. A successful reserve must be followed by release, and servers are destroyed outside the
 * lock because that joins their threads.
 */
#include "boards/ota.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "boards/devices.h"
#include "boards/http.h"
#include "boards/ota_file_server.h"
#include "common/json_rules.h"
#include "web/request.h"

namespace boards {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Whole-request bounds on top of the per-wait ones, so a board that trickles its answer cannot
// hold a request thread for long.
constexpr long kOrderDeadlineMs = 30000;
constexpr long kStatusDeadlineMs = 15000;

OtaReply refuse(int status, const std::string& error) {
  return {status, ordered_json{{"ok", false}, {"error", error}}};
}

// A board's reply as JSON: an empty body is {}, anything that is not JSON is none.
std::optional<ordered_json> parse_reply(const std::string& body) {
  if (body.empty()) return ordered_json::object();
  if (common::json_depth(body) > common::kMaxJsonDepth) return std::nullopt;
  // Bytes that are not valid UTF-8 are not repaired here; they make the parse fail and the reply
  // count as not JSON.
  ordered_json doc = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The host part of a base URL ("http://10.0.0.7:8080" -> "10.0.0.7").
std::string host_of(const std::string& base) {
  std::string rest = base;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

// The IPv4 addresses (network order) a board's address stands for; a name is looked up, as the
// board's own requests would be.
std::vector<std::uint32_t> ipv4_of(const std::string& host) {
  std::vector<std::uint32_t> out;
  in_addr literal{};
  // A dotted address is taken as it stands, without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return {literal.s_addr};
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next)
    out.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return out;
}

bool loopback(std::uint32_t address_network_order) { return (ntohl(address_network_order) >> 24) == 127; }

bool loopback_text(const std::string& address) {
  in_addr a{};
  return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && loopback(a.s_addr);
}

}  // namespace

// Finds the address this machine would use toward `probe`, which must be a dotted IPv4 address.
// Connecting a UDP socket sends nothing; it makes the system choose a route and with it a local
// address, which getsockname reads back. Any failure gives an empty string.
std::string lan_ip(const std::string& probe, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, probe.c_str(), &to.sin_addr) != 1) return "";
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && local.sin_addr.s_addr != htonl(INADDR_ANY))
    out = text;
  ::close(fd);
  return out;
}

std::string ota_order(const FirmwareImage& image, const std::string& url) {
  const ordered_json order{
      {"url", url}, {"size", image.size}, {"sha256", image.sha256}, {"sig", image.sig}, {"version", image.version}};
  // Compact, pure ASCII text. The replace handler puts a substitute for invalid UTF-8 in a field,
  // where the default would throw.
  return order.dump(-1, ' ', /*ensure_ascii=*/true, ordered_json::error_handler_t::replace);
}

Ota::Ota(OtaConfig config) : config_(std::move(config)) {}

// The list is emptied under the lock and destroyed after it, so a join does not hold up anyone who
// needs `m_`.
Ota::~Ota() {
  std::vector<Served> all;
  {
    std::lock_guard lk(m_);
    all.swap(servers_);
  }
  all.clear();  // joins their threads, outside the lock
}

std::string Ota::lan_address() const { return config_.lan_address ? config_.lan_address() : lan_ip(); }

// `url` is set only on success. On failure the reason goes to the console and the caller gets
// null.
std::unique_ptr<OneShotFileServer> Ota::start_server(const std::filesystem::path& file, const std::string& board,
                                                     double seconds, std::string& url) {
  std::string error;
  std::unique_ptr<OneShotFileServer> server =
      OneShotFileServer::start(file, lan_address(), ipv4_of(board), seconds, error);
  if (!server) {
    std::cerr << "[esp32] server firmware tidak bisa dimulai: " << error << std::endl;
    return nullptr;
  }
  url = server->url();
  return server;
}

// The caller must hold `m_`. Finished servers are moved to `ended` rather than destroyed here, and
// the caller lets them go after unlocking.
void Ota::reap(std::vector<std::unique_ptr<OneShotFileServer>>& ended) {
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (it->server->finished()) {
      ended.push_back(std::move(it->server));
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> Ota::serve_bin_once(const std::filesystem::path& file, const std::string& board,
                                               double seconds) {
  std::string url;
  std::unique_ptr<OneShotFileServer> server = start_server(file, board, seconds, url);
  if (!server) return std::nullopt;
  // Servers whose time is up are let go here, so the list stays as short as the running ones.
  std::vector<std::unique_ptr<OneShotFileServer>> ended;
  {
    std::lock_guard lk(m_);
    reap(ended);
    // Stored without a board number, so reserve never takes it for a board's own server, yet it
    // counts toward the limit on servers.
    servers_.push_back({std::nullopt, std::move(server)});
  }
  return url;
}

// Claims a place for one board, or returns the refusal. The checks and the claim share one lock,
// so two orders for the same board cannot both pass.
std::optional<OtaReply> Ota::reserve(std::int64_t board, std::vector<std::unique_ptr<OneShotFileServer>>& replaced) {
  std::lock_guard lk(m_);
  reap(replaced);
  if (std::find(preparing_.begin(), preparing_.end(), board) != preparing_.end()) return refuse(409, ERR_OTA_BUSY);
  auto own = std::find_if(servers_.begin(), servers_.end(), [&](const Served& s) { return s.board == board; });
  if (own != servers_.end() && own->server->busy()) return refuse(409, ERR_OTA_BUSY);
  // The board's own earlier server is about to be replaced and is not counted: 3 servers, one of
  // them its own, plus 1 board in preparation make 3 - 1 + 1 = 3.
  const std::size_t others = servers_.size() - (own != servers_.end() ? 1 : 0) + preparing_.size();
  if (others >= OTA_MAX_SERVERS) return refuse(503, ERR_OTA_TOO_MANY);
  // Taken out only after the last check, so a refused order leaves the earlier server running.
  if (own != servers_.end()) {
    replaced.push_back(std::move(own->server));
    servers_.erase(own);
  }
  preparing_.push_back(board);
  return std::nullopt;
}

void Ota::release(std::int64_t board, std::unique_ptr<OneShotFileServer> server) {
  std::lock_guard lk(m_);
  // The board must be in the list, put there by reserve; erasing at end() is undefined. The claim
  // is dropped and the server added under one lock, so the board is not missing from both lists in
  // between.
  preparing_.erase(std::find(preparing_.begin(), preparing_.end(), board));
  if (server) servers_.push_back({board, std::move(server)});
}

std::size_t Ota::serving() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  // A finished server stays in the list until the next reap, so it is skipped here.
  for (const auto& s : servers_) n += s.server->finished() ? 0 : 1;
  return n;
}

// Has three outcomes: a refusal, a base (possibly empty) for a known board, or neither for an
// unknown one. The file is read afresh, so edits count without a reload of the board client.
Ota::Lookup Ota::find_board(std::int64_t id) const {
  for (const auto& entry : read_devices(config_.devices_file)) {
    std::optional<std::int64_t> entry_id;
    if (auto it = entry.find("id"); it != entry.end()) entry_id = common::to_int(*it);
    // An unusable id ends the search even when another board was asked for, unless the wanted
    // entry came earlier in the list.
    if (!entry_id) return {std::nullopt, refuse(500, "id device di devices.json bukan bilangan bulat")};
    if (*entry_id != id) continue;
    // An entry without an address has no board to reach; its base stays empty.
    auto ip = entry.find("ip");
    const bool has_ip = ip != entry.end() && !ip->is_null() && common::truthy(*ip);
    std::string base = has_ip ? base_url(*ip) : "";
    // An address of nothing but blanks or slashes leaves the bare scheme, which is treated as no
    // address.
    if (base == "http://") base.clear();
    return {std::move(base), std::nullopt};
  }
  return {};
}

OtaReply Ota::start_update(const web::JsonBody& body) {
  if (config_.session_live && config_.session_live()) return refuse(409, "sesi_berjalan");
  if (body.kind == web::JsonBody::Kind::TooDeep) return refuse(400, "json_terlalu_dalam");
  if (body.kind == web::JsonBody::Kind::NotObject) return refuse(500, "body harus objek JSON");
  auto device = body.value.find("device_id");
  if (device == body.value.end() || device->is_null()) return refuse(400, "bad_request");
  auto id = common::to_int(*device);
  if (!id) return refuse(500, "device_id bukan bilangan bulat");
  Lookup board = find_board(*id);
  if (board.refusal) return *board.refusal;
  if (!board.base) return refuse(404, "unknown_device");

  // The board must be able to reach us, and we must know who it is, before anything is offered.
  const std::string host = host_of(*board.base);
  const std::vector<std::uint32_t> peers = ipv4_of(host);
  const std::string lan = lan_address();
  const bool board_on_loopback = !peers.empty() && std::all_of(peers.begin(), peers.end(), loopback);
  if (lan.empty() || (loopback_text(lan) && !board_on_loopback && !board.base->empty()))
    return refuse(503, ERR_OTA_NO_LAN);

  std::vector<std::unique_ptr<OneShotFileServer>> replaced;
  std::optional<OtaReply> refusal = reserve(*id, replaced);
  replaced.clear();  // the board's earlier server, stopped outside the lock
  if (refusal) return *refusal;
  std::unique_ptr<OneShotFileServer> server;
  std::string url;
  // Download and order run without the lock, as both can take long; the reservation turns away a
  // second order for this board meanwhile.
  OtaReply reply = order_update(*board.base, host, server, url);
  // Needed after a failed order too, or the board would stay busy for good.
  release(*id, std::move(server));
  return reply;
}

// The server goes back through the parameter even when the board's answer is a failure, so the
// caller can keep it running.
OtaReply Ota::order_update(const std::string& base, const std::string& host, std::unique_ptr<OneShotFileServer>& server,
                           std::string& url) {
  // Without a download function the result is the same as having no update: 502 with
  // "download_no_update".
  FirmwareDownload download =
      config_.download_firmware ? config_.download_firmware() : FirmwareDownload{std::nullopt, "no_update"};
  if (!download.image) return refuse(502, "download_" + download.reason);
  const FirmwareImage& image = *download.image;

  // The file server stays up for its whole lifetime whatever the board answers: a board whose
  // answer was lost may be fetching already.
  if (base.empty() || ipv4_of(host).empty()) return refuse(502, "board_unreachable");  // nobody to serve
  server = start_server(image.path, host, OTA_SERVE_SECONDS, url);
  if (!server) return refuse(500, "server_firmware_gagal");

  HttpLimits limits;
  limits.timeout_ms = kOrderDeadlineMs;
  limits.wait_ms = OTA_ORDER_WAIT_MS;
  const HttpBody order{"application/json", ota_order(image, url)};
  HttpResult sent = http_request(HttpMethod::Post, base + "/ota", limits, &order);
  // An HTTP error from the board and a reply that is not JSON end the same way as no reply.
  std::optional<ordered_json> reply = sent.ok ? parse_reply(sent.body) : std::nullopt;
  // Only an object says whether the board took the order.
  if (!reply || !reply->is_object()) return refuse(502, "board_unreachable");

  auto ok = reply->find("ok");
  auto updating = reply->find("updating");
  // The status is 200 even if the board declined; `ok` carries its decision and is false when the
  // board left it out. `applying` passes on the board's `updating` value unchanged.
  return {200, ordered_json{{"ok", ok != reply->end() && common::truthy(*ok)},
                            {"applying", updating != reply->end() ? *updating : ordered_json(false)},
                            {"version", image.version},
                            {"url", url}}};
}

OtaReply Ota::progress(const std::optional<std::string>& device_id) {
  // Without a `device_id` the query is about board 0.
  std::int64_t id = 0;
  if (device_id) {
    auto parsed = common::parse_int_text(*device_id);
    if (!parsed) return refuse(500, "device_id bukan bilangan bulat");
    id = *parsed;
  }
  Lookup board = find_board(id);
  if (board.refusal) return *board.refusal;
  if (!board.base) return refuse(404, "unknown_device");

  // A board that is silent or has no address is reported as an ordinary 200 with a state, not as a
  // failed request.
  const OtaReply unreachable{200, ordered_json{{"ok", false}, {"error", "unreachable"}, {"state", "rebooting"}}};
  if (board.base->empty()) return unreachable;
  HttpLimits limits;
  limits.timeout_ms = kStatusDeadlineMs;
  limits.wait_ms = OTA_STATUS_WAIT_MS;
  HttpResult got = http_request(HttpMethod::Get, *board.base + "/ota/status", limits);
  std::optional<ordered_json> reply = got.ok ? parse_reply(got.body) : std::nullopt;
  if (!reply) return unreachable;
  // Any valid JSON from the board is passed on, not just an object; an empty body becomes {}.
  return {200, std::move(*reply)};
}

// The handlers keep a reference to `ota`, so it must live for as long as the server can call them.
void register_ota_routes(web::Server& server, Ota& ota) {
  server.post("/api/popper/ota", [&ota](web::Ctx& c) {
    OtaReply reply = ota.start_update(web::read_json_body(c.req));
    c.json(reply.status, reply.body);
  });
  server.get("/api/popper/ota/status", [&ota](web::Ctx& c) {
    std::optional<std::string> device_id;
    // Tells a missing parameter from an empty one, which is handed to the number parser.
    if (c.req.has_param("device_id")) device_id = c.req.get_param_value("device_id");
    OtaReply reply = ota.progress(device_id);
    c.json(reply.status, reply.body);
  });
}

}  // namespace boards
