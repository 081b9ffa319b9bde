#include "web/server.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/guard.h"
#include "web/request.h"

namespace web {

namespace {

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

// Hands the library's accept loop to our connection threads.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(Connections& connections) : connections_(connections) {}
  void enqueue(std::function<void()> fn) override { connections_.start(std::move(fn)); }
  void shutdown() override { connections_.close_all(); }

 private:
  Connections& connections_;
};

// Answers and then closes the connection: a client refused once (a foreign host or origin, an odd
// length) gets no further requests served on it, whatever it sent behind the refused one. A
// content provider that reports failure after writing the whole answer is the library's only way
// to end the connection from here.
void refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& error) {
  answer_error(req, res, status, error);
  auto body = std::make_shared<std::string>(std::move(res.body));
  std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  res.set_header("Connection", "close");
  res.set_content_provider(body->size(), type, [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
    sink.write(body->data() + offset, body->size() - offset);
    return false;
  });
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

// The library's routing, parsing and answering, fed one whole request at a time by our
// connection layer. Its accept loop runs on our listening socket (it also keeps the library's
// "running" state, without which streamed answers end at once); each accepted socket comes to
// serve_socket() instead of the library's own reader, through the virtual the library declares
// private and calls for every connection.
class Server::Core final : public httplib::Server {
 public:
  explicit Core(web::Server& owner) : owner_(owner) {}
  void adopt_listener(int fd) { svr_sock_ = fd; }
  bool answer(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    owner_.serve_socket(sock);
    return true;
  }
  web::Server& owner_;
};

Server::Server(ServerConfig config)
    : config_(std::move(config)),
      templates_(config_.template_dir),
      http_(std::make_unique<Core>(*this)),
      connections_(std::make_unique<Connections>(config_.max_connections)) {
  answer_ = [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return http_->answer(stream, close_connection, connection_closed);
  };
  stopping_now_ = [this] { return stopping_.load(); };

  auto& h = *http_;
  h.new_task_queue = [this] { return new ConnectionQueue(*connections_); };
  // Only what the library puts in its answers (the Keep-Alive header) and a second line behind
  // the connection layer, which enforces the limits itself.
  h.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(config_.limits.idle).count());
  h.set_keep_alive_max_count(config_.limits.max_requests);
  h.set_payload_max_length(kMaxBodyBytes);
  if (!config_.static_dir.empty()) h.set_mount_point("/static", config_.static_dir.string());

  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = check_request(req, port_.load())) {
      refuse(req, res, refusal->status, refusal->error);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The query for every path here; form fields once the body is read, before the route runs.
    if (!query_text_valid(req)) {
      refuse_invalid_text(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (gate_ && gate_(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });

  h.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::cerr << "[web] " << req.method << " " << req.path << " gagal: " << what << std::endl;
    answer_error(req, res, 500, "server_error");
  });

  h.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.status != 404) return;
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
  });
}

Server::~Server() { stop(); }

void Server::wrap(bool is_post, const std::string& pattern, Handler handler) {
  auto fn = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!request_text_valid(req)) return refuse_invalid_text(req, res);
    Ctx ctx(req, res, *this);
    handler(ctx);
  };
  if (is_post)
    http_->Post(pattern, fn);
  else
    http_->Get(pattern, fn);
}

void Server::get(const std::string& pattern, Handler handler) { wrap(false, pattern, std::move(handler)); }
void Server::post(const std::string& pattern, Handler handler) { wrap(true, pattern, std::move(handler)); }
void Server::get_raw(const std::string& pattern, httplib::Server::Handler handler) {
  http_->Get(pattern, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!request_text_valid(req)) return refuse_invalid_text(req, res);
    handler(req, res);
  });
}
void Server::set_gate(Gate gate) { gate_ = std::move(gate); }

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
  {
    std::lock_guard lk(listen_m_);
    if (stopping_ || listen_fd_ < 0 || listening_) return;
    listening_ = true;
    http_->adopt_listener(listen_fd_);
  }
  // Returns when stop() has shut the socket down; it closes the socket and, through
  // ConnectionQueue, shuts every connection down and joins its thread.
  http_->listen_after_bind();
  http_->adopt_listener(-1);
  std::lock_guard lk(listen_m_);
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

void Server::serve_socket(int fd) { serve_connection(fd, *connections_, config_.limits, answer_, stopping_now_); }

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
