/*
 * Answers, for one request path at a time, whether a required update holds the request back. The
 * path alone settles most exemptions; otherwise the release state is asked, and a required update
 * turns the rest into a refusal or a redirect. The closure from make_gate returns false with the
 * response untouched to let a request through, and true once it has written the reply.
 */
#include "updates/gate.h"

namespace updates {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

GateAction gate_action(std::string_view path, const std::function<bool()>& mandatory) {
  // Tested before mandatory() because that answer reads the update cache from disk; these paths
  // skip that cost.
  if (starts_with(path, "/static/") || path == "/api/version") return GateAction::Pass;
  bool required = false;
  try {
    required = mandatory();
  } catch (...) {
    required = false;  // an update is never enforced on a status that cannot be read
  }
  if (!required) return GateAction::Pass;
  if (path == "/setting" || starts_with(path, "/api/update")) return GateAction::Pass;
  // A session under way is always finished and stored: the gate only keeps new ones from starting.
  if (path == "/sesi/live" || path == "/sesi/selesai" || path == "/api/state" || path == "/api/hit" ||
      path == "/api/sesi/tertunda" || path == "/api/sesi/kamera_ulang" || path == "/api/sesi/batal" ||
      path == "/video_feed")
    return GateAction::Pass;
  return starts_with(path, "/api/") ? GateAction::Refuse : GateAction::Redirect;
}

web::Gate make_gate(const Releases& releases, std::function<std::optional<std::string>()> install_blocker) {
  // `releases` is held by reference, so it must outlive the returned gate.
  return [&releases, install_blocker = std::move(install_blocker)](const httplib::Request& req,
                                                                   httplib::Response& res) {
    auto mandatory = [&] {
      // The blocker is asked only once the state says mandatory, and an empty function counts as
      // no blocker.
      return releases.state()["mandatory"] == true && !(install_blocker && install_blocker());
    };
    switch (gate_action(req.path, mandatory)) {
      case GateAction::Pass:
        return false;
      case GateAction::Refuse:
        res.status = 403;
        res.set_content(R"({"error":"update_required"})", "application/json");
        return true;
      case GateAction::Redirect:
        res.status = 302;
        res.set_header("Location", "/setting?update=wajib");
        return true;
    }
    return false;
  };
}

}  // namespace updates
