// The mandatory-update gate, run before every request: while the update status says the update
// is mandatory and it can be installed here, only the settings page, the update routes, the
// version probe, the static files and what a running session needs to be finished and stored
// answer. Other pages (starting a new session among them) redirect to the settings page; other
// API routes are refused. An update this installation cannot take never locks it: the update tab
// says why instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/releases.h"
#include "web/server.h"

namespace updates {

enum class GateAction { Pass, Refuse, Redirect };

// `mandatory` is asked only for paths that are not always exempt; a failure to answer it
// counts as not mandatory.
GateAction gate_action(std::string_view path, const std::function<bool()>& mandatory);

// The gate for web::Server::set_gate: 403 {"error": "update_required"} for API paths, a 302 to
// "/setting?update=wajib" for pages.
// `install_blocker` names why this installation cannot take an update, or none when it can.
web::Gate make_gate(const Releases& releases, std::function<std::optional<std::string>()> install_blocker);

}  // namespace updates
