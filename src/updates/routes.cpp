#include "updates/routes.h"

namespace updates {

void register_routes(web::Server& server, const Releases& releases, SelfUpdate& self_update,
                     std::function<bool()> session_live) {
  server.get("/api/update/status", [&releases](web::Ctx& c) { c.json(releases.state()); });

  // The check runs in the request; after a failed check the status is the previous one.
  server.post("/api/update/check", [&releases](web::Ctx& c) {
    releases.check_now();
    c.json(releases.state());
  });

  // No body is read: there is nothing to choose.
  server.post("/api/update/apply", [&self_update, session_live](web::Ctx& c) {
    ApplyReply reply = self_update.apply(session_live && session_live());
    c.json(reply.status, reply.body);
  });

  server.get("/api/update/result", [&self_update](web::Ctx& c) {
    c.json({{"ok", true}, {"result", self_update.result()}});
  });
}

}  // namespace updates
