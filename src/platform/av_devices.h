// Names of the computer's video capture devices, as hints for the camera picker. macOS asks
// AVFoundation; Linux reads the V4L2 device names the kernel publishes. The names are hints only:
// their order need not match the capture indices the webcam source opens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The names of this platform's video devices, in the order the platform gives them: empty when
// the platform looked and found none, none at all when it cannot list its devices (then only
// numbered guesses can be offered).
std::optional<std::vector<std::string>> video_device_names();

// Linux: `<root>/videoN/name` for every videoN below `root` (normally /sys/class/video4linux),
// ordered by N; a missing `root` means no video devices. Unreadable entries are skipped, and so
// are a device's further nodes (its `index` above 0: metadata, not a picture); names are trimmed
// and made valid UTF-8.
std::vector<std::string> v4l2_device_names(const std::filesystem::path& root);

}  // namespace platform
