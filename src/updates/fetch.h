// GET requests to the release server with libcurl: certificate and host-name verification (the
// CA bundle shipped with the application when it loads, else the system's trust store), no
// redirects, only http and https, a bound on connecting and on each wait for data, a deadline for
// the whole request and a cap on the body. Small answers (manifests) are held in memory; release
// files are streamed to disk and hashed as they arrive, so memory stays flat whatever their size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace updates {

struct FetchLimits {
  double wait_seconds = 8;       // connecting, and each stretch without data
  double deadline_seconds = 60;  // the whole request
  std::size_t max_bytes = 256 * 1024;
  std::string too_large = "too_large";  // the reason text when the body passes max_bytes
};

struct FetchResult {
  std::optional<std::string> body;  // set when the server answered 2xx within the limits
  std::string error;                // short reason otherwise: "unreachable", "timeout", "tls_failed",
                                    // "http_<status>", the limit's text, "cancelled", "network_error"
};

// True when `file` holds at least one certificate OpenSSL can load.
bool ca_bundle_usable(const std::filesystem::path& file);

// `cancelled` is polled while the request runs; true ends it with "cancelled".
FetchResult fetch(const std::string& url, const std::filesystem::path& ca_bundle, const FetchLimits& limits,
                  const std::function<bool()>& cancelled = {});

struct FetchFileResult {
  bool ok = false;                        // the whole 2xx body is in the file
  std::uint64_t size = 0;                 // bytes written
  std::array<std::uint8_t, 32> sha256{};  // of exactly those bytes
  std::string error;                      // as for `fetch`, or "write_failed"
};

// The body written to `file` (created, or emptied first) and hashed as it arrives. When it fails
// the file is removed, so no partial download is left behind.
FetchFileResult fetch_to_file(const std::string& url, const std::filesystem::path& ca_bundle, const FetchLimits& limits,
                              const std::filesystem::path& file, const std::function<bool()>& cancelled = {});

}  // namespace updates
