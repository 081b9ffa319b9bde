#include "web/connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "web/framing.h"
#include "web/message.h"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` has something to read (or an end or error to report) before `deadline`.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    int wait = millis_until(deadline);
    if (wait == 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool wait_writable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & POLLOUT) && !(p.revents & POLLERR);
}

// Everything or nothing; each wait for room in the socket is bounded by `timeout`.
bool send_all(int fd, const char* data, std::size_t size, std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  while (sent < size) {
    if (!wait_writable(fd, timeout)) return false;
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// One request, already read whole, for the library to parse; its answer goes to the socket.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, std::chrono::milliseconds write_timeout)
      : fd_(fd), in_(std::move(request)), write_timeout_(write_timeout) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return wait_writable(fd_, write_timeout_); }
  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, size);
    pos_ += size;
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return send_all(fd_, ptr, size, write_timeout_) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string in_;
  std::size_t pos_ = 0;
  std::chrono::milliseconds write_timeout_;
};

// Whether the request that starts the buffered bytes names an /api/ path, so its refusal is
// answered in JSON like every other /api/ answer; the request line may be incomplete.
bool names_api_path(std::string_view buffered) {
  while (buffered.substr(0, 2) == "\r\n") buffered.remove_prefix(2);
  auto sp = buffered.find(' ');
  if (sp == std::string_view::npos || sp > 16) return false;
  return is_api_path(buffered.substr(sp + 1));
}

class SocketOut final : public AnswerOut {
 public:
  SocketOut(int fd, std::chrono::milliseconds write_timeout) : fd_(fd), write_timeout_(write_timeout) {}
  bool send(std::string_view bytes) override { return send_all(fd_, bytes.data(), bytes.size(), write_timeout_); }
  bool peer_closed() override {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
    // Readable: bytes the client sent after its request (ignored by a stream), or its end.
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  int fd_;
  std::chrono::milliseconds write_timeout_;
};

class Session {
 public:
  Session(int fd, Connections::Id id, Connections& connections, const ConnectionLimits& limits,
          const ParsedRequestServer& serve, const std::function<bool()>& stopping)
      : fd_(fd), id_(id), connections_(connections), limits_(limits), serve_(serve), stopping_(stopping) {}

  void run() {
    for (std::size_t served = 0; served < limits_.max_requests; ++served) {
      if (!connections_.set_phase(id_, Connections::Phase::Waiting)) return;
      if (buf_.empty() && !receive(Clock::now() + limits_.idle)) return;  // nothing came, or the end
      if (!connections_.set_phase(id_, Connections::Phase::Reading)) return;

      const auto head_deadline = Clock::now() + limits_.head;
      HeadScanner scanner;
      HeadScanner::State state;
      while ((state = scanner.scan(buf_)) == HeadScanner::State::NeedMore)
        if (!receive(head_deadline)) return;
      if (state == HeadScanner::State::Refused) return refuse(scanner.refusal());

      auto parsed = parse_head(std::string_view(buf_).substr(scanner.start(), scanner.end() - scanner.start()));
      if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(*refusal);
      RequestHead& head = std::get<RequestHead>(parsed);

      const std::size_t body_end = scanner.end() + head.content_length;
      if (buf_.size() < body_end) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (head.expect_continue && !send_all(fd_, kContinue.data(), kContinue.size(), limits_.write)) return;
        const auto body_deadline = Clock::now() + limits_.body;
        while (buf_.size() < body_end)
          if (!receive(body_deadline)) return;
      }
      std::string body = buf_.substr(scanner.end(), head.content_length);
      buf_.erase(0, body_end);  // what follows is the next request's

      if (!connections_.set_phase(id_, Connections::Phase::Serving)) return;
      SocketOut out(fd_, limits_.write);
      const bool last = served + 1 >= limits_.max_requests || stopping_();
      const bool keep = serve_(head, body, out, last);
      if (!keep || last) return close_after_answer();
    }
  }

 private:
  // Appends what the client sends next; false on its end, an error or the deadline.
  bool receive(Clock::time_point deadline) {
    char chunk[kReadChunk];
    for (;;) {
      if (!wait_readable(fd_, deadline)) return false;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return false;
    }
  }

  void refuse(const Refusal& refusal) {
    ErrorAnswer answer = error_answer(names_api_path(buf_), refusal.error);
    std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " " + status_text(refusal.status) +
                      "\r\nContent-Type: " + answer.content_type +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      answer.body;
    buf_.clear();
    buf_.shrink_to_fit();
    if (send_all(fd_, out.data(), out.size(), limits_.write)) close_after_answer();
  }

  // Closing with unread bytes in the socket makes the kernel reset the connection, and a reset
  // can destroy the answer before the client reads it: stop sending, then drop whatever still
  // arrives for a short while. The connection is the first to go when room is needed meanwhile.
  void close_after_answer() {
    if (!connections_.set_phase(id_, Connections::Phase::Closing)) return;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + limits_.linger;
    char chunk[kReadChunk];
    while (wait_readable(fd_, deadline)) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  int fd_;
  Connections::Id id_;
  Connections& connections_;
  const ConnectionLimits& limits_;
  const ParsedRequestServer& serve_;
  const std::function<bool()>& stopping_;
  std::string buf_;  // received and not yet handed on: at most a head, a body and one read
};

}  // namespace

void serve_connection(int fd, Connections& connections, const ConnectionLimits& limits,
                      const ParsedRequestServer& serve, const std::function<bool()>& stopping) {
  // A descriptor inherited by a program the detector starts would keep the connection open.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (auto id = connections.enter(fd)) {
    Session(fd, *id, connections, limits, serve, stopping).run();
    connections.leave(*id);
  }
  ::close(fd);
}

void serve_connection(int fd, Connections& connections, const ConnectionLimits& limits, const RequestServer& serve,
                      const std::function<bool()>& stopping) {
  const ParsedRequestServer parsed = [&serve, &limits, fd](RequestHead& head, std::string& body, AnswerOut&,
                                                           bool last) {
    std::string request = normalised_head(head);
    request += body;
    RequestStream stream(fd, std::move(request), limits.write);
    bool closed = false;
    return serve(stream, last, closed) && !closed;
  };
  serve_connection(fd, connections, limits, parsed, stopping);
}

}  // namespace web
