/*
 * Runs one blocking request on a fresh libcurl handle and sorts the outcome into transfer failure,
 * a status outside 2xx, or success. While it runs, libcurl calls on_data for pieces of the body
 * and on_progress in between; either can end the transfer through its return value, and
 * http_request then names the cause. Calls share nothing but the one-time library setup, so
 * several threads can make requests at once.
 */
#include "boards/http.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace boards {

namespace {

struct Sink {
  std::string* body;
  std::size_t max;
  bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past the cap: with 60000 bytes held and a
  // cap of 65536, a piece of 8000 is refused whole.
  if (sink->body->size() + n > sink->max) {
    sink->too_big = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. On a quiet connection the
  // calls come about once a second, so an abort may take that long.
  return abort && abort->load() ? 1 : 0;
}

void global_init_once() {
  static std::once_flag once;
  // Threads making their first request together wait here until the setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpResult http_request(HttpMethod method, const std::string& url, const HttpLimits& limits, const HttpBody* body) {
  global_init_once();
  HttpResult out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "libcurl tidak bisa dipakai";
    return out;
  }
  CURL* h = curl.get();
  Sink sink{&out.body, limits.max_bytes};
  char error_text[CURL_ERROR_SIZE] = {0};
  // "Content-Type:" with nothing after it removes the form type libcurl would add to a POST.
  const std::string type_header = "Content-Type:" + (body ? " " + body->content_type : std::string());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, type_header.c_str()),
                                                                      curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // boards are reached directly, never via *_proxy
  // Keeps libcurl from using signals for time-outs, which would not suit a program with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.wait_ms > 0 ? limits.wait_ms : limits.timeout_ms);
  if (limits.wait_ms > 0) {
    // Less than a byte a second for the whole wait counts as silence.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option takes whole seconds, so the wait is rounded up, to at least 1: 1500 ms becomes
    // 2499 / 1000 = 2 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (limits.wait_ms + 999) / 1000));
  }
  // Refuses a reply whose announced length is too large; on_data catches one that announces none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (limits.abort) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, limits.abort);
  }
  if (method == HttpMethod::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so `body` must stay unchanged until the transfer ends. The
    // explicit size below lets the data contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data.c_str() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, body ? static_cast<long>(body->data.size()) : 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  if (rc != CURLE_OK) {
    // Part of a body is not handed on; callers see either a whole reply or none.
    out.body.clear();
    // Tested first, because a refusal by on_data comes back as a plain write error.
    if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED)
      out.error = "jawaban lebih dari " + std::to_string(limits.max_bytes) + " byte";
    else if (out.timed_out)
      out.error = "waktu habis (" + std::to_string(limits.wait_ms > 0 ? limits.wait_ms : limits.timeout_ms) + " ms)";
    else if (rc == CURLE_ABORTED_BY_CALLBACK)
      out.error = "dibatalkan";
    else
      out.error = error_text[0] ? error_text : curl_easy_strerror(rc);
    return out;
  }
  // Redirects are not followed, so a 3xx also ends here; the body is kept for the caller to read
  // the board's error.
  if (out.status < 200 || out.status > 299) {
    out.error = "HTTP " + std::to_string(out.status);
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace boards
