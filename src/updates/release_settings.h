// Where releases come from and who signs them: fixed when the application is built (CMake cache
// entries VORELIN_RELEASE_URL, VORELIN_UPDATE_PUBLIC_KEY and VORELIN_CA_BUNDLE) and handed to the
// update module as plain values, so tests can point it at their own server and key.
#pragma once

#include <filesystem>
#include <string>

namespace updates {

struct ReleaseSettings {
  std::string server_url;           // base URL of the release server; empty: not configured
  std::string public_key_hex;       // Ed25519 public key, 64 hex characters; empty: nothing verifies
  std::filesystem::path ca_bundle;  // CA certificates for the server; unusable: the system's store
};

// The settings this program was built with. The CA bundle ships as `ca-bundle.pem` in the
// resource folder of an installed (packaged) tree; a development build uses the configured file.
ReleaseSettings built_in_release_settings(const std::filesystem::path& resource_root, bool packaged);

}  // namespace updates
