// Reading a value from a property list (XML or binary), as an application bundle's
// Contents/Info.plist, with libplist: the same on macOS and everywhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct PlistText {
  bool readable = false;             // the file exists and parses as a property list
  std::optional<std::string> value;  // the key's text; none when missing or not a string
};

// The text under `key` of the top-level dictionary in `file`. Files over 4 MiB are not read:
// an Info.plist is a few kilobytes.
PlistText read_plist_text(const std::filesystem::path& file, const std::string& key);

}  // namespace platform
