#include "updates/fetch.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace updates {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct Transfer {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const std::function<bool()>* cancelled = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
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

FetchResult fetch(const std::string& url, const std::filesystem::path& ca_bundle, const FetchLimits& limits,
                  const std::function<bool()>& cancelled) {
  global_init();
  FetchResult result;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    result.error = "network_error";
    return result;
  }
  Transfer t;
  t.max_bytes = limits.max_bytes;
  t.cancelled = &cancelled;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_bundle_usable(ca_bundle)) {
    // Only the shipped bundle: the system's folder of certificates is not consulted beside it.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, whole_seconds(limits.wait_seconds));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.wait_seconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, whole_seconds(limits.deadline_seconds));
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
      if (status >= 200 && status < 300) {
        result.body = std::move(t.body);
      } else {
        result.error = "http_" + std::to_string(status);
      }
      return result;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      result.error = t.too_large || code == CURLE_FILESIZE_EXCEEDED ? limits.too_large : "network_error";
      return result;
    case CURLE_OPERATION_TIMEDOUT:
      result.error = "timeout";
      return result;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      result.error = "unreachable";
      return result;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      result.error = "tls_failed";
      return result;
    case CURLE_ABORTED_BY_CALLBACK:
      result.error = "cancelled";
      return result;
    default:
      result.error = "network_error";
      return result;
  }
}

}  // namespace updates
