// The home and history pages. Both only read, through the request's own connection; a database
// error propagates and the server answers 500.
#include "session/history.h"

namespace session {

void register_history_routes(web::Server& server, std::function<std::size_t()> pending_saves) {
  server.get("/", [](web::Ctx& c) { c.render("home.html", home_context(c.db())); });
  server.get("/riwayat", [pending_saves](web::Ctx& c) {
    nlohmann::ordered_json context = riwayat_context(c.db());
    const std::size_t pending = pending_saves ? pending_saves() : 0;
    context["tertunda"] = pending > 0 ? nlohmann::ordered_json(pending) : nlohmann::ordered_json(false);
    c.render("riwayat.html", context);
  });
}

}  // namespace session
