/*
 * Simulates a target board over HTTP: plates that are knocked down and reset, status queries and a
 * firmware update, with faults on demand. Each route that install registers first passes through
 * misbehave, which may answer in the handler's place; the outcome is then logged with the state of
 * the plates. Handlers and the update worker share the plate, update and reboot state under m_,
 * while log_m_ keeps console lines whole. An update order is only checked and accepted in ota;
 * run_ota then downloads and verifies the image on its own thread, and ota_status reports how far
 * it is.
 */
#include "board.h"

#include <cctype>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "common/json_rules.h"

namespace popper_sim {

namespace {

constexpr std::int64_t kMaxImageBytes = 16 * 1024 * 1024;
constexpr std::size_t kHugeBytes = 16 * 1024 * 1024;

void answer(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const char* error) {
  answer(res, status, {{"ok", false}, {"error", error}});
}

// Milliseconds come from the same instant as the seconds, so the two cannot disagree; 7 ms prints
// as .007. localtime_r fills a local tm, which matters because several threads may log at once.
std::string clock_text() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::ostringstream out;
  out << std::put_time(&tm, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << ms;
  return out.str();
}

// The request line's target as sent (path and query), on one printable line.
std::string target_of(const httplib::Request& req) {
  std::string out;
  // Reading the bytes as unsigned keeps those above 0x7f out of the control range. As negative
  // chars they would all turn into question marks.
  for (unsigned char c : req.target.substr(0, 200)) out += (c <= 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out.empty() ? "?" : out;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Both cases pass here, and run_ota lowers the
// text before it compares.
bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The other members read o_ because the parameter has already been moved from. A v1 board has one
// plate whatever channels says, and the same seed repeats the same draws for simulated failures.
Board::Board(Options o) : o_(std::move(o)), down_(o_.v1 ? 1 : o_.channels, false), rng_(o_.seed) {
  fw_ = !o_.fw.empty() ? o_.fw : (o_.v1 ? "1.4.2" : "2.3.0");
}

Board::~Board() {
  shut_down();
  ota_thread_.stop();
}

// Setting the flag under m_ closes the gap in which a waiter has tested it but is not yet asleep
// and would miss the notification. Held, delayed and endless answers all wait on cv_ and end here.
void Board::shut_down() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  ota_thread_.request_stop();
}

// The caller must hold m_. Channels count from 1 and down_ from 0, so a row can read "1:tegak
// 2:ROBOH 3:putus"; a disconnected channel shows as putus whatever its stored state.
std::string Board::plates_locked() const {
  std::string out;
  for (std::size_t i = 0; i < down_.size(); ++i) {
    const int ch = static_cast<int>(i) + 1;
    out += (out.empty() ? "" : " ") + std::to_string(ch) + ":" +
           (o_.disconnected.count(ch) ? "putus"
            : down_[i]                ? "ROBOH"
                                      : "tegak");
  }
  return out;
}

// The plates are copied under m_, which is released before log_m_ is taken, so slow console output
// does not hold up other requests. The row shows the plates at the time of logging, and another
// request may have changed them since the handler ran.
void Board::log(const httplib::Request& req, const std::string& outcome) {
  std::string plates;
  {
    std::lock_guard lk(m_);
    plates = plates_locked();
  }
  std::lock_guard lk(log_m_);
  std::cout << clock_text() << ' ' << req.method << ' ' << target_of(req) << " -> " << outcome << " | " << plates
            << std::endl;
}

void Board::log_order(const httplib::Request& req) {
  std::string body;
  // Line breaks in the JSON become question marks, which keeps an order on one line; anything past
  // 4096 bytes is cut.
  for (unsigned char c : req.body.substr(0, 4096)) body += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  std::lock_guard lk(log_m_);
  std::cout << clock_text() << " perintah-ota " << body << std::endl;
}

// The returned handler keeps a pointer to this board, so the board must outlive the server it is
// installed in.
Board::Handler Board::route(Handler fn) {
  return [this, fn](const httplib::Request& req, httplib::Response& res) {
    if (!misbehave(req, res)) fn(req, res);
    if (!o_.hang) log(req, std::to_string(res.status));  // a held request was logged on arrival
  };
}

// Returns true once it has filled in an answer, and the real handler must then not run. The order
// counts: a hanging board never gets as far as the delay, and a delayed request can still meet the
// reboot or the random failure afterwards.
bool Board::misbehave(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lk(m_);
  if (o_.hang) {
    // The lock is let go around the call because log takes m_ itself.
    lk.unlock();
    log(req, "menggantung");
    lk.lock();
    cv_.wait(lk, [&] { return stopping_; });
    refuse(res, 503, "stopping");
    return true;
  }
  // The wait gives true only when the board is stopping. When the delay simply runs out it gives
  // false and the request goes on to the checks below. Other requests can take m_ during the wait.
  if (o_.delay_ms > 0 && cv_.wait_for(lk, std::chrono::milliseconds(o_.delay_ms), [&] { return stopping_; })) {
    refuse(res, 503, "stopping");
    return true;
  }
  if (std::chrono::steady_clock::now() < reboot_until_) {
    refuse(res, 503, "rebooting");
    return true;
  }
  // Drawing changes the generator, so it happens under m_. Draws lie from 0 up to but not
  // including 1: at a rate of 0.25 a draw of 0.1 fails and 0.25 passes, and a rate of 1 fails
  // every request.
  if (o_.fail_rate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < o_.fail_rate) {
    refuse(res, 500, "simulated_failure");
    return true;
  }
  lk.unlock();
  switch (o_.answer) {
    case Answer::Normal:
      return false;
    case Answer::NotJson:
      res.status = 200;
      res.set_content("<html><body>papan sibuk</body></html>", "text/html");
      return true;
    case Answer::Huge:
      res.status = 200;
      res.set_content_provider(kHugeBytes, "application/json",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, ' ');
                                 std::string chunk = offset == 0 ? "[" : "";
                                 // The opening bracket counts towards the block: the first chunk
                                 // is 1 + 65535 bytes, later ones 65536, so 16 MiB takes 256 full
                                 // chunks. The array is never closed, so even a client that reads
                                 // it all gets no valid JSON.
                                 chunk += block.substr(0, std::min(length, block.size()) - chunk.size());
                                 return sink.write(chunk.data(), chunk.size());
                               });
      return true;
    case Answer::Endless:
      res.status = 200;
      // A reply that never ends: a little more every 20 ms until the client gives up.
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        {
          // The provider runs after misbehave has returned and released its lock, so it takes m_
          // afresh for each piece. Returning false on shutdown ends the stream.
          std::unique_lock wait_lk(m_);
          if (cv_.wait_for(wait_lk, std::chrono::milliseconds(20), [&] { return stopping_; })) return false;
        }
        // Both pieces are two bytes long, which the fixed length in the write relies on. The
        // client sees [0,0,0 and so on without a closing bracket.
        const char* piece = offset == 0 ? "[0" : ",0";
        return sink.write(piece, 2);
      });
      return true;
  }
  return false;
}

// An empty result means the refusal is already written and the caller must just return. 0 stands
// for no ch given where it is optional; a request cannot send it, since ch=0 is out of range and
// gets 404. Text that is not a number gets 400.
std::optional<int> Board::channel(const httplib::Request& req, httplib::Response& res, bool required) {
  if (!req.has_param("ch")) {
    if (required) refuse(res, 400, "bad_channel");
    return required ? std::nullopt : std::optional<int>(0);
  }
  auto ch = common::parse_int_text(req.get_param_value("ch"));
  if (!ch) {
    refuse(res, 400, "bad_channel");
    return std::nullopt;
  }
  // The range is tested on the 64-bit value, so a huge number is refused before the cast to int
  // could change it.
  if (*ch < 1 || *ch > static_cast<std::int64_t>(down_.size())) {
    refuse(res, 404, "bad_channel");
    return std::nullopt;
  }
  return static_cast<int>(*ch);
}

void Board::hit(const httplib::Request& req, httplib::Response& res) {
  // A board takes a bare /hit as channel 1.
  std::optional<int> ch = req.has_param("ch") ? channel(req, res, true) : std::optional<int>(1);
  if (!ch) return;
  if (o_.disconnected.count(*ch)) return refuse(res, 409, "channel_disconnected");
  bool already = false;
  {
    std::lock_guard lk(m_);
    // Reading and setting under one lock means that of two simultaneous hits on a standing plate
    // only one reports already as false.
    already = down_[*ch - 1];
    down_[*ch - 1] = true;
  }
  answer(res, 200, {{"ok", true}, {"ch", *ch}, {"state", "down"}, {"already", already}});
}

void Board::reset(const httplib::Request& req, httplib::Response& res) {
  std::optional<int> ch = channel(req, res, false);
  if (!ch) return;
  if (*ch == 0) {
    int count = 0;
    {
      std::lock_guard lk(m_);
      for (std::size_t i = 0; i < down_.size(); ++i) {
        // Disconnected channels are skipped and not counted, while plates already up are: four
        // channels with one disconnected give a count of 3.
        if (o_.disconnected.count(static_cast<int>(i) + 1)) continue;
        down_[i] = false;
        ++count;
      }
    }
    return answer(res, 200, {{"ok", true}, {"reset", "all"}, {"count", count}});
  }
  if (o_.disconnected.count(*ch)) return refuse(res, 409, "channel_disconnected");
  {
    std::lock_guard lk(m_);
    down_[*ch - 1] = false;
  }
  answer(res, 200, {{"ok", true}, {"ch", *ch}, {"state", "up"}});
}

void Board::status(const httplib::Request&, httplib::Response& res) {
  // A configured reply goes out word for word, without a check that it is JSON, and replaces the
  // whole status.
  if (!o_.status_reply.empty()) {
    res.status = 200;
    res.set_content(o_.status_reply, "application/json");
    return;
  }
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  std::lock_guard lk(m_);
  nlohmann::ordered_json s{{"ok", true}, {"id", o_.id}, {"fw", fw_}, {"rssi", -57}, {"uptime_s", uptime}};
  if (o_.v1) {
    s["state"] = down_[0] ? "down" : "up";
    return answer(res, 200, s);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int active = 0;
  for (std::size_t i = 0; i < down_.size(); ++i) {
    const int ch = static_cast<int>(i) + 1;
    // A disconnected channel always shows state "up", because hit and reset refuse it and its
    // entry in down_ keeps its initial false. Its sensed, health and mv values are what tell it
    // apart.
    const bool present = !o_.disconnected.count(ch);
    active += present ? 1 : 0;
    const char* state = down_[i] ? "down" : "up";
    list.push_back({{"ch", ch},
                    {"enabled", true},
                    {"present", present},
                    {"state", state},
                    {"sensed", present ? nlohmann::ordered_json(state) : nlohmann::ordered_json(nullptr)},
                    {"health", present ? "ok" : "disconnected"},
                    {"sense", "switch"},
                    {"mv", present ? 3300 : 0}});
  }
  s["channel_count"] = down_.size();
  s["active_channels"] = active;
  s["channels"] = list;
  answer(res, 200, s);
}

void Board::channels(const httplib::Request&, httplib::Response& res) {
  if (o_.v1) return refuse(res, 404, "not_found");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Pins go in pairs: channel 1 gets 16 and 17, channel 2 gets 18 and 19.
  for (std::size_t i = 0; i < down_.size(); ++i)
    list.push_back({{"ch", i + 1}, {"pin", 16 + 2 * i}, {"sense_pin", 17 + 2 * i}});
  answer(res, 200, {{"ok", true}, {"channels", list}});
}

void Board::test(const httplib::Request& req, httplib::Response& res) {
  if (o_.v1) return refuse(res, 404, "not_found");  // the probe came with multi-channel firmware
  std::optional<int> ch = channel(req, res, true);
  if (!ch) return;
  // A disconnected channel is still a successful test with status 200; only verified turns false.
  answer(res, 200, {{"ok", true}, {"ch", *ch}, {"verified", !o_.disconnected.count(*ch)}});
}

void Board::ota(const httplib::Request& req, httplib::Response& res) {
  // With exceptions switched off, broken JSON yields a discarded value, which is no object and so
  // gets the same 400 as a list or a number.
  auto order = nlohmann::json::parse(req.body, nullptr, false);
  if (!order.is_object()) return refuse(res, 400, "bad_request");
  // A missing key and a value that is not a string both become empty text, which the checks below
  // refuse.
  auto text = [&](const char* key) {
    return order.contains(key) && order[key].is_string() ? order[key].get<std::string>() : "";
  };
  const std::string url = text("url"), sha256 = text("sha256"), version = text("version");
  const std::int64_t size = order.contains("size") ? common::to_int(order["size"]).value_or(0) : 0;
  if (url.rfind("http://", 0) != 0 || size <= 0 || size > kMaxImageBytes || !is_hex_digest(sha256) || version.empty())
    return refuse(res, 400, "bad_request");
  {
    std::lock_guard lk(m_);
    // Test and change share one lock, so two orders arriving together cannot both start. After
    // "failed" or "done" a new order is accepted.
    if (ota_state_ == "downloading" || ota_state_ == "verifying" || ota_state_ == "rebooting")
      return refuse(res, 409, "busy");
    ota_state_ = "downloading";
    ota_error_.clear();
    ota_version_ = version;
    ota_size_ = size;
    ota_received_ = 0;
  }
  // The board fetches the image itself, after answering.
  ota_thread_.start(
      [this, url, size, sha256, version](common::StopSignal& stop) { run_ota(url, size, sha256, version, stop); });
  answer(res, 200, {{"ok", true}, {"updating", true}});
}

void Board::ota_status(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lk(m_);
  // Multiplying before dividing keeps the fraction: 1 of 3 bytes gives 33, not 0. The size is 0
  // until the first order, hence the guard.
  const int progress = ota_size_ > 0 ? static_cast<int>(100 * ota_received_ / ota_size_) : 0;
  nlohmann::ordered_json s{{"ok", ota_state_ != "failed"},
                           {"state", ota_state_},
                           {"progress", progress},
                           {"received", ota_received_},
                           {"size", ota_size_},
                           {"version", ota_version_},
                           {"fw", fw_}};
  if (!ota_error_.empty()) s["error"] = ota_error_;
  answer(res, 200, s);
}

void Board::run_ota(const std::string& url, std::int64_t size, const std::string& sha256, const std::string& version,
                    common::StopSignal& stop) {
  auto fail = [&](const std::string& error) {
    std::lock_guard lk(m_);
    ota_state_ = "failed";
    ota_error_ = error;
  };
  const std::size_t path_at = url.find('/', 7);
  const std::string origin = url.substr(0, path_at);
  const std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);

  // The digest context is freed on every return, including the early failures.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::int64_t received = 0;
  bool too_big = false;
  httplib::Client client(origin);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto res = client.Get(path, [&](const char* data, std::size_t n) {
    if (stop.is_set()) return false;
    // Checked before hashing, so the count never passes the ordered size: with 90 of 100 bytes in,
    // a chunk of 20 stops the download.
    if (received + static_cast<std::int64_t>(n) > size) {
      too_big = true;
      return false;
    }
    EVP_DigestUpdate(md.get(), data, n);
    received += static_cast<std::int64_t>(n);
    std::lock_guard lk(m_);
    ota_received_ = received;
    return true;
  });
  // Returning false from the receiver makes the request itself fail, so the stop and the excess
  // size are tested first; otherwise both would be reported as download_failed.
  if (stop.is_set()) return fail("stopped");
  if (too_big) return fail("size_mismatch");
  if (!res || res->status != 200) return fail("download_failed");
  if (received != size) return fail("size_mismatch");
  {
    std::lock_guard lk(m_);
    ota_state_ = "verifying";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::ostringstream hex;
  // The width applies to one output only and must be set for each byte. Without the cast to int a
  // byte would print as a character; 10 comes out as 0a.
  for (unsigned int i = 0; i < len; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  if (hex.str() != lower(sha256)) return fail("sha256_mismatch");
  {
    // State and deadline change together under m_. Until the deadline misbehave answers every
    // routed request with 503, /ota/status included.
    std::lock_guard lk(m_);
    ota_state_ = "rebooting";
    reboot_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(o_.reboot_ms);
  }
  {
    std::lock_guard lk(log_m_);
    std::cout << clock_text() << " firmware " << version << " terverifikasi, papan memulai ulang" << std::endl;
  }
  // A stop during the reboot returns with the old firmware version still in place. The wait is in
  // seconds, and dividing by 1000.0 keeps fractions: 1500 ms is 1.5.
  if (stop.wait(o_.reboot_ms / 1000.0)) return;
  std::lock_guard lk(m_);
  fw_ = version;
  ota_state_ = "done";
}

void Board::install(httplib::Server& server) {
  server.Post("/hit", route([this](const auto& q, auto& r) { hit(q, r); }));
  server.Post("/reset", route([this](const auto& q, auto& r) { reset(q, r); }));
  server.Get("/status", route([this](const auto& q, auto& r) { status(q, r); }));
  server.Get("/channels", route([this](const auto& q, auto& r) { channels(q, r); }));
  server.Post("/test", route([this](const auto& q, auto& r) { test(q, r); }));
  // The order is logged as it arrives, even when the board then misbehaves, so what the
  // application sent can always be read back.
  server.Post("/ota", [this, handler = route([this](const auto& q, auto& r) { ota(q, r); })](const httplib::Request& q,
                                                                                             httplib::Response& r) {
    log_order(q);
    handler(q, r);
  });
  server.Get("/ota/status", route([this](const auto& q, auto& r) { ota_status(q, r); }));
  // Unknown routes and wrong methods are logged too, so a client's mistakes show. The library
  // calls this for every error status; routed answers already carry their body and their line.
  server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    // The status set by the library is kept, but the error text is "not_found" whatever that
    // status is.
    refuse(res, res.status, "not_found");
    log(req, std::to_string(res.status));
  });
}

}  // namespace popper_sim
