// Popper firmware over the air. On the user's request the verified firmware image (downloaded
// and checked by the release module, handed in as a callback) is offered to the board from a
// one-shot file server on this computer's LAN address for OTA_SERVE_SECONDS, and the board is
// told where to fetch it, with its size, digest, signature and version; the board fetches and
// installs it by itself, and its progress is read through a proxy of its `/ota/status`.
//
// Routes: POST /api/popper/ota and GET /api/popper/ota/status. The application keeps no record
// of an update in progress: the board's own status is the only source.
//
// A file server exposes the image on the network, so there is as little of it as can be: each
// serves only the board it was started for, a board has at most one (a new request replaces the
// previous one, and is refused with 409 while another request for that board is being prepared
// or the board is fetching), and at most OTA_MAX_SERVERS run at once. Without a LAN address the
// board could not reach us, so the request is refused instead of offering 127.0.0.1. `Ota` owns
// the servers and stops those still running when it goes. No lock is held across a download, a
// board request or the start or end of a file server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/request.h"
#include "web/server.h"

namespace boards {

class OneShotFileServer;

inline constexpr double OTA_SERVE_SECONDS = 240;   // the file server's lifetime
inline constexpr long OTA_ORDER_WAIT_MS = 8000;    // connecting, and each wait for the board's reply
inline constexpr long OTA_STATUS_WAIT_MS = 4000;   // the same for the progress proxy
inline constexpr std::size_t OTA_MAX_SERVERS = 4;  // file servers (and requests preparing one) at once

inline constexpr const char* ERR_OTA_BUSY = "pembaruan firmware papan ini sedang berjalan";
inline constexpr const char* ERR_OTA_TOO_MANY =
    "terlalu banyak pembaruan firmware berjalan bersamaan; tunggu sampai salah satu selesai";
inline constexpr const char* ERR_OTA_NO_LAN =
    "komputer ini tidak punya alamat di jaringan lokal yang bisa dijangkau papan; sambungkan komputer ke "
    "Wi-Fi/LAN yang sama dengan papan, lalu coba lagi";

// The verified image as the release module stored it, with its manifest texts as published.
struct FirmwareImage {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sig;
  std::string version;
};

// The image, or the reason the download failed ("no_update", "verify_failed", a transport or
// file error text).
struct FirmwareDownload {
  std::optional<FirmwareImage> image;
  std::string reason;
};

struct OtaConfig {
  std::filesystem::path devices_file;                   // devices.json
  std::function<bool()> session_live;                   // updates are refused while a session runs
  std::function<FirmwareDownload()> download_firmware;  // download and verify the current image
  std::function<std::string()> lan_address;             // empty: lan_ip()
};

struct OtaReply {
  int status = 200;
  nlohmann::ordered_json body;
};

// This computer's IPv4 address on the local network, or "" without one. A UDP socket is connected
// to `probe` (any routable public address) so the system picks the route and with it the local
// address; connecting a UDP socket sends nothing.
std::string lan_ip(const std::string& probe = "1.1.1.1", int port = 80);

// The order POSTed to the board's /ota: compact, ASCII only, keys url, size, sha256, sig, version.
std::string ota_order(const FirmwareImage& image, const std::string& url);

class Ota {
 public:
  explicit Ota(OtaConfig config);
  ~Ota();  // stops the file servers still running
  Ota(const Ota&) = delete;
  Ota& operator=(const Ota&) = delete;

  // POST /api/popper/ota with the request's JSON body.
  OtaReply start_update(const web::JsonBody& body);
  // GET /api/popper/ota/status with the query's `device_id` text (none when absent).
  OtaReply progress(const std::optional<std::string>& device_id);

  // Offers `file` at its own path for `seconds` on the LAN address to the peers `board` names
  // (an IPv4 address or a host name); the image address, or none when no file server could be
  // started. Not tied to a board's slot: the route goes through its own path.
  std::optional<std::string> serve_bin_once(const std::filesystem::path& file, const std::string& board,
                                            double seconds = OTA_SERVE_SECONDS);
  // File servers still offering an image (or finishing an answer).
  std::size_t serving() const;

 private:
  // The base URL of the first stored entry whose id equals `id`, none when there is none, or
  // the 500 reply when an entry on the way has an id that is not a whole number.
  struct Lookup {
    std::optional<std::string> base;
    std::optional<OtaReply> refusal;
  };
  Lookup find_board(std::int64_t id) const;
  std::string lan_address() const;
  std::unique_ptr<OneShotFileServer> start_server(const std::filesystem::path& file, const std::string& board,
                                                  double seconds, std::string& url);
  // Takes the board's slot: none, or the refusal (409, 503). The board's previous server, if
  // any, is handed back in `replaced` to be stopped outside the lock.
  std::optional<OtaReply> reserve(std::int64_t board, std::vector<std::unique_ptr<OneShotFileServer>>& replaced);
  // Ends the board's preparation, keeping `server` (when set) as the board's file server.
  void release(std::int64_t board, std::unique_ptr<OneShotFileServer> server);
  // Downloads the image, starts the board's file server (handed back in `server`) and orders
  // the board to fetch it.
  OtaReply order_update(const std::string& base, const std::string& host, std::unique_ptr<OneShotFileServer>& server,
                        std::string& url);
  // Moves servers whose time is up into `ended`; under `m_`.
  void reap(std::vector<std::unique_ptr<OneShotFileServer>>& ended);

  struct Served {
    std::optional<std::int64_t> board;
    std::unique_ptr<OneShotFileServer> server;
  };

  const OtaConfig config_;
  mutable std::mutex m_;  // guards the two fields below; servers are started and stopped outside it
  std::vector<Served> servers_;
  std::vector<std::int64_t> preparing_;  // boards whose request is between reserve and release
};

// The two routes; `ota` must outlive the server.
void register_ota_routes(web::Server& server, Ota& ota);

}  // namespace boards
