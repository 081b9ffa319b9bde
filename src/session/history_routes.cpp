// The home and history pages. Both only read, through the request's own connection. A database
// another program holds locked does not keep them from showing: after a short wait they render
// without the stored rows and say why, with the note on sessions still waiting to be stored. Any
// other database error answers 500.
#include <iostream>

#include "session/history.h"
#include "session/progress.h"
#include "session/rankings.h"
#include "session/review.h"
#include "web/request.h"

namespace session {

namespace {

// Far below the connection's usual wait: a page must answer while the lock lasts.
constexpr int PAGE_BUSY_WAIT_MS = 300;

nlohmann::ordered_json read_for_page(web::Ctx& c, nlohmann::ordered_json (*read)(sql::Db&),
                                     nlohmann::ordered_json unreadable) {
  try {
    sql::Db& db = c.db();
    db.set_busy_timeout(PAGE_BUSY_WAIT_MS);
    return read(db);
  } catch (const sql::Error& e) {
    if (!e.busy) throw;  // a damaged database is an error, not a wait
    std::cerr << "[riwayat] database tidak bisa dibaca: " << e.what() << std::endl;
    unreadable["db_sibuk"] = true;
    return unreadable;
  }
}

nlohmann::ordered_json pending_note(const std::function<std::size_t()>& pending_saves) {
  const std::size_t pending = pending_saves ? pending_saves() : 0;
  return pending > 0 ? nlohmann::ordered_json(pending) : nlohmann::ordered_json(false);
}

}  // namespace

void register_history_routes(web::Server& server, std::function<std::size_t()> pending_saves,
                             std::function<nlohmann::ordered_json()> first_run_steps) {
  server.get("/", [pending_saves, first_run_steps](web::Ctx& c) {
    nlohmann::ordered_json context = read_for_page(c, home_context, nlohmann::ordered_json::object());
    context["tertunda"] = pending_note(pending_saves);
    // Until a session is stored (and not while the database cannot tell).
    const bool first_run = context.contains("stats") && context["stats"].value("total_sesi", 0) == 0;
    context["langkah_awal"] = first_run && first_run_steps ? nlohmann::ordered_json{{"langkah", first_run_steps()}}
                                                           : nlohmann::ordered_json(false);
    c.render("home.html", context);
  });
  server.get("/riwayat", [pending_saves](web::Ctx& c) {
    const nlohmann::ordered_json empty{{"sesi", nlohmann::ordered_json::array()},
                                       {"leaderboard", nlohmann::ordered_json::array()},
                                       {"challenge_lb", nlohmann::ordered_json::array()}};
    nlohmann::ordered_json context = read_for_page(c, riwayat_context, empty);
    // The per-drill rankings sit beside the leaderboards, read the same way.
    const auto drills = [](sql::Db& db) { return nlohmann::ordered_json{{"peringkat_drill", drill_rankings(db)}}; };
    context["peringkat_drill"] =
        read_for_page(c, drills, {{"peringkat_drill", nlohmann::ordered_json::array()}})["peringkat_drill"];
    context["hukuman_meleset"] = penalty_legend(MISS_PENALTY_S);
    context["tertunda"] = pending_note(pending_saves);
    c.render("riwayat.html", context);
  });

  // A shooter's figures per session for one target, with the names and targets there are to
  // choose from. A name or target nobody stored (or none given) is simply an empty list.
  server.get("/api/riwayat/perkembangan", [](web::Ctx& c) {
    const std::string nama = web::query_param(c.req, "nama"), target = web::query_param(c.req, "target");
    sql::Db& db = c.db();
    c.json({{"ok", true},
            {"nama", nama},
            {"target", target},
            {"titik", progress_points(db, nama, target)},
            {"pilihan", progress_choices(db)}});
  });

  // Deleting a stored session; the page asks first. Two deletes at once: one finds the row.
  server.post("/riwayat/:id/hapus", [](web::Ctx& c) {
    const std::int64_t id = std::stoll(c.path_params.at(0));  // 1 to 18 digits: always fits
    auto st = c.db().prepare("DELETE FROM sesi WHERE id = ? RETURNING id");
    st.bind(1, id);
    const bool found = st.step();
    if (found) st.run();
    if (!found) return c.fail(404, "sesi tidak ditemukan");
    c.redirect("/riwayat");
  });

  register_review_routes(server);
}

}  // namespace session
