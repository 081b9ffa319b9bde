#include "boards/ota.h"

#include <arpa/inet.h>
#include <iostream>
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

constexpr const char* kLoopback = "127.0.0.1";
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
  ordered_json doc = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace

std::string lan_ip(const std::string& probe, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, probe.c_str(), &to.sin_addr) != 1) return kLoopback;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return kLoopback;
  std::string out = kLoopback;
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
  return order.dump(-1, ' ', /*ensure_ascii=*/true, ordered_json::error_handler_t::replace);
}

Ota::Ota(OtaConfig config) : config_(std::move(config)) {}

Ota::~Ota() {
  std::vector<std::unique_ptr<OneShotFileServer>> all;
  {
    std::lock_guard lk(m_);
    all.swap(servers_);
  }
  all.clear();  // joins their threads, outside the lock
}

std::string Ota::lan_address() const { return config_.lan_address ? config_.lan_address() : lan_ip(); }

std::optional<std::string> Ota::serve_bin_once(const std::filesystem::path& file, double seconds) {
  std::string error;
  std::unique_ptr<OneShotFileServer> server = OneShotFileServer::start(file, lan_address(), seconds, error);
  if (!server) {
    std::cerr << "[esp32] server firmware tidak bisa dimulai: " << error << std::endl;
    return std::nullopt;
  }
  std::string url = server->url();
  // Servers whose time is up are let go here, so the list stays as short as the running ones.
  std::vector<std::unique_ptr<OneShotFileServer>> ended;
  {
    std::lock_guard lk(m_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
    servers_.push_back(std::move(server));
  }
  return url;
}

std::size_t Ota::serving() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& s : servers_) n += s->finished() ? 0 : 1;
  return n;
}

Ota::Lookup Ota::find_board(std::int64_t id) const {
  for (const auto& entry : read_devices(config_.devices_file)) {
    std::optional<std::int64_t> entry_id;
    if (auto it = entry.find("id"); it != entry.end()) entry_id = common::to_int(*it);
    if (!entry_id) return {std::nullopt, refuse(500, "id device di devices.json bukan bilangan bulat")};
    if (*entry_id != id) continue;
    // An entry without an address has no board to reach; its base stays empty.
    auto ip = entry.find("ip");
    const bool has_ip = ip != entry.end() && !ip->is_null() && common::truthy(*ip);
    std::string base = has_ip ? base_url(*ip) : "";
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

  FirmwareDownload download =
      config_.download_firmware ? config_.download_firmware() : FirmwareDownload{std::nullopt, "no_update"};
  if (!download.image) return refuse(502, "download_" + download.reason);
  const FirmwareImage& image = *download.image;

  std::optional<std::string> url = serve_bin_once(image.path);
  if (!url) return refuse(500, "server_firmware_gagal");

  // The file server stays up for its whole lifetime whatever the board answers.
  if (board.base->empty()) return refuse(502, "board_unreachable");
  HttpLimits limits;
  limits.timeout_ms = kOrderDeadlineMs;
  limits.wait_ms = OTA_ORDER_WAIT_MS;
  const HttpBody order{"application/json", ota_order(image, *url)};
  HttpResult sent = http_request(HttpMethod::Post, *board.base + "/ota", limits, &order);
  std::optional<ordered_json> reply = sent.ok ? parse_reply(sent.body) : std::nullopt;
  // Only an object says whether the board took the order.
  if (!reply || !reply->is_object()) return refuse(502, "board_unreachable");

  auto ok = reply->find("ok");
  auto updating = reply->find("updating");
  return {200, ordered_json{{"ok", ok != reply->end() && common::truthy(*ok)},
                            {"applying", updating != reply->end() ? *updating : ordered_json(false)},
                            {"version", image.version},
                            {"url", *url}}};
}

OtaReply Ota::progress(const std::optional<std::string>& device_id) {
  std::int64_t id = 0;
  if (device_id) {
    auto parsed = common::parse_int_text(*device_id);
    if (!parsed) return refuse(500, "device_id bukan bilangan bulat");
    id = *parsed;
  }
  Lookup board = find_board(id);
  if (board.refusal) return *board.refusal;
  if (!board.base) return refuse(404, "unknown_device");

  const OtaReply unreachable{200, ordered_json{{"ok", false}, {"error", "unreachable"}, {"state", "rebooting"}}};
  if (board.base->empty()) return unreachable;
  HttpLimits limits;
  limits.timeout_ms = kStatusDeadlineMs;
  limits.wait_ms = OTA_STATUS_WAIT_MS;
  HttpResult got = http_request(HttpMethod::Get, *board.base + "/ota/status", limits);
  std::optional<ordered_json> reply = got.ok ? parse_reply(got.body) : std::nullopt;
  if (!reply) return unreachable;
  return {200, std::move(*reply)};
}

void register_ota_routes(web::Server& server, Ota& ota) {
  server.post("/api/popper/ota", [&ota](web::Ctx& c) {
    OtaReply reply = ota.start_update(web::read_json_body(c.req));
    c.json(reply.status, reply.body);
  });
  server.get("/api/popper/ota/status", [&ota](web::Ctx& c) {
    std::optional<std::string> device_id;
    if (c.req.has_param("device_id")) device_id = c.req.get_param_value("device_id");
    OtaReply reply = ota.progress(device_id);
    c.json(reply.status, reply.body);
  });
}

}  // namespace boards
