/*
 * Downloads over libcurl into memory or into a file, with perform running the request for both.
 * The caller fills a Transfer with a sink and a cancel check; on_data hands chunks to the sink and
 * counts them, on_progress polls for cancellation, and flags left in the Transfer tell apart
 * failures that libcurl reports with the same code. A failure comes back as a short reason text,
 * and the body received before it is discarded.
 */
#include "updates/fetch.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "updates/verify.h"

namespace updates {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Shared by one request and its callbacks, so it must outlive perform. cancelled must point at a
// function object, though that object may be empty.
struct Transfer {
  std::function<bool(const char*, std::size_t)> sink;  // false: the data could not be kept
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool sink_failed = false;
  const std::function<bool()>* cancelled = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before the chunk is kept, so the sink never gets more than max_bytes in total. At the
  // default of 262144, with 262000 received, a chunk of 144 bytes just fits and one of 145 is
  // refused.
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  if (!t->sink(data, n)) {
    t->sink_failed = true;
    return 0;
  }
  t->received += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // An empty function, the default argument, means the request is never cancelled. Returning 1
  // makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
  return (*t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long whole_seconds(double s) { return s < 1 ? 1 : static_cast<long>(s + 0.5); }

}  // namespace

bool ca_bundle_usable(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  return store && X509_STORE_load_file(store.get(), file.c_str()) == 1;
}

namespace {

// One GET with the limits above, the body handed to `t.sink`; the reason text when it fails.
std::optional<std::string> perform(const std::string& url, const std::filesystem::path& ca_bundle,
                                   const FetchLimits& limits, Transfer& t) {
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return "network_error";
  t.max_bytes = limits.max_bytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_bundle_usable(ca_bundle)) {
    // Only the shipped bundle: the system's folder of certificates is not consulted beside it.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, whole_seconds(limits.wait_seconds));
  // Less than one byte per second for wait_seconds ends the request as a timeout: with the
  // defaults, a stall is cut after 8 seconds, not 60.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.wait_seconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, whole_seconds(limits.deadline_seconds));
  // Refuses a body early when its announced length is over the limit; on_data catches one that
  // announces no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  switch (code) {
    case CURLE_OK:
      if (status >= 200 && status < 300) return std::nullopt;
      // The transfer itself succeeded, but redirects are not followed, so a 302 also ends here, as
      // http_302.
      return "http_" + std::to_string(status);
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      if (t.sink_failed) return "write_failed";
      return t.too_large || code == CURLE_FILESIZE_EXCEEDED ? limits.too_large : "network_error";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "unreachable";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "tls_failed";
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    default:
      return "network_error";
  }
}

}  // namespace

FetchResult fetch(const std::string& url, const std::filesystem::path& ca_bundle, const FetchLimits& limits,
                  const std::function<bool()>& cancelled) {
  FetchResult result;
  std::string body;
  Transfer t;
  t.cancelled = &cancelled;
  t.sink = [&body](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  };
  if (auto error = perform(url, ca_bundle, limits, t))
    result.error = std::move(*error);
  else
    result.body = std::move(body);
  return result;
}

FetchFileResult fetch_to_file(const std::string& url, const std::filesystem::path& ca_bundle, const FetchLimits& limits,
                              const std::filesystem::path& file, const std::function<bool()>& cancelled) {
  FetchFileResult result;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
  if (!out) {
    result.error = "write_failed";
    return result;
  }
  Sha256Stream hash;
  Transfer t;
  t.cancelled = &cancelled;
  t.sink = [&](const char* data, std::size_t n) {
    // Short-circuits, so only fully written chunks reach the hash.
    return std::fwrite(data, 1, n, out.get()) == n && hash.update(data, n);
  };
  std::optional<std::string> error = perform(url, ca_bundle, limits, t);
  // Flushed to disk before anyone renames it into place.
  if (!error && (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0)) error = "write_failed";
  out.reset();
  // This covers HTTP errors too: the body of a 404 goes through the sink into the file before the
  // status is judged.
  if (error) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    result.error = std::move(*error);
    return result;
  }
  result.ok = true;
  // received grows only after the sink accepts a chunk, so it equals the bytes written and hashed.
  result.size = t.received;
  result.sha256 = hash.finish();
  return result;
}

}  // namespace updates
