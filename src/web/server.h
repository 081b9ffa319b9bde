// The local web server: our own listening socket and connection layer (web/connection.h: strict
// framing, deadlines, one thread per connection, a cap that slow clients cannot fill), the
// request record built once from what it parsed (web/message.h), a small exact-path router, the
// request guard, the text check and the update gate before routing, static files under /static/,
// streamed answers under a cap of their own, and a per-request context that carries the
// request's database connection and closes it when the request ends, successful or not. Of
// cpp-httplib only the public data types are used (Request, Response, DataSink).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.h"
#include "web/connection.h"
#include "web/connections.h"
#include "web/templates.h"

namespace web {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port (tests)
  std::filesystem::path static_dir;
  std::filesystem::path template_dir;
  std::filesystem::path db_path;
  std::size_t max_connections = 128;
  // Streamed answers (video viewers) run for as long as they are watched and are never closed
  // to make room; beyond this many a new one is refused at once, so the rest of the connection
  // cap stays for pages and API calls.
  std::size_t max_streams = 32;
  ConnectionLimits limits;
};

class Server;

// Everything one request handler works with.
class Ctx {
 public:
  Ctx(const httplib::Request& req, httplib::Response& res, const Server& server);
  const httplib::Request& req;
  httplib::Response& res;
  // The numbers of a route pattern's ":name" segments, in order (digits only).
  std::vector<std::string> path_params;

  // The request's own database connection, opened on first use and closed with the context.
  sql::Db& db();

  void json(int status, const nlohmann::ordered_json& body);
  void json(const nlohmann::ordered_json& body) { json(200, body); }
  // {"ok": false, "error": error} with the given status.
  void fail(int status, const std::string& error);
  void redirect(const std::string& location);
  void render(const std::string& page, const nlohmann::ordered_json& context);

 private:
  const Server& server_;
  std::optional<sql::Db> db_;
};

// The request's JSON object (an empty one when none was declared or it does not parse), or none
// after answering a body no route can use: nested too deep (400) or valid JSON that is not an
// object (`not_object_status`).
std::optional<nlohmann::json> json_object_body(Ctx& c, int not_object_status);

// A streamed answer (MJPEG): status and headers as for any answer, then a body taken part by
// part from the provider until it returns false, the client leaves or the server stops. The
// connection closes after it. Without a provider the response is answered as it is.
class StreamAnswer {
 public:
  httplib::Response res;
  void set_header(const std::string& name, const std::string& value) { res.set_header(name, value); }
  void set_content_provider(const std::string& content_type, httplib::ContentProviderWithoutLength provider) {
    res.set_header("Content-Type", content_type);
    provider_ = std::move(provider);
  }
  const httplib::ContentProviderWithoutLength& provider() const { return provider_; }

 private:
  httplib::ContentProviderWithoutLength provider_;
};

using Handler = std::function<void(Ctx&)>;
using StreamHandler = std::function<void(const httplib::Request&, StreamAnswer&)>;
// Runs after the guard and before routing; returns true when it answered the request itself.
using Gate = std::function<bool(const httplib::Request&, httplib::Response&)>;

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` is an exact path, or a path with number segments written ":name", e.g.
  // "/riwayat/:id/hapus", which match 1 to 18 digits and reach the handler in `Ctx::path_params`
  // in order. A number segment may end in a fixed text, e.g. "/riwayat/:id.csv", which matches
  // "/riwayat/12.csv" only. Exact paths are looked up first.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // Streamed routes (MJPEG), counted against `max_streams`.
  void get_raw(const std::string& pattern, StreamHandler handler);
  void set_gate(Gate gate);

  // Binds the listening socket; false (with the reason in `error`) when the port is taken. The
  // socket never shares its port: a second instance on the same port fails here.
  bool bind(std::string& error);
  int port() const { return port_; }
  std::string base_url() const;
  // Serves until stop(); call after bind(). Returns at once when stop() came first.
  void listen();
  // Ends listen() (from any thread, without waiting): every connection is shut down and listen()
  // returns once their threads have ended.
  void stop();
  // False once stop() was called: long-running handlers end their streams.
  bool serving() const { return !stopping_.load(); }

  const ServerConfig& config() const { return config_; }
  const Templates& templates() const { return templates_; }
  // See Templates::set_shared; called while routes are registered, before listen().
  void set_page_value(const std::string& key, nlohmann::ordered_json value) {
    templates_.set_shared(key, std::move(value));
  }

 private:
  // One path's handler: an ordinary one, or a stream.
  struct Route {
    // With the path's number segments, when the route has any.
    std::function<void(const httplib::Request&, httplib::Response&, const std::vector<std::string>&)> answer;
    StreamHandler stream;
  };
  void wrap(bool is_post, const std::string& pattern, Handler handler);
  bool serve(RequestHead& head, std::string& body, AnswerOut& out, bool last);
  void route(const httplib::Request& req, httplib::Response& res, const Route* found,
             const std::vector<std::string>& params);
  bool serve_stream(const httplib::Request& req, const StreamHandler& handler, AnswerOut& out);
  void serve_static(const httplib::Request& req, httplib::Response& res) const;
  bool send(const httplib::Request& req, httplib::Response& res, AnswerOut& out, bool close) const;

  ServerConfig config_;
  Templates templates_;
  // Filled during set-up, before the server serves; read-only afterwards.
  std::map<std::string, Route> get_routes_;
  std::map<std::string, Route> post_routes_;
  struct PatternRoute {
    bool post;
    std::vector<std::string> segments;  // "" before the first "/"; ":name" for a number
    Route route;
  };
  // The route for a path with number segments, its numbers in `params`; none when none matches.
  const Route* match_pattern(bool post, const std::string& path, std::vector<std::string>& params) const;
  std::vector<PatternRoute> pattern_routes_;
  Gate gate_;
  ParsedRequestServer answer_;
  std::function<bool()> stopping_now_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> streams_{0};
  std::mutex listen_m_;
  int listen_fd_ = -1;  // guarded by listen_m_
  bool listening_ = false;
  // Last: destroyed first, joining the connection threads that still use the members above.
  std::unique_ptr<Connections> connections_;
};

}  // namespace web
