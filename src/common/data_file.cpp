#include "common/data_file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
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

std::mutex& notices_mutex() {
  static std::mutex m;
  return m;
}
// Files moved aside and not yet shown; a handful at most over a run.
std::vector<SetAside>& notices() {
  static std::vector<SetAside> list;
  return list;
}

std::string folder_key(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal().string();
}

std::string stamp_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// Moves `file` to a free `.rusak-` name without ever replacing another file: link() refuses a
// name that exists; where hard links are not available, an existence check and rename stand in
// (the caller holds the file's mutex, and only this code makes such names).
std::optional<fs::path> move_to_free_name(const fs::path& file) {
  const std::string base = file.string() + ".rusak-" + stamp_now();
  for (int n = 1; n <= 1000; ++n) {
    const fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::link(file.c_str(), target.c_str()) == 0) {
      if (::unlink(file.c_str()) == 0) return target;
      ::unlink(target.c_str());
      return std::nullopt;
    }
    if (errno == EEXIST) continue;
    std::error_code ec;
    if (fs::exists(target, ec)) continue;
    if (::rename(file.c_str(), target.c_str()) == 0) return target;
    return std::nullopt;
  }
  return std::nullopt;
}

// The caller holds the file's mutex.
std::optional<fs::path> set_aside_locked(const fs::path& file, const std::string& reason) {
  auto moved = move_to_free_name(file);
  if (!moved) {
    const int saved = errno;
    std::cerr << "[data] " << file.filename().string() << " tidak bisa dipakai (" << reason
              << ") dan tidak bisa dipindahkan: " << std::strerror(saved) << " (" << file.string() << ")" << std::endl;
    return std::nullopt;
  }
  std::cerr << "[data] " << file.filename().string() << " tidak bisa dipakai (" << reason << "); isinya disimpan di "
            << moved->string() << std::endl;
  std::lock_guard lk(notices_mutex());
  notices().push_back({file, *moved, reason});
  return moved;
}

}  // namespace

namespace {

// What reading a data file found. `unusable` names why a regular file with content could not be
// used; such a file is one the user may want back. Other failures (not a regular file, cannot be
// opened or read) are reported but are not the file's content's fault.
struct Loaded {
  nlohmann::json doc;  // null unless the file parsed
  std::optional<std::string> unusable;
};

bool only_blanks(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

Loaded load(const fs::path& file) {
  Loaded out;
  // Non-blocking, so a named pipe in the file's place cannot hold the start-up; the type check
  // on the open descriptor then turns it (or a directory, or a device) away.
  Fd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) report(file, std::strerror(errno));
    return out;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    report(file, "bukan file biasa");
    return out;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxDataFileBytes) {
    out.unusable = "terlalu besar (" + std::to_string(st.st_size) + " byte)";
    return out;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report(file, std::strerror(errno));
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since the size check.
    if (text.size() > kMaxDataFileBytes) {
      out.unusable = "terlalu besar";
      return out;
    }
  }
  if (json_depth(text) > kMaxJsonDepth) {
    out.unusable = "JSON terlalu dalam";
    return out;
  }
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // An empty file holds nothing to keep (a save cut off before it wrote anything).
    if (!only_blanks(text)) out.unusable = "bukan JSON yang sah";
    return out;
  }
  out.doc = std::move(doc);
  return out;
}

// Under the file's mutex: the usable document, or null with an unusable file moved aside.
nlohmann::json load_kept(const fs::path& file, const Shape& shape) {
  Loaded got = load(file);
  if (!got.unusable && !got.doc.is_null() && shape && !shape(got.doc)) got.unusable = "isinya tidak sesuai bentuknya";
  if (!got.unusable) return std::move(got.doc);
  set_aside_locked(file, *got.unusable);
  return nullptr;
}

}  // namespace

nlohmann::json read_json_file(const fs::path& file) {
  Loaded got = load(file);
  if (got.unusable) report(file, *got.unusable);
  return std::move(got.doc);
}

nlohmann::json read_kept_json_file(const fs::path& file, const Shape& shape) {
  std::lock_guard lk(file_mutex(file));
  return load_kept(file, shape);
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

std::optional<std::string> write_kept_file_atomic(const fs::path& file, const std::string& text, const Shape& shape) {
  std::lock_guard lk(file_mutex(file));
  load_kept(file, shape);
  return write_locked(file, text);
}

std::optional<std::string> update_kept_file_atomic(const fs::path& file,
                                                   const std::function<std::string(nlohmann::json current)>& change,
                                                   const Shape& shape) {
  std::lock_guard lk(file_mutex(file));
  return write_locked(file, change(load_kept(file, shape)));
}

std::optional<fs::path> set_aside(const fs::path& file, const std::string& reason) {
  std::lock_guard lk(file_mutex(file));
  return set_aside_locked(file, reason);
}

std::vector<SetAside> take_set_aside(const fs::path& dir) {
  const std::string wanted = folder_key(dir);
  std::vector<SetAside> out;
  std::lock_guard lk(notices_mutex());
  auto& all = notices();
  for (auto it = all.begin(); it != all.end();) {
    if (folder_key(it->original.parent_path()) == wanted) {
      out.push_back(std::move(*it));
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace common
