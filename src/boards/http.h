// Plain HTTP to popper boards through libcurl: one request per call, a total deadline, a cap on
// the reply's size, no redirects, no proxies from the environment, and an abort flag the owner
// can raise to end a request early at shutdown. Boards live on the local network, so anything
// slower or larger than these bounds is a fault of the board, reported as a failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace boards {

enum class HttpMethod { Get, Post };

struct HttpLimits {
  long timeout_ms = 1500;             // whole request, connection included
  std::size_t max_bytes = 64 * 1024;  // reply body
  const std::atomic<bool>* abort = nullptr;
  // When set, connecting and each stretch without data are bounded by it as well (a board that
  // goes quiet is given up on long before the whole request's deadline).
  long wait_ms = 0;
};

struct HttpResult {
  bool ok = false;         // a 2xx reply read whole
  long status = 0;         // the HTTP status, when a reply came
  std::string body;        // the body as received (up to the cap)
  std::string error;       // short description when not ok
  bool timed_out = false;  // the deadline (or a wait) ran out: the board may be hanging
};

// What a POST carries; without one it has an empty body and no content type.
struct HttpBody {
  std::string content_type;
  std::string data;
};

HttpResult http_request(HttpMethod method, const std::string& url, const HttpLimits& limits,
                        const HttpBody* body = nullptr);

}  // namespace boards
