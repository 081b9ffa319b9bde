// The home and history pages. Both only read, through the request's own connection; a database
// error propagates and the server answers 500.
#include "session/history.h"

namespace session {

void register_history_routes(web::Server& server) {
  server.get("/", [](web::Ctx& c) { c.render("home.html", home_context(c.db())); });
  server.get("/riwayat", [](web::Ctx& c) { c.render("riwayat.html", riwayat_context(c.db())); });
}

}  // namespace session
