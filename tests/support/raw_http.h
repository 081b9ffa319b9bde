// Bytes straight onto a socket, for requests no well-behaved client would send.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Sends `request` to 127.0.0.1:port and returns everything the server answers until it closes
// the connection or `timeout_ms` passes; `closed` tells which of the two happened.
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 3000, bool* closed = nullptr);

// The status code of a raw HTTP response, or 0.
int status_of(const std::string& response);

// How many times `needle` starts in `hay` (overlaps count).
std::size_t occurrences(const std::string& hay, const std::string& needle);

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};
// The responses in `received` that have arrived whole (by their Content-Length), in order;
// interim "100 Continue" answers are left out.
std::vector<RawResponse> complete_responses(const std::string& received);

// One client connection held open by the test, for sending in pieces and reading as it comes.
class RawConnection {
 public:
  // `wait`: connect before returning. Otherwise the handshake goes on in the background and
  // sends fail until it is done, for tests that open many connections at once.
  explicit RawConnection(int port, bool wait = true);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // All of `bytes`, or false when the server closed or reset the connection first.
  bool send(std::string_view bytes);
  // Reads until `done(received())` holds (true), or the server closes the connection or
  // `timeout_ms` passes (false).
  bool read_until(const std::function<bool(const std::string&)>& done, int timeout_ms);
  // Reads until the server closes the connection (true) or `timeout_ms` passes (false).
  bool read_to_close(int timeout_ms);
  // Without waiting: whether the server has closed or reset the connection.
  bool peer_closed();
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace testsupport
