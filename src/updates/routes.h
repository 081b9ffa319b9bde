// HTTP routes of the updates: the update status, a check on request, applying the update and
// the outcome the update helper left behind.
#pragma once

#include <functional>

#include "updates/releases.h"
#include "updates/self_update.h"
#include "web/server.h"

namespace updates {

// `session_live` answers whether a practice session is live (the apply route refuses then).
void register_routes(web::Server& server, const Releases& releases, SelfUpdate& self_update,
                     std::function<bool()> session_live);

}  // namespace updates
