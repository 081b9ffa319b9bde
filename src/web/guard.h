// First line of defence for every request, run before routing and before any body is read.
// The server only listens on loopback, but any page open in the user's browser can reach it
// (cross-site form posts, DNS rebinding), and the HTTP library itself trusts lengths and paths
// more than it should. Anything refused here never reaches a route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace web {

inline constexpr std::size_t kMaxPathLength = 256;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;

struct Refusal {
  int status;
  std::string error;  // short code, also the JSON `error` for /api/ paths
};

// How a refusal reads: {"ok": false, "error": code} for /api/ paths, the code as text otherwise.
struct ErrorAnswer {
  std::string content_type;
  std::string body;
};
ErrorAnswer error_answer(bool api, const std::string& error);
bool is_api_path(std::string_view path);

// `port` is the port this server is bound to; only its own loopback origin may talk to it.
std::optional<Refusal> check_request(const httplib::Request& req, int port);

// Whether a GET may act (start the camera, say) rather than only show a page: the browser says
// it comes from one of this application's own pages or from the user's own navigation
// (Sec-Fetch-Site "same-origin" or "none"), or says nothing (older browsers, plain clients). A
// link or a hidden frame on another site ("cross-site", "same-site") only gets the page.
bool may_act_on_get(const httplib::Request& req);

// True when `origin` (scheme://host:port) names this server.
bool same_origin(const std::string& origin, int port);

}  // namespace web
