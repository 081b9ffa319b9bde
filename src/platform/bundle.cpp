/*
 * Finds the application bundle around an executable from its path, and tests by path and write
 * permission whether that bundle can be replaced.
 */
#include "platform/bundle.h"

#include <string>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

std::optional<fs::path> app_bundle_of(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  fs::path bundle = executable.parent_path().parent_path().parent_path();
  const std::string name = bundle.filename().string();
  std::error_code ec;
  // The size test also refuses a folder named just ".app". For /A/X.app/Contents/MacOS/x, `bundle`
  // is /A/X.app.
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0 || !fs::is_directory(bundle, ec))
    return std::nullopt;
  return bundle;
}

bool user_can_write(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool bundle_translocated(const fs::path& bundle) {
  return bundle.string().find("/AppTranslocation/") != std::string::npos || !user_can_write(bundle) ||
         !user_can_write(bundle.parent_path());
}

}  // namespace platform
