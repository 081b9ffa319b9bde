#include "session/routes.h"

#include <cmath>

#include "common/json_rules.h"
#include "web/request.h"

namespace session {

namespace {

// A sheet is well under a metre across; anything further is no position on it.
constexpr double MAX_POSITION_MM = 1000.0;

// The drill flow: the same drill again, and dropping a live session.
void register_drill_routes(web::Server& server, Live& live) {
  // Answers like the start form: a redirect to where the drill runs.
  server.post("/api/sesi/ulangi", [&live](web::Ctx& c) {
    Started started = live.repeat();
    // A session still running, or nothing to repeat, is a conflict with the session state.
    if (started.conflict) return c.fail(409, *started.error);
    if (started.error) return c.fail(400, *started.error);
    c.redirect(started.url);
  });

  server.post("/api/sesi/batal", [&live](web::Ctx& c) {
    if (!live.discard()) return c.fail(409, "tidak ada sesi aktif");
    c.json({{"ok", true}});
  });
}

// The click times of a /api/klik body: one number or a list of them, server epoch ms. None for
// anything else, so a page's bug is answered rather than counted as clicks nobody heard.
std::optional<std::vector<std::int64_t>> click_times(const nlohmann::json& body) {
  // Far beyond any date this program will see, and well inside what a double holds exactly.
  constexpr double kLatest = 1e15;
  const auto it = body.find("t_ms");
  if (it == body.end()) return std::nullopt;
  const nlohmann::json list = it->is_array() ? *it : nlohmann::json::array({*it});
  if (list.size() > MAX_KLIK) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (!v.is_number()) return std::nullopt;
    const double ms = v.get<double>();
    if (!(ms > 0 && ms < kLatest)) return std::nullopt;
    out.push_back(std::llround(ms));
  }
  return out;
}

// The second witness: trigger clicks the live page heard.
void register_click_routes(web::Server& server, Live& live) {
  server.post("/api/klik", [&live](web::Ctx& c) {
    if (!live.current()) return c.fail(409, "tidak ada sesi aktif");
    web::JsonBody body = web::read_json_body(c.req);
    if (body.kind == web::JsonBody::Kind::TooDeep) return c.fail(400, "json_terlalu_dalam");
    if (body.kind == web::JsonBody::Kind::NotObject) return c.fail(400, "body harus objek JSON");
    const auto times = click_times(body.value);
    if (!times) return c.fail(400, "t_ms harus angka waktu (ms) atau daftar angka waktu");
    const auto kept = live.on_clicks(*times);
    if (!kept) return c.fail(409, "tidak ada sesi aktif");  // finished or replaced meanwhile
    // The counts and the server's clock ride along, so a listening page needs no extra poll.
    const auto state = live.state_dict();
    nlohmann::ordered_json reply{{"ok", true}, {"diterima", *kept}};
    for (const char* key : {"saksi", "saksi_terlewat", "server_ms"})
      if (auto it = state.find(key); it != state.end()) reply[key] = *it;
    c.json(reply);
  });
}

}  // namespace

void register_routes(web::Server& server, Live& live) {
  // Every page's head carries the label tables (app.js reads them): the pages keep no copy.
  server.set_page_value("label_json", label_tables().dump());
  register_drill_routes(server, live);
  register_click_routes(server, live);

  server.get("/sesi/baru", [&live](web::Ctx& c) {
    nlohmann::ordered_json context{{"mode", web::query_param(c.req, "mode")}, {"nama_maks", MAX_NAME_CHARS}};
    // A session with shots still running: the form asks whether to keep it before starting.
    const auto state = live.state_dict();
    if (state["aktif"] == true && state["selesai"] != true && state.value("jumlah", 0) > 0)
      context["berjalan"] = {{"nama", state["nama"]}, {"jumlah", state["jumlah"]}, {"skor", state["skor"]}};
    c.render("sesi_baru.html", context);
  });

  server.post("/sesi/mulai", [&live](web::Ctx& c) {
    StartForm form{web::form_field(c.req, "nama"),
                   web::form_field(c.req, "target"),
                   web::form_field(c.req, "tipe"),
                   web::form_field(c.req, "challenge_kind"),
                   web::form_field(c.req, "target_tembakan"),
                   web::form_field(c.req, "sesi_lama")};
    form.aba_aba = web::form_field(c.req, "aba_aba");
    form.jeda_min = web::form_field(c.req, "jeda_min");
    form.jeda_max = web::form_field(c.req, "jeda_max");
    form.par = web::form_field(c.req, "par");
    form.par_dihitung = web::form_field(c.req, "par_dihitung");
    form.jarak_m = web::form_field(c.req, "jarak_m");
    Started started = live.begin(form);
    if (started.error) return c.fail(400, *started.error);  // a drill that cannot run starts nothing
    c.redirect(started.url);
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
    // A caller that knows where the shot landed may say so: both coordinates, in millimetres.
    ShotPlace place;
    const auto x = body.value.find("x_mm"), y = body.value.find("y_mm");
    if (x != body.value.end() || y != body.value.end()) {
      const auto mm = [&](const auto& it) -> std::optional<double> {
        if (it == body.value.end() || !it->is_number()) return std::nullopt;
        const double v = it->template get<double>();
        if (!std::isfinite(v) || std::abs(v) > MAX_POSITION_MM) return std::nullopt;
        return v;
      };
      place.x_mm = mm(x);
      place.y_mm = mm(y);
      if (!place.x_mm || !place.y_mm) return c.fail(400, "x_mm dan y_mm harus angka (milimeter)");
    }
    switch (live.on_shot(nilai, place)) {
      case ShotResult::TooLarge:
        return c.fail(400, "nilai terlalu besar untuk skor");
      case ShotResult::NoSession:  // finished between the check above and now
        return c.fail(409, "tidak ada sesi aktif");
      case ShotResult::Recorded:
      case ShotResult::Dropped:
      case ShotResult::Early:  // counted in `dini`, which the page shows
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
