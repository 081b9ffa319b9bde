#include "boards/ota_file_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boards {

namespace {

using Clock = std::chrono::steady_clock;

// Few boards fetch at once; a stray client beyond this waits for room or is dropped while idle.
constexpr std::size_t kMaxConnections = 8;
constexpr std::size_t kChunk = 64 * 1024;

// The name as it stands in a URL: file names come from manifest texts, and a blank or a "%" in
// one would otherwise make an address the board cannot request.
std::string url_path_of(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : name) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool write_text(httplib::Stream& stream, const std::string& text) {
  return stream.write(text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void refuse(httplib::Stream& stream, int status, const char* reason, const std::string& extra_header = "") {
  const std::string body = std::string(reason) + "\n";
  write_text(stream, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_header +
                         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<OneShotFileServer> OneShotFileServer::start(const std::filesystem::path& file, const std::string& host,
                                                            std::vector<std::uint32_t> peers, double seconds,
                                                            std::string& error) {
  if (peers.empty()) {
    error = "tidak ada alamat papan yang boleh mengambil";
    return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;  // the system picks a free port
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "alamat tidak sah: " + host;
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = "port di " + host + " tidak bisa dibuka: " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<OneShotFileServer> server(
      new OneShotFileServer(file, fd, ntohs(addr.sin_port), host, std::move(peers)));
  if (server->wake_[0] < 0) {
    error = "pipa tidak bisa dibuat";
    return nullptr;
  }
  server->acceptor_.start([s = server.get(), seconds](common::StopSignal&) { s->accept_loop(seconds); });
  return server;
}

OneShotFileServer::OneShotFileServer(std::filesystem::path file, int listen_fd, int port, const std::string& host,
                                     std::vector<std::uint32_t> peers)
    : file_(std::move(file)),
      target_(url_path_of(file_.filename().string())),
      peers_(std::move(peers)),
      port_(port),
      url_("http://" + host + ":" + std::to_string(port) + target_),
      listen_fd_(listen_fd),
      connections_(kMaxConnections) {
  if (::pipe(wake_) == 0) {
    ::fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
  } else {
    wake_[0] = wake_[1] = -1;
  }
  // A board may pause reading while it writes its flash.
  limits_.write = std::chrono::seconds(30);
  limits_.max_requests = 1;  // every answer is its connection's last
  stopping_ = [] { return false; };
  serve_ = [this](httplib::Stream& stream, bool, bool&) { return answer(stream); };
}

OneShotFileServer::~OneShotFileServer() {
  {
    std::lock_guard lk(m_);
    closing_ = true;
  }
  idle_.notify_all();
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  }
  connections_.shut_down();  // ends answers under way; frees an accept waiting for room
  acceptor_.stop();
  connections_.close_all();
  close_listener();
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

bool OneShotFileServer::busy() const {
  std::lock_guard lk(m_);
  return active_ > 0;
}

void OneShotFileServer::close_listener() {
  std::lock_guard lk(m_);
  close_fd(listen_fd_);
}

void OneShotFileServer::accept_loop(double seconds) {
  int listen_fd = -1;
  {
    std::lock_guard lk(m_);
    listen_fd = listen_fd_;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[1].revents) break;  // closing
    if (!(fds[0].revents & POLLIN)) break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (fd >= 0 &&
        (peer.sin_family != AF_INET || std::find(peers_.begin(), peers_.end(), peer.sin_addr.s_addr) == peers_.end())) {
      ::close(fd);  // not the board: nothing is read from it or said to it
      continue;
    }
    if (fd < 0) {
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wake_[0], POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) break;
      }
      continue;
    }
    {
      std::lock_guard lk(m_);
      ++active_;
    }
    connections_.start([this, fd] {
      web::serve_connection(fd, connections_, limits_, serve_, stopping_);
      {
        std::lock_guard lk(m_);
        --active_;
      }
      idle_.notify_all();
    });
  }
  close_listener();  // the port is free again; nothing more is accepted
  // Answers under way finish on their own threads; the server counts as finished after them.
  std::unique_lock lk(m_);
  idle_.wait(lk, [this] { return active_ == 0 || closing_; });
}

bool OneShotFileServer::answer(httplib::Stream& stream) const {
  // The connection layer hands over one whole request: request line, headers, body.
  std::string request;
  char buf[4096];
  while (stream.is_readable()) {
    const ssize_t n = stream.read(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    if (request.find("\r\n") != std::string::npos) break;
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  const std::string target = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);

  const bool head = method == "HEAD";
  if (!head && method != "GET") {
    refuse(stream, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n");
    return false;
  }
  if (target != target_) {
    refuse(stream, 404, "Not Found");
    return false;
  }
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_fd(fd);
    refuse(stream, 404, "Not Found");
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool ok = write_text(stream, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(size) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  std::uint64_t sent = 0;
  std::string chunk(kChunk, '\0');
  while (ok && !head && sent < size) {
    const ssize_t n = ::read(fd, chunk.data(), std::min<std::uint64_t>(kChunk, size - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: the board sees a short body and refuses it
    ok = stream.write(chunk.data(), static_cast<std::size_t>(n)) == n;
    sent += static_cast<std::uint64_t>(n);
  }
  close_fd(fd);
  return false;
}

}  // namespace boards
