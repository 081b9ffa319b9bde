// The only file that sees the build-time release definitions (set in src/CMakeLists.txt).
#include "updates/release_settings.h"

#ifndef VORELIN_RELEASE_URL
#define VORELIN_RELEASE_URL ""
#endif
#ifndef VORELIN_UPDATE_PUBLIC_KEY
#define VORELIN_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VORELIN_CA_BUNDLE
#define VORELIN_CA_BUNDLE ""
#endif

namespace updates {

ReleaseSettings built_in_release_settings(const std::filesystem::path& resource_root, bool packaged) {
  ReleaseSettings s;
  s.server_url = VORELIN_RELEASE_URL;
  s.public_key_hex = VORELIN_UPDATE_PUBLIC_KEY;
  const std::string configured = VORELIN_CA_BUNDLE;
  if (!configured.empty()) s.ca_bundle = packaged ? resource_root / "ca-bundle.pem" : std::filesystem::path(configured);
  return s;
}

}  // namespace updates
