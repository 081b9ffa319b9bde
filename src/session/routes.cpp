#include "session/routes.h"

#include "common/json_rules.h"
#include "web/request.h"

namespace session {

void register_routes(web::Server& server, Live& live) {
  server.get("/sesi/baru", [&live](web::Ctx& c) {
    nlohmann::ordered_json context{{"mode", web::query_param(c.req, "mode")}, {"nama_maks", MAX_NAME_CHARS}};
    // A session with shots still running: the form asks whether to keep it before starting.
    const auto state = live.state_dict();
    if (state["aktif"] == true && state["selesai"] != true && state.value("jumlah", 0) > 0)
      context["berjalan"] = {{"nama", state["nama"]}, {"jumlah", state["jumlah"]}, {"skor", state["skor"]}};
    c.render("sesi_baru.html", context);
  });

  server.post("/sesi/mulai", [&live](web::Ctx& c) {
    StartForm form{web::form_field(c.req, "nama"),           web::form_field(c.req, "target"),
                   web::form_field(c.req, "tipe"),           web::form_field(c.req, "challenge_kind"),
                   web::form_field(c.req, "target_tembakan"), web::form_field(c.req, "sesi_lama")};
    c.redirect(live.start(form));
  });

  server.get("/sesi/live", [&live](web::Ctx& c) {
    auto sesi = live.live_page();
    if (!sesi) return c.redirect("/sesi/baru");
    c.render("live.html", {{"sesi", *sesi}});
  });

  server.post("/sesi/selesai", [&live](web::Ctx& c) {
    // A session the database refused is kept and stored later; the history page says so.
    live.finish_by_hand();
    c.redirect("/riwayat");
  });

  // The live page's retry when the camera failed.
  server.post("/api/sesi/kamera_ulang", [&live](web::Ctx& c) {
    if (!live.retry_camera()) return c.fail(409, "tidak ada sesi aktif");
    c.json({{"ok", true}});
  });

  server.get("/api/sesi/tertunda", [&live](web::Ctx& c) { c.json({{"tertunda", live.pending_saves()}}); });

  server.get("/api/state", [&live](web::Ctx& c) { c.json(live.state_dict()); });

  server.post("/api/hit", [&live](web::Ctx& c) {
    if (!live.current()) return c.fail(409, "tidak ada sesi aktif");
    web::JsonBody body = web::read_json_body(c.req);
    if (body.kind == web::JsonBody::Kind::TooDeep) return c.fail(400, "json_terlalu_dalam");
    if (body.kind == web::JsonBody::Kind::NotObject) return c.fail(400, "body harus objek JSON");
    std::int64_t nilai = 0;
    if (auto it = body.value.find("nilai"); it != body.value.end()) {
      auto v = common::to_int(*it);
      if (!v) return c.fail(400, "nilai bukan bilangan bulat");
      nilai = *v;
    }
    switch (live.on_shot(nilai)) {
      case ShotResult::TooLarge:
        return c.fail(400, "nilai terlalu besar untuk skor");
      case ShotResult::NoSession:  // finished between the check above and now
        return c.fail(409, "tidak ada sesi aktif");
      case ShotResult::Recorded:
      case ShotResult::Dropped:
        break;
    }
    // The shot that completes a challenge is answered once the session is stored, so the reply
    // can say "selesai" and mean it.
    live.wait_until_stored(std::chrono::seconds(5));
    nlohmann::ordered_json reply{{"ok", true}};
    const auto state = live.state_dict();
    for (const auto& [k, v] : state.items()) reply[k] = v;
    c.json(reply);
  });
}

}  // namespace session
