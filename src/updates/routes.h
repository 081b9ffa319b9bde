// HTTP routes of the updates: the update status, a check on request, applying the update, the
// verified download of a Linux package and the outcome the update helper left behind.
#pragma once

#include <functional>

#include "updates/releases.h"
#include "updates/self_update.h"
#include "web/server.h"

namespace updates {

// The update status with whether this installation can take an update (`dapat_dipasang`) and,
// when there is nothing to install, why (`alasan`): "tidak_bisa_dipasang_di_sini" (an update
// this installation cannot apply), "server_belum_diatur" or "server_tak_terjangkau" (the last
// check failed); `alasan_detail` holds the precise cause. On a packaged Linux install
// `unduh_deb` says a .deb can be downloaded, and once one is verified `berkas_deb` names it and
// `perintah_pasang` is the command that installs it.
nlohmann::ordered_json status_with_install(const Releases& releases, const SelfUpdate& self_update);

// `session_live` answers whether a practice session is live (the apply route refuses then).
void register_routes(web::Server& server, const Releases& releases, SelfUpdate& self_update,
                     std::function<bool()> session_live);

}  // namespace updates
