// The real web server with only the routes a test registers, on a free loopback port, serving
// the project's templates and static files; JSON helpers for talking to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/server.h"

namespace testsupport {

class RouteServer {
 public:
  // `routes` adds the routes under test; the server listens once it returns. The database path
  // points into `data_dir`, which the caller owns.
  RouteServer(const std::filesystem::path& data_dir, const std::function<void(web::Server&)>& routes);
  ~RouteServer();
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  int port() const { return server_->port(); }
  // A client with 10 s timeouts.
  httplib::Client http() const;
  // Status and parsed body (discarded when not JSON); {0, null} and a test failure without an answer.
  std::pair<int, nlohmann::json> get(const std::string& path) const;
  std::pair<int, nlohmann::json> post(const std::string& path, const std::string& body,
                                      const char* type = "application/json") const;

 private:
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

}  // namespace testsupport
