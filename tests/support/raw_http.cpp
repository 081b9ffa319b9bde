/*
 * Talks to a loopback server over a bare socket, so tests can send arbitrary bytes and see exactly
 * what comes back and when the connection ends. Everything read gathers in `received_`, and
 * `closed_` is set once a read finds the end or an error. The parsing helpers work on that
 * accumulated text and touch no socket.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

int connect_loopback(int port, bool wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without `wait` the socket is non-blocking, so EINPROGRESS means the connect is still under way
  // and the descriptor is kept.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string raw_exchange(int port, const std::string& request, int timeout_ms, bool* closed) {
  RawConnection c(port);
  c.send(request);  // the server may refuse before reading everything
  c.read_to_close(timeout_ms);
  if (closed) *closed = c.closed();
  return c.received();
}

int status_of(const std::string& response) {
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9; anything shorter or different
  // gives 0.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::vector<RawResponse> complete_responses(const std::string& received) {
  std::vector<RawResponse> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t head_end = received.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    RawResponse r;
    r.head = received.substr(at, head_end - at);
    r.status = status_of(r.head);
    std::size_t body_start = head_end + 4;
    // An interim 100 has no body and is not the answer itself, so parsing resumes right after its
    // head.
    if (r.status == 100) {
      at = body_start;
      continue;
    }
    // Lowercasing keeps the length, so an offset found in the copy also fits `r.head`. The search
    // text is 17 characters long, hence `cl + 17` for the value.
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) break;  // a stream: never whole
    std::size_t length = std::stoul(r.head.substr(cl + 17));
    // With a length of 10 and only 6 body bytes received, the response is left out and parsing
    // ends.
    if (received.size() < body_start + length) break;
    r.body = received.substr(body_start, length);
    out.push_back(std::move(r));
    at = body_start + length;
  }
  return out;
}

RawConnection::RawConnection(int port, bool wait) : fd_(connect_loopback(port, wait)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process. A short send loops on from `sent`.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;

    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawConnection::read_until(const std::function<bool(const std::string&)>& done, int timeout_ms) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  // The condition is tested before any read, so bytes left from an earlier call can satisfy it
  // without waiting.
  while (!done(received_)) {
    if (closed_) return false;
    // Recomputed on each pass, so data trickling in or an interrupted poll cannot stretch the
    // total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;  // an orderly close or a reset
      // Going round again gives `done` one last look after the close, which read_to_close() relies
      // on, as its condition is `closed_` itself.
      continue;
    }
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::read_to_close(int timeout_ms) {
  read_until([this](const std::string&) { return closed_; }, timeout_ms);
  return closed_;
}

bool RawConnection::peer_closed() {
  if (fd_ < 0 || closed_) return true;
  char buf[4096];
  for (;;) {
    // Waiting data must be drained before the close behind it shows; it is kept in `received_` for
    // later checks. An empty but open connection gives EAGAIN and so false.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    closed_ = true;
    return true;
  }
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace testsupport
