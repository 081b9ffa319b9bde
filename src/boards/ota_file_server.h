// The one-shot file server of a firmware update: one stored image offered over plain HTTP to a
// popper board, which fetches it itself. Only the image's own path answers (GET and HEAD); "/",
// other files of the download folder and every other path answer 404, other methods 405. After
// its lifetime it stops accepting and releases its port; answers under way are left to finish.
//
// Requests are read by the web server's connection layer (strict framing and deadlines, one
// thread per connection, a cap), so a stray client on the network can neither hold the server
// nor make it read more than a request head. The image is read from disk for every request.
// Only the board's own address is served: a connection from any other peer is closed unread.
// Nothing is logged. The server's threads belong to the object: destroying it ends them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/owned_thread.h"
#include "web/connection.h"
#include "web/connections.h"

namespace boards {

class OneShotFileServer {
 public:
  // Listens on `host` (an IPv4 address) at a port the system picks and serves `file` for
  // `seconds` to the peers in `peers` (IPv4 addresses in network order) only. None, with the
  // reason in `error`, when no socket could be opened or no peer is allowed.
  static std::unique_ptr<OneShotFileServer> start(const std::filesystem::path& file, const std::string& host,
                                                  std::vector<std::uint32_t> peers, double seconds, std::string& error);
  // Stops accepting, shuts every connection down and joins the server's threads.
  ~OneShotFileServer();
  OneShotFileServer(const OneShotFileServer&) = delete;
  OneShotFileServer& operator=(const OneShotFileServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT/NAME": where the board fetches the image.
  const std::string& url() const { return url_; }
  // True once the lifetime is over, the port released and no answer is under way.
  bool finished() const { return acceptor_.finished(); }
  // True while an answer is under way (a board fetching the image).
  bool busy() const;

 private:
  OneShotFileServer(std::filesystem::path file, int listen_fd, int port, const std::string& host,
                    std::vector<std::uint32_t> peers);
  void accept_loop(double seconds);
  bool answer(httplib::Stream& stream) const;
  void close_listener();

  const std::filesystem::path file_;
  const std::string target_;
  const std::vector<std::uint32_t> peers_;  // the request target that names the image: "/" + name, encoded
  int port_ = 0;
  std::string url_;
  int wake_[2] = {-1, -1};  // written on destruction: ends the wait for connections at once

  mutable std::mutex m_;  // guards the listening socket's number, `active_` and `closing_`
  std::condition_variable idle_;
  int listen_fd_ = -1;
  int active_ = 0;  // connections being served
  bool closing_ = false;

  web::ConnectionLimits limits_;
  std::function<bool()> stopping_;
  web::RequestServer serve_;
  web::Connections connections_;
  common::OwnedThread acceptor_;  // last: started once everything above exists, stopped first
};

}  // namespace boards
