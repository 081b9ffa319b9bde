// HTTP routes of the live session: the new-session form, start, live page, finish, state, hits.
#pragma once

#include "session/live.h"
#include "web/server.h"

namespace session {

void register_routes(web::Server& server, Live& live);

}  // namespace session
