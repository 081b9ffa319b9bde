#include "platform/av_devices.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "common/utf8.h"

namespace platform {

namespace {

// A device name is one short line; anything longer is not a name.
constexpr std::size_t kMaxNameBytes = 256;

// N of "videoN", or none for any other entry.
std::optional<int> video_index(const std::string& entry) {
  constexpr std::string_view prefix = "video";
  if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  int n = 0;
  const char* first = entry.data() + prefix.size();
  const char* last = entry.data() + entry.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last || n < 0) return std::nullopt;
  return n;
}

std::optional<std::string> read_name(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxNameBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  return common::repair_utf8(text);
}

}  // namespace

std::vector<std::string> v4l2_device_names(const std::filesystem::path& root) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto index = video_index(it->path().filename().string());
    if (!index) continue;
    // A camera's second node carries metadata: one camera, one entry.
    if (auto node = read_name(it->path() / "index"); node && *node != "0") continue;
    if (auto name = read_name(it->path() / "name")) found.emplace_back(*index, std::move(*name));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& [index, name] : found) names.push_back(std::move(name));
  return names;
}

#if defined(__APPLE__)
// AVFoundation's `AVCaptureDevice devicesWithMediaType:AVMediaTypeVideo`, each device's
// `localizedName` in the order returned, belongs here. It needs an Objective-C++ file and the
// AVFoundation framework, neither of which this build has yet; until then macOS lists no names
// and the picker shows the numbered guesses.
std::optional<std::vector<std::string>> video_device_names() { return std::nullopt; }
#elif defined(__linux__)
std::optional<std::vector<std::string>> video_device_names() { return v4l2_device_names("/sys/class/video4linux"); }
#else
std::optional<std::vector<std::string>> video_device_names() { return std::nullopt; }
#endif

}  // namespace platform
