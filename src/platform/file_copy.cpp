/*
 * Copies a file with its mode and times, returning error text at the first step that fails and
 * nothing on success.
 */
#include "platform/file_copy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace fs = std::filesystem;

std::optional<std::string> copy_file_keeping_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // Taken before the copy, since reading the source can change its access time.
  if (::stat(from.c_str(), &st) != 0) return from.string() + ": " + std::strerror(errno);
  std::error_code ec;
  // A missing destination is no error here.
  fs::remove(to, ec);
  if (ec) return to.string() + ": " + ec.message();
  if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec)
    return to.string() + ": " + (ec ? ec.message() : "tidak tersalin");
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return to.string() + ": " + std::strerror(errno);
#if defined(__APPLE__)
  const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  // Comes after the copy, because writing the contents sets a new modification time.
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return to.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace platform
