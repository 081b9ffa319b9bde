// The data folder's JSON files (settings, calibrations, device list, caches), read tolerantly and
// written atomically. Every owner module reads and writes its file through these two calls, so
// a hand-edited, truncated or hostile file can never crash or hang the program, and a crash in
// the middle of a save never leaves half a file behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace common {

// Larger files are not data files of ours: the biggest (a zone list) is a few kilobytes.
inline constexpr std::size_t kMaxDataFileBytes = 1024 * 1024;

// The file's JSON, or null when it is missing, not a regular file (a directory, a named pipe),
// larger than kMaxDataFileBytes, nested deeper than kMaxJsonDepth or not valid JSON: every data
// file reads as absent in those cases. A file that exists but cannot be used is reported with
// one line on standard error naming it and the reason; a missing file is normal and silent.
nlohmann::json read_json_file(const std::filesystem::path& file);

// Writes `text` to a temporary file beside `file`, flushes it to disk and renames it over `file`,
// creating the folder when missing. Writers of the same file are serialised, so two saves at
// once leave one of them whole. The error text when it fails; the old file is then untouched.
std::optional<std::string> write_file_atomic(const std::filesystem::path& file, const std::string& text);

// Read, change and write back as one step against other writers of the same file (two settings
// saves at once both keep their keys). `change` receives the current JSON (null when absent or
// unusable) and returns the text to write.
std::optional<std::string> update_file_atomic(const std::filesystem::path& file,
                                              const std::function<std::string(nlohmann::json current)>& change);

}  // namespace common
