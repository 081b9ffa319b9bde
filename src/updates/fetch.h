// GET requests to the release server with libcurl: certificate and host-name verification (the
// CA bundle shipped with the application when it loads, else the system's trust store), no
// redirects, only http and https, a bound on connecting and on each wait for data, a deadline for
// the whole request and a cap on the body, since bodies are held in memory.
#pragma once

#include <cstddef>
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

}  // namespace updates
