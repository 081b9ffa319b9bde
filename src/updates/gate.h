// The mandatory-update gate, run before every request: while the update status says the update
// is mandatory, only the settings page, the update routes, the version probe and the static
// files answer. Other pages redirect to the settings page; other API routes are refused.
#pragma once

#include <functional>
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
web::Gate make_gate(const Releases& releases);

}  // namespace updates
