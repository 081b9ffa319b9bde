// Unpacking a zip archive (a release) into an empty folder with libzip, standing in for the macOS
// `ditto -x -k`. The archive decides names, so nothing it says may reach outside the folder:
// names that are absolute or climb with "..", and links whose target lies outside, refuse the
// whole archive; files are created without following any link on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct UnzipLimits {
  std::uint64_t max_total_bytes = 4ull << 30;  // unpacked bytes of all files together
  std::uint64_t max_entries = 200000;
};

// Unpacks `zip` into the existing folder `dest`. Unix permission bits stored in the archive are
// kept (without set-id bits), so executables stay executable; symbolic links are recreated when
// they stay inside `dest`. The error text when it fails, none on success. A refused archive
// (bad names, links pointing out) leaves `dest` empty; an I/O failure leaves what was unpacked.
std::optional<std::string> extract_zip(const std::filesystem::path& zip, const std::filesystem::path& dest,
                                       const UnzipLimits& limits = {});

}  // namespace platform
