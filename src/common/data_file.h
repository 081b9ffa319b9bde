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
#include <vector>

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

// Files the user keeps (settings, calibrations, the board list, sessions waiting to be stored) are
// never silently replaced: what the program cannot use is moved aside first, so a hand edit with
// a typo or a half-written file can still be repaired by hand.
//
// `Shape` says whether a parsed document is one the owner can use.
using Shape = std::function<bool(const nlohmann::json&)>;

// As read_json_file, but a regular file that holds something (not only blanks) and cannot be
// used - too large, too deep, not JSON, or refused by `shape` - is moved aside (set_aside) and
// reads as absent. Missing files, folders, pipes and files that cannot be opened are left alone.
nlohmann::json read_kept_json_file(const std::filesystem::path& file, const Shape& shape);

// As write_file_atomic / update_file_atomic, with the current file moved aside first when it
// cannot be used (same rule as read_kept_json_file), in the same step against other writers.
std::optional<std::string> write_kept_file_atomic(const std::filesystem::path& file, const std::string& text,
                                                  const Shape& shape);
std::optional<std::string> update_kept_file_atomic(const std::filesystem::path& file,
                                                   const std::function<std::string(nlohmann::json current)>& change,
                                                   const Shape& shape);

struct SetAside {
  std::filesystem::path original;
  std::filesystem::path moved_to;
  std::string reason;
};

// Renames `file` to `NAME.rusak-YYYYMMDD-HHMMSS` (local time; "-2", "-3", ... appended when that
// name is taken, so two in one second never collide and the names sort by age), logs one line
// saying where, and remembers it for the settings page. The new path, or none when the file
// could not be moved (logged too). Serialised with the file's writers.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, const std::string& reason);

// The files of folder `dir` set aside since they were last taken, oldest first; each is given
// out once.
std::vector<SetAside> take_set_aside(const std::filesystem::path& dir);

}  // namespace common
