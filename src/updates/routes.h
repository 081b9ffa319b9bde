// HTTP routes of the updates: the update status, a check on request, applying the update and
// the outcome the update helper left behind.
#pragma once

#include <functional>

#include "updates/releases.h"
#include "updates/self_update.h"
#include "web/server.h"

namespace updates {

// The update status with whether this installation can take an update: `dapat_dipasang`, and
// `alasan` "tidak_bisa_dipasang_di_sini" with the precise cause in `alasan_detail` when not.
nlohmann::ordered_json status_with_install(const Releases& releases, const SelfUpdate& self_update);

// `session_live` answers whether a practice session is live (the apply route refuses then).
void register_routes(web::Server& server, const Releases& releases, SelfUpdate& self_update,
                     std::function<bool()> session_live);

}  // namespace updates
