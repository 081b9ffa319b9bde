/*
 * Extraction runs in three passes over the archive. The first turns each entry into an Entry
 * record and refuses bad names before the disk is touched; the second creates folders and files;
 * the third creates links and then resolves them all on disk. Folders are reached through
 * descriptors opened one component at a time from the destination, so a link in the tree cannot
 * redirect a write. The order matters: files are written while the archive's links do not yet
 * exist, and links are resolved only when all are in place.
 */
#include "platform/unzip.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zip.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so each descriptor is
// closed once, including on the early returns below.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Closes the descriptor held so far before taking the new one; the self check above keeps
      // this from closing the one being moved.
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct ZipCloser {
  // Discarding closes the archive without writing anything back, which suits one opened read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

enum class Kind { Directory, File, Link };

struct Entry {
  // Data is reopened by position, not by name, so two entries with the same name each yield their
  // own content.
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> parts;  // the name's path components, no ".", "..", or empty parts
  Kind kind = Kind::File;
  mode_t mode = 0644;
};

// Reads errno, so it must run straight after the failing call, before another call can change it.
std::string sys_error(const std::string& what, const std::string& name) {
  return what + " " + name + ": " + std::strerror(errno);
}

// The name's components, or none when the name is absolute, empty or climbs with "..".
std::optional<std::vector<std::string>> split_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets a trailing slash give one last empty part, which is dropped: "a//./b/" yields "a"
  // and "b".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Opens (creating when missing) the directory `parts[0..count)` below `root`, never following a
// link on the way.
std::optional<Fd> open_dir(int root, const std::vector<std::string>& parts, std::size_t count, std::string& error) {
  // A duplicate, so that closing `current` on the way down leaves the caller's `root` open for the
  // next entry. With `count` 0 this duplicate is the result.
  Fd current(::dup(root));
  if (current.fd < 0) {
    error = sys_error("tidak bisa membuka", ".");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    // An existing name is accepted here whatever it is; the open below then fails if it is a file
    // or a link.
    if (::mkdirat(current.fd, part, 0755) != 0 && errno != EEXIST) {
      error = sys_error("tidak bisa membuat folder", parts[i]);
      return std::nullopt;
    }
    Fd next(::openat(current.fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      error = sys_error("bukan folder", parts[i]);
      return std::nullopt;
    }
    // Closes the parent, so however deep the path, at most two descriptors are held at a time.
    current = std::move(next);
  }
  return current;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was written and tries
    // again when a signal interrupts it.
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// True when `inner` is `root` or lies below it (both canonical).
bool is_within(const fs::path& root, const fs::path& inner) {
  // Compares whole components, not characters: "/tmp/out2" is not within "/tmp/out", though the
  // text starts the same.
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

// A link target may only name something below the archive's root, judged by its text alone
// relative to the link's own folder.
bool target_stays_inside(const std::vector<std::string>& link_parts, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  // Needs at least one part, which the first pass ensures for links. For a link "a/b/l" the depth
  // starts at 2: "../../x" goes 1, 0, 1 and passes, while a third ".." meets depth 0 and is
  // refused.
  std::size_t depth = link_parts.size() - 1;  // the folder holding the link
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Empties `dest` but keeps the folder itself. remove_all deletes a link, not what it points to, so
// nothing outside is touched.
void clear_folder(const fs::path& dest) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

std::optional<std::string> extract_zip(const fs::path& zip_path, const fs::path& dest, const UnzipLimits& limits) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &zerr));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = "arsip zip tidak bisa dibuka: " + std::string(zip_error_strerror(&e));
    zip_error_fini(&e);
    return text;
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return "arsip zip rusak";
  if (static_cast<std::uint64_t>(count) > limits.max_entries) return "arsip zip berisi terlalu banyak entri";

  // Every name is checked before anything is written.
  std::vector<Entry> entries;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return "arsip zip rusak";
    Entry e;
    e.index = i;
    e.name = raw;
    auto parts = split_name(e.name);
    if (!parts) return "nama di luar folder tujuan ditolak: " + e.name;
    e.parts = std::move(*parts);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0) return "arsip zip rusak";
    // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
    // file with rwxr-xr-x. For other systems 0 leaves the kind to the trailing slash and the mode
    // at its default.
    mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(unix_mode)) {
      e.kind = Kind::Link;
    } else if (e.name.back() == '/' || S_ISDIR(unix_mode)) {
      e.kind = Kind::Directory;
    } else {
      e.kind = Kind::File;
      // Only the permission bits, and always readable and writable by the owner.
      if (unix_mode & 0777) e.mode = (unix_mode & 0777) | 0600;
    }
    // A name such as "." has no parts left. Only a directory may be like that (it means `dest`
    // itself); the later passes take `parts.back()` and `parts.size() - 1` of files and links.
    if (e.parts.empty() && e.kind != Kind::Directory) return "nama di luar folder tujuan ditolak: " + e.name;
    entries.push_back(std::move(e));
  }

  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return sys_error("folder tujuan tidak bisa dibuka", dest.string());

  std::uint64_t total = 0;
  std::vector<char> buffer(1 << 16);
  for (const Entry& e : entries) {
    if (e.kind == Kind::Link) continue;
    std::string error;
    // Folders to open: "a/b/" needs both parts, "a/b/c.txt" only the first two, as the last is the
    // file.
    const std::size_t folder_depth = e.kind == Kind::Directory ? e.parts.size() : e.parts.size() - 1;
    auto folder = open_dir(root.fd, e.parts, folder_depth, error);
    if (!folder) return error;
    if (e.kind == Kind::Directory) continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive.get(), e.index, 0));
    if (!in) return "entri tidak bisa dibaca: " + e.name;
    // A repeated file name truncates and replaces the earlier file; the owner write bit that every
    // mode carries lets it be reopened.
    Fd out(::openat(folder->fd, e.parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode));
    if (out.fd < 0) return sys_error("tidak bisa menulis", e.name);
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) return "entri tidak bisa dibaca: " + e.name;
      if (n == 0) break;
      // Counts bytes as they are unpacked, across all files and before each write, so the limit
      // does not depend on sizes the archive declares.
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_total_bytes) return "isi arsip zip terlalu besar";
      if (!write_all(out.fd, buffer.data(), static_cast<std::size_t>(n)))
        return sys_error("tidak bisa menulis", e.name);
    }
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(out.fd, e.mode) != 0) return sys_error("tidak bisa mengatur izin", e.name);
  }

  // Links come last, so no file above was written through one.
  std::vector<const Entry*> links;
  for (const Entry& e : entries) {
    if (e.kind != Kind::Link) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive.get(), e.index, 0));
    if (!in) return "entri tidak bisa dibaca: " + e.name;
    char target[4097];
    zip_int64_t n = zip_fread(in.get(), target, sizeof target - 1);
    // A full buffer may mean a cut-off target, so 4096 bytes are refused and 4095 is the longest
    // accepted.
    if (n <= 0 || n == static_cast<zip_int64_t>(sizeof target - 1)) return "tautan tidak sah: " + e.name;
    std::string text(target, static_cast<std::size_t>(n));
    // symlinkat stops at a NUL, so a target containing one would create a different link from the
    // text checked.
    if (text.find('\0') != std::string::npos || !target_stays_inside(e.parts, text)) {
      clear_folder(dest);
      return "tautan ke luar folder tujuan ditolak: " + e.name;
    }
    std::string error;
    auto folder = open_dir(root.fd, e.parts, e.parts.size() - 1, error);
    if (!folder) return error;
    // Fails if the name already exists, so a link never replaces an earlier file or link.
    if (::symlinkat(text.c_str(), folder->fd, e.parts.back().c_str()) != 0)
      return sys_error("tidak bisa membuat tautan", e.name);
    links.push_back(&e);
  }

  // Links through other links can still lead out although each one's text stays inside ("a" to
  // "b/../x" with "b" to "."): resolve them all now that every one exists.
  std::error_code ec;
  // `dest` may itself be reached through links; the resolved paths below can only be compared with
  // its resolved form.
  const fs::path canonical_root = fs::canonical(dest, ec);
  if (ec) return "folder tujuan tidak bisa dibaca: " + ec.message();
  for (const Entry* e : links) {
    fs::path link = dest;
    for (const auto& part : e->parts) link /= part;
    // Both the link and its target text: a dangling link resolves only through its text.
    fs::path through_link = fs::weakly_canonical(link, ec);
    bool inside = !ec && is_within(canonical_root, through_link);
    if (inside) {
      fs::path text = fs::read_symlink(link, ec);
      // The text is relative to the link's own folder. The weak form accepts a target that does
      // not exist, so a dangling link inside `dest` is kept.
      fs::path through_text = ec ? fs::path() : fs::weakly_canonical(link.parent_path() / text, ec);
      inside = !ec && is_within(canonical_root, through_text);
    }
    if (!inside) {
      clear_folder(dest);
      return "tautan ke luar folder tujuan ditolak: " + e->name;
    }
  }
  return std::nullopt;
}

}  // namespace platform
