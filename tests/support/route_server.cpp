/*
 * Runs the web server on its own thread for the life of one object, with each request helper using
 * a fresh client and turning the answer into a status and JSON pair.
 */
#include "support/route_server.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace testsupport {

RouteServer::RouteServer(const std::filesystem::path& data_dir, const std::function<void(web::Server&)>& routes) {
  web::ServerConfig config;
  config.template_dir = source_root() / "web" / "templates";
  config.static_dir = source_root() / "web" / "static";
  config.db_path = data_dir / "vorelin.db";
  server_ = std::make_unique<web::Server>(config);
  routes(*server_);
  std::string error;
  // Bound before the thread starts, so a failure throws here with no thread to join.
  if (!server_->bind(error)) throw std::runtime_error(error);
  serving_ = std::thread([this] { server_->listen(); });
}

RouteServer::~RouteServer() {
  server_->stop();
  serving_.join();
}

httplib::Client RouteServer::http() const {
  httplib::Client c("127.0.0.1", server_->port());
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  return c;
}

namespace {

std::pair<int, nlohmann::json> parsed(const httplib::Result& res) {
  if (!res) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
    return {0, nullptr};
  }
  // The false makes a parse error give a discarded value instead of an exception, so a test can
  // still check the status of an HTML page.
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

}  // namespace

std::pair<int, nlohmann::json> RouteServer::get(const std::string& path) const { return parsed(http().Get(path)); }

std::pair<int, nlohmann::json> RouteServer::post(const std::string& path, const std::string& body,
                                                 const char* type) const {
  return parsed(http().Post(path, body, type));
}

}  // namespace testsupport
