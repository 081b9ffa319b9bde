#include "common/data_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_rules.h"

namespace common {

namespace fs = std::filesystem;

namespace {

void report(const fs::path& file, const std::string& reason) {
  std::cerr << "[data] " << file.filename().string() << " diabaikan: " << reason << " (" << file.string() << ")"
            << std::endl;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One mutex per file path, created on first use and kept: the set of data files is small.
std::mutex& file_mutex(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lk(registry_mutex);
  auto& slot = registry[fs::absolute(file).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

nlohmann::json read_json_file(const fs::path& file) {
  // Non-blocking, so a named pipe in the file's place cannot hold the start-up; the type check
  // on the open descriptor then turns it (or a directory, or a device) away.
  Fd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) report(file, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    report(file, "bukan file biasa");
    return nullptr;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxDataFileBytes) {
    report(file, "terlalu besar (" + std::to_string(st.st_size) + " byte)");
    return nullptr;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report(file, std::strerror(errno));
      return nullptr;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since the size check.
    if (text.size() > kMaxDataFileBytes) {
      report(file, "terlalu besar");
      return nullptr;
    }
  }
  if (json_depth(text) > kMaxJsonDepth) {
    report(file, "JSON terlalu dalam");
    return nullptr;
  }
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    if (!text.empty()) report(file, "bukan JSON yang sah");
    return nullptr;
  }
  return doc;
}

namespace {

// The caller holds the file's mutex.
std::optional<std::string> write_locked(const fs::path& file, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return "tidak bisa membuat folder " + file.parent_path().string() + ": " + ec.message();

  const fs::path tmp = file.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return "tidak bisa menulis " + tmp.string() + ": " + std::strerror(errno);
  bool ok = write_all(out.fd, text) && ::fsync(out.fd) == 0;
  int saved_errno = errno;
  ::close(out.fd);
  out.fd = -1;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (ok) saved_errno = errno;
    ::unlink(tmp.c_str());
    return "tidak bisa menulis " + file.string() + ": " + std::strerror(saved_errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_file_atomic(const fs::path& file, const std::string& text) {
  std::lock_guard lk(file_mutex(file));
  return write_locked(file, text);
}

std::optional<std::string> update_file_atomic(const fs::path& file,
                                              const std::function<std::string(nlohmann::json current)>& change) {
  std::lock_guard lk(file_mutex(file));
  return write_locked(file, change(read_json_file(file)));
}

}  // namespace common
