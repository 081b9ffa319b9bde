// What one HTTP/1.1 request may look like on the wire before the HTTP library sees it. The
// connection reads the head with these rules, decides the body's length itself (Content-Length
// or none at all: a request without it has an empty body) and hands the library one request
// rebuilt from what was parsed here, so the library never reads the socket and never meets a
// line, a head or a body longer than the caps below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/guard.h"

namespace web {

inline constexpr std::size_t kMaxLineBytes = 8 * 1024;   // the request line, each header line (CRLF included)
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;  // request line, headers and blank line

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  // As sent, in order, without Content-Length and a 100-continue expectation.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t content_length = 0;
  bool expect_continue = false;  // the client waits for "100 Continue" before sending the body
};

// Finds the end of one request head in the bytes buffered so far, enforcing the line, header
// count and head size caps as the bytes arrive, so an endless line is refused after 8 KiB and
// not after the client gives up. Keeps its place between calls: a slow client may deliver the
// head a byte per read, and rescanning from the start would cost quadratic time.
class HeadScanner {
 public:
  enum class State { NeedMore, Complete, Refused };
  State scan(std::string_view buffered);
  // With Complete: the head is buffered[start(), end()), blank line included. Blank lines a
  // client left before the request line are skipped.
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  // With Refused: why.
  const Refusal& refusal() const { return refusal_; }

 private:
  State refuse(int status, const char* error);
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t lines_ = 0;
  Refusal refusal_{0, {}};
};

// Parses a complete head (as found by HeadScanner). Refuses what the library would read
// differently from us or what could make a body's length ambiguous: malformed lines, folded
// headers, control characters, several or odd Content-Length values, Transfer-Encoding (a
// chunked body would slip past the length cap), compressed bodies (64 KiB can inflate to
// gigabytes) and bodies over the cap.
std::variant<RequestHead, Refusal> parse_head(std::string_view head);

// The path part of a request target, undecoded ("/api/x" of "/api/x?a=1").
std::string_view target_path(std::string_view target);

// The head the library is given: the request line and headers as parsed, with the body's
// length always stated.
std::string normalised_head(const RequestHead& head);

}  // namespace web
