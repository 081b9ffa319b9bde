#include "web/server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/guard.h"
#include "web/message.h"
#include "web/request.h"

namespace web {

namespace {

// "/a/b" as {"", "a", "b"}.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    out.push_back(path.substr(start, slash - start));
  out.push_back(path.substr(start));
  return out;
}

bool is_api(const httplib::Request& req) { return is_api_path(req.path); }

void answer_error(const httplib::Request& req, httplib::Response& res, int status, const std::string& error) {
  res.status = status;
  ErrorAnswer answer = error_answer(is_api(req), error);
  res.set_content(answer.body, answer.content_type);
}

// Text that is not UTF-8 is refused before any route sees it: stored, it would later break every
// answer that carries it.
void refuse_invalid_text(const httplib::Request& req, httplib::Response& res) {
  if (is_api(req)) return answer_error(req, res, 400, "teks_tidak_valid");
  res.status = 400;
  res.set_content("Teks tidak valid: isian dan alamat harus berupa teks UTF-8.\n", "text/plain; charset=utf-8");
}

// Every answer: no other site may show our pages inside a frame of its own, where a click meant
// for its page could land on one of our buttons.
void forbid_framing(httplib::Response& res) {
  if (!res.has_header("Content-Security-Policy")) res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "DENY");
}

// A stream slot for as long as the object lives; none when `max` are taken.
class StreamSlot {
 public:
  StreamSlot(std::atomic<std::size_t>& count, std::size_t max) : count_(count) {
    std::size_t now = count_.load();
    while (now < max)
      if (count_.compare_exchange_weak(now, now + 1)) {
        held_ = true;
        return;
      }
  }
  ~StreamSlot() {
    if (held_) count_.fetch_sub(1);
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<std::size_t>& count_;
  bool held_ = false;
};

std::string exception_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

Ctx::Ctx(const httplib::Request& rq, httplib::Response& rs, const Server& server) : req(rq), res(rs), server_(server) {}

sql::Db& Ctx::db() {
  if (!db_) {
    std::filesystem::create_directories(server_.config().db_path.parent_path());
    db_.emplace(server_.config().db_path);
  }
  return *db_;
}

void Ctx::json(int status, const nlohmann::ordered_json& body) {
  res.status = status;
  // Stored text of any age may hold bytes that are not UTF-8; they show as U+FFFD instead of
  // failing the answer.
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
}

void Ctx::fail(int status, const std::string& error) {
  json(status, nlohmann::ordered_json{{"ok", false}, {"error", error}});
}

void Ctx::redirect(const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
}

void Ctx::render(const std::string& page, const nlohmann::ordered_json& context) {
  res.status = 200;
  res.set_content(server_.templates().render(page, context), "text/html; charset=utf-8");
}

Server::Server(ServerConfig config)
    : config_(std::move(config)),
      templates_(config_.template_dir),
      connections_(std::make_unique<Connections>(config_.max_connections)) {
  answer_ = [this](RequestHead& head, std::string& body, AnswerOut& out, bool last) {
    return serve(head, body, out, last);
  };
  stopping_now_ = [this] { return stopping_.load(); };
}

Server::~Server() {
  stop();
  connections_->close_all();
}

void Server::wrap(bool is_post, const std::string& pattern, Handler handler) {
  auto fn = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                 const std::vector<std::string>& params) {
    if (!request_text_valid(req)) return refuse_invalid_text(req, res);
    Ctx ctx(req, res, *this);
    ctx.path_params = params;
    handler(ctx);
  };
  std::vector<std::string> segments = split_path(pattern);
  const bool has_params =
      std::any_of(segments.begin(), segments.end(), [](const std::string& seg) { return seg.rfind(':', 0) == 0; });
  if (has_params)
    pattern_routes_.push_back({is_post, std::move(segments), Route{std::move(fn), nullptr}});
  else
    (is_post ? post_routes_ : get_routes_)[pattern] = Route{std::move(fn), nullptr};
}

const Server::Route* Server::match_pattern(bool post, const std::string& path, std::vector<std::string>& params) const {
  const std::vector<std::string> parts = split_path(path);
  for (const PatternRoute& p : pattern_routes_) {
    if (p.post != post || p.segments.size() != parts.size()) continue;
    std::vector<std::string> found;
    bool same = true;
    for (std::size_t i = 0; same && i < parts.size(); ++i) {
      if (p.segments[i].rfind(':', 0) != 0) {
        same = p.segments[i] == parts[i];
        continue;
      }
      // ":id.csv": the number followed by that fixed ending, so one record has its own
      // download beside its page.
      const std::size_t dot = p.segments[i].find('.');
      const std::string suffix = dot == std::string::npos ? std::string() : p.segments[i].substr(dot);
      const std::string& part = parts[i];
      if (part.size() < suffix.size() || part.compare(part.size() - suffix.size(), suffix.size(), suffix) != 0) {
        same = false;
        continue;
      }
      const std::string digits = part.substr(0, part.size() - suffix.size());
      // Numbers only, and no more digits than a 64-bit id has: a route never sees a wild value.
      same = !digits.empty() && digits.size() <= 18 &&
             std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      found.push_back(digits);
    }
    if (same) {
      params = std::move(found);
      return &p.route;
    }
  }
  return nullptr;
}

void Server::get(const std::string& pattern, Handler handler) { wrap(false, pattern, std::move(handler)); }
void Server::post(const std::string& pattern, Handler handler) { wrap(true, pattern, std::move(handler)); }
void Server::get_raw(const std::string& pattern, StreamHandler handler) {
  get_routes_[pattern] = Route{nullptr, std::move(handler)};
}
void Server::set_gate(Gate gate) { gate_ = std::move(gate); }

bool Server::serve(RequestHead& head, std::string& body, AnswerOut& out, bool last) {
  httplib::Request req;
  httplib::Response res;
  const bool readable = build_request(std::move(head), std::move(body), req);
  bool close = last || !keep_alive_requested(req);
  if (auto refusal = check_request(req, port_.load())) {
    // A client refused once (a foreign host or origin, an odd length) gets no further requests
    // served on this connection, whatever it sent behind the refused one.
    answer_error(req, res, refusal->status, refusal->error);
    close = true;
  } else if (!readable) {
    answer_error(req, res, 400, "request_salah");
    close = true;
  } else if (!query_text_valid(req)) {
    // The query for every path here; form fields in the route's wrapper.
    refuse_invalid_text(req, res);
  } else if (!(gate_ && gate_(req, res))) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    const auto* table = get ? &get_routes_ : req.method == "POST" ? &post_routes_ : nullptr;
    const Route* found = nullptr;
    std::vector<std::string> params;
    if (table) {
      auto it = table->find(req.path);
      if (it != table->end()) found = &it->second;
      if (!found) found = match_pattern(!get, req.path, params);
    }
    if (found && found->stream) return serve_stream(req, found->stream, out);
    route(req, res, found, params);
  }
  return send(req, res, out, close);
}

void Server::route(const httplib::Request& req, httplib::Response& res, const Route* found,
                   const std::vector<std::string>& params) {
  try {
    if (found)
      found->answer(req, res, params);
    else if ((req.method == "GET" || req.method == "HEAD") && !config_.static_dir.empty() &&
             req.path.rfind("/static/", 0) == 0)
      serve_static(req, res);
  } catch (...) {
    std::cerr << "[web] " << req.method << " " << req.path << " gagal: " << exception_text(std::current_exception())
              << std::endl;
    res = httplib::Response();
    answer_error(req, res, 500, "server_error");
    return;
  }
  if (res.status == -1) res.status = found || !res.body.empty() ? 200 : 404;
  if (res.status != 404 || !res.body.empty()) return;
  if (!is_api(req)) {
    // A page the shooter followed a link to gets a page back, with the way home.
    try {
      const nlohmann::ordered_json context{{"path", req.path}};
      res.set_content(templates_.render("tidak_ditemukan.html", context), "text/html; charset=utf-8");
      return;
    } catch (const std::exception&) {
    }
  }
  answer_error(req, res, 404, "tidak_ditemukan");
}

void Server::serve_static(const httplib::Request& req, httplib::Response& res) const {
  // Every segment a plain name: nothing that climbs out of the folder, names no hidden file or
  // folder, or reads differently on another system.
  const std::string_view rest = std::string_view(req.path).substr(std::string_view("/static/").size());
  for (std::size_t at = 0;;) {
    const std::size_t slash = rest.find('/', at);
    const std::string_view segment = rest.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (segment.empty() || segment.front() == '.' ||
        segment.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos)
      return;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const std::filesystem::path file = config_.static_dir / std::filesystem::path(std::string(rest));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return;
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return;
  res.status = 200;
  res.set_content(std::move(content), static_content_type(file.filename().string()));
}

bool Server::serve_stream(const httplib::Request& req, const StreamHandler& handler, AnswerOut& out) {
  httplib::Response res;
  StreamSlot slot(streams_, config_.max_streams);
  if (!slot.held()) {
    // Refused at once: waiting for a slot would hold a connection that pages need.
    res.status = 503;
    res.set_header("Retry-After", "5");
    if (is_api(req)) {
      answer_error(req, res, 503, "stream_penuh");
    } else {
      res.set_content("Terlalu banyak tampilan video yang terbuka (paling banyak " +
                          std::to_string(config_.max_streams) +
                          "). Tutup tampilan video di tab atau perangkat lain, lalu muat ulang halaman ini.\n",
                      "text/plain; charset=utf-8");
    }
    return send(req, res, out, true);
  }

  StreamAnswer answer;
  try {
    if (!request_text_valid(req))
      refuse_invalid_text(req, answer.res);
    else
      handler(req, answer);
  } catch (...) {
    std::cerr << "[web] " << req.method << " " << req.path << " gagal: " << exception_text(std::current_exception())
              << std::endl;
    answer = StreamAnswer();
    answer_error(req, answer.res, 500, "server_error");
  }
  if (answer.res.status == -1) answer.res.status = 200;
  if (!answer.provider()) return send(req, answer.res, out, true);

  forbid_framing(answer.res);
  const std::chrono::seconds keep_alive = std::chrono::duration_cast<std::chrono::seconds>(config_.limits.idle);
  if (!out.send(answer_head(answer.res, std::nullopt, true, keep_alive)) || req.method == "HEAD") return false;
  // The body has no length: it ends when the provider ends it, the client leaves (a write
  // fails) or the server stops (its socket is shut down under the write).
  httplib::DataSink sink;
  bool writing = true;
  bool done = false;
  std::size_t offset = 0;
  sink.write = [&](const char* data, std::size_t size) {
    writing = writing && out.send(std::string_view(data, size));
    if (writing) offset += size;
    return writing;
  };
  // Also false once the client has gone: a stream waiting for something to send ends then.
  sink.is_writable = [&] {
    if (writing && out.peer_closed()) writing = false;
    return writing;
  };
  sink.done = [&] { done = true; };
  try {
    while (writing && !done && serving() && answer.provider()(offset, sink)) {
    }
  } catch (...) {
    std::cerr << "[web] " << req.path << " berhenti: " << exception_text(std::current_exception()) << std::endl;
  }
  return false;
}

bool Server::send(const httplib::Request& req, httplib::Response& res, AnswerOut& out, bool close) const {
  if (res.status == -1) res.status = 200;
  // A handler may end the connection after its answer.
  std::string connection = res.get_header_value("Connection");
  std::transform(connection.begin(), connection.end(), connection.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  close = close || connection == "close";
  forbid_framing(res);
  const std::chrono::seconds keep_alive = std::chrono::duration_cast<std::chrono::seconds>(config_.limits.idle);
  std::string bytes = answer_head(res, res.body.size(), close, keep_alive);
  if (req.method != "HEAD") bytes += res.body;
  return out.send(bytes) && !close;
}

bool Server::bind(std::string& error) {
  std::lock_guard lk(listen_m_);
  if (listen_fd_ >= 0) return true;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int fd = -1;
  int why = 0;
  if (::getaddrinfo(config_.host.c_str(), std::to_string(config_.port).c_str(), &hints, &found) != 0 || !found) {
    why = EADDRNOTAVAIL;
  } else {
    fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    why = errno;
    if (fd >= 0) {
      // SO_REUSEADDR lets a restart bind while the last run's connections linger in TIME_WAIT.
      // No SO_REUSEPORT: a second instance must fail here, not take half of the requests.
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        why = errno;
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
  }
  if (fd < 0) {
    if (config_.port == 0)
      error = "tidak bisa membuka port di " + config_.host;
    else if (why == EADDRINUSE)
      error = "port " + std::to_string(config_.port) + " di " + config_.host + " sudah dipakai program lain";
    else
      error =
          "port " + std::to_string(config_.port) + " di " + config_.host + " tidak bisa dibuka: " + std::strerror(why);
    return false;
  }

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listen_fd_ = fd;
  return true;
}

std::string Server::base_url() const { return "http://" + config_.host + ":" + std::to_string(port_.load()); }

void Server::listen() {
  int fd = -1;
  {
    std::lock_guard lk(listen_m_);
    if (stopping_ || listen_fd_ < 0 || listening_) return;
    listening_ = true;
    fd = listen_fd_;
  }
  while (!stopping_) {
    // stop() shuts the socket down, which wakes this wait; the timeout is only a second line.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 50);
      continue;
    }
    // Waits for room under the connection cap (making room from idle or slow connections).
    connections_->start(
        [this, client] { serve_connection(client, *connections_, config_.limits, answer_, stopping_now_); });
  }
  connections_->close_all();
  std::lock_guard lk(listen_m_);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::stop() {
  stopping_ = true;
  // Also frees the accept loop if it waits for room under the cap.
  connections_->shut_down();
  std::lock_guard lk(listen_m_);
  if (listen_fd_ < 0) return;
  // Wakes the accept loop at once (and refuses it later, if listen() has not reached it yet).
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (!listening_) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::optional<nlohmann::json> json_object_body(Ctx& c, int not_object_status) {
  JsonBody body = read_json_body(c.req);
  if (body.kind == JsonBody::Kind::TooDeep) {
    c.fail(400, "json_terlalu_dalam");
    return std::nullopt;
  }
  if (body.kind == JsonBody::Kind::NotObject) {
    c.fail(not_object_status, "body harus objek JSON");
    return std::nullopt;
  }
  return std::move(body.value);
}

}  // namespace web
