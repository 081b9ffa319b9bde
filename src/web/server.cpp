#include "web/server.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "web/guard.h"

namespace web {

namespace {

// One thread per connection, so a long-lived stream never waits for a pool slot. The cap only
// applies back-pressure to the accept loop when that many connections are open at once.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return active_ < max_; });
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(m_);
      --active_;
      cv_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
  std::size_t max_;
};

bool is_api(const httplib::Request& req) { return req.path.rfind("/api/", 0) == 0; }

void answer_error(const httplib::Request& req, httplib::Response& res, int status, const std::string& error) {
  res.status = status;
  if (is_api(req)) {
    res.set_content(nlohmann::ordered_json{{"ok", false}, {"error", error}}.dump(), "application/json");
  } else {
    res.set_content(error + "\n", "text/plain; charset=utf-8");
  }
}

// Answers and then closes the connection. A refused request's body is never read, so the
// connection must not be reused: whatever follows on it (a smuggled second request inside the
// body) would otherwise be served as a request of its own. A content provider that reports
// failure after writing the whole answer is the library's only way to end the connection here.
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
  res.set_content(body.dump(), "application/json");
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
    : config_(std::move(config)), templates_(config_.template_dir), http_(std::make_unique<httplib::Server>()) {
  auto& h = *http_;
  std::size_t max_connections = config_.max_connections;
  h.new_task_queue = [max_connections] { return new ConnectionThreads(max_connections); };
  h.set_read_timeout(5, 0);
  h.set_write_timeout(5, 0);
  h.set_keep_alive_timeout(5);
  h.set_keep_alive_max_count(100);
  h.set_payload_max_length(kMaxBodyBytes);
  if (!config_.static_dir.empty()) h.set_mount_point("/static", config_.static_dir.string());

  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = check_request(req, port_.load())) {
      refuse(req, res, refusal->status, refusal->error);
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
        nlohmann::ordered_json context{{"path", req.path}, {"perlu", nullptr}};
        if (!req.get_param_value("perlu").empty()) context["perlu"] = req.get_param_value("perlu");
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
  http_->Get(pattern, std::move(handler));
}
void Server::set_gate(Gate gate) { gate_ = std::move(gate); }

bool Server::bind(std::string& error) {
  if (config_.port == 0) {
    int p = http_->bind_to_any_port(config_.host);
    if (p <= 0) {
      error = "tidak bisa membuka port di " + config_.host;
      return false;
    }
    port_ = p;
    return true;
  }
  if (!http_->bind_to_port(config_.host, config_.port)) {
    error = "port " + std::to_string(config_.port) + " di " + config_.host + " sudah dipakai program lain";
    return false;
  }
  port_ = config_.port;
  return true;
}

std::string Server::base_url() const { return "http://" + config_.host + ":" + std::to_string(port_.load()); }

void Server::listen() { http_->listen_after_bind(); }

void Server::stop() {
  stopping_ = true;
  http_->stop();
}

}  // namespace web
