// The application bundle the program runs from, and whether it can be replaced in place. On
// macOS the bundle is "<Name>.app/Contents/MacOS/<program>"; the same layout on another system
// (an installed tree shaped like a bundle) is treated alike.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The directory three levels above the executable, when its name ends in ".app" and it is a
// directory; otherwise none.
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& executable);

// The operating system's write-permission test for this user (as the real user id).
bool user_can_write(const std::filesystem::path& path);

// A bundle that cannot be replaced where it is: macOS started it from a randomised read-only
// copy ("/AppTranslocation/" in its path), or the bundle or the folder holding it is not writable.
bool bundle_translocated(const std::filesystem::path& bundle);

}  // namespace platform
