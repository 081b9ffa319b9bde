// Copying a file the way an installer does: contents, permission bits and access/modification
// times, replacing whatever was at the destination (a link there is replaced, not followed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The error text when it fails.
std::optional<std::string> copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
