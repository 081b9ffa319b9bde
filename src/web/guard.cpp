/*
 * Decides whether a parsed request may go on to a route, and words the answer when it may not.
 * check_request applies its rules in turn (sizes, Host, body length, then the sender of a
 * state-changing request); the first rule broken gives the Refusal, and nullopt means accepted.
 * Host, Origin and Referer all end up in own_host, so a change there alters all three checks.
 */
#include "web/guard.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace web {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The whole string must match, port included: with port 8080, "LOCALHOST:8080" passes, while
// "localhost" alone or an empty Host does not.
bool own_host(const std::string& host, int port) {
  std::string h = lower(host);
  std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

// scheme://host:port of a Referer URL, or empty when it has none.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  // The search starts past "://", whose slashes would otherwise end the origin at "http:". Without
  // a path, query or fragment the whole URL is kept.
  auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path_start);
}

// Written as a list of exceptions, so an unknown method counts as state-changing and gets the
// stricter check.
bool state_changing(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

ErrorAnswer error_answer(bool api, const std::string& error) {
  if (api) return {"application/json", nlohmann::ordered_json{{"ok", false}, {"error", error}}.dump()};
  return {"text/plain; charset=utf-8", error + "\n"};
}

// substr clamps, so a path shorter than five characters compares unequal instead of reading past
// its end. "/api" without the final slash is not an API path.
bool is_api_path(std::string_view path) { return path.substr(0, 5) == "/api/"; }

bool may_act_on_get(const httplib::Request& req) {
  if (!req.has_header("Sec-Fetch-Site")) return true;
  const std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
  return site == "same-origin" || site == "none";
}

bool same_origin(const std::string& origin, int port) {
  std::string o = lower(origin);
  std::string prefix = "http://";
  if (o.rfind(prefix, 0) != 0) return false;
  return own_host(o.substr(prefix.size()), port);
}

std::optional<Refusal> check_request(const httplib::Request& req, int port) {
  if (req.path.size() > kMaxPathLength || req.target.size() > kMaxPathLength * 8)
    return Refusal{414, "uri_terlalu_panjang"};
  if (req.headers.size() > kMaxHeaders) return Refusal{431, "header_terlalu_banyak"};
  if (!own_host(req.get_header_value("Host"), port)) return Refusal{403, "host_ditolak"};

  // Chunked bodies would slip past the length cap; no client of ours sends them.
  if (req.has_header("Transfer-Encoding")) return Refusal{411, "chunked_ditolak"};
  if (req.has_header("Content-Length")) {
    const std::string& len = req.get_header_value("Content-Length");
    // At most 18 digits get through, so the value stays below 10^18 and stoull below can neither
    // overflow nor meet a non-digit.
    bool digits = !len.empty() && len.size() < 19 &&
                  std::all_of(len.begin(), len.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits) return Refusal{400, "content_length_salah"};
    if (std::stoull(len) > kMaxBodyBytes) return Refusal{413, "body_terlalu_besar"};
  }

  if (state_changing(req.method)) {
    // Referer is consulted only when there is no Origin. One without "://" becomes an empty
    // origin, which same_origin refuses.
    if (req.has_header("Origin")) {
      if (!same_origin(req.get_header_value("Origin"), port)) return Refusal{403, "origin_ditolak"};
    } else if (req.has_header("Referer")) {
      if (!same_origin(origin_of(req.get_header_value("Referer")), port)) return Refusal{403, "origin_ditolak"};
    }
  }
  return std::nullopt;
}

}  // namespace web
