// The review routes: one stored session as a page, as JSON and as CSV, and the (filtered) list of
// sessions as CSV and JSON. They only read, through the request's own connection; two requests
// at once read the same committed rows.
#include "session/review.h"

namespace session {

namespace {

using ojson = nlohmann::ordered_json;

void send_csv(web::Ctx& c, const std::string& body, const std::string& file_name) {
  c.res.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  c.res.set_content(body, "text/csv; charset=utf-8");
}

std::int64_t id_of(const web::Ctx& c) { return std::stoll(c.path_params.at(0)); }  // 1 to 18 digits: fits

// The page's context: the detail, plus the plates in the order they fell.
ojson page_context(ojson detail) {
  ojson plates = ojson::array();
  for (const auto& shot : detail.at("shots"))
    if (shot.at("zona").is_string()) plates.push_back(shot);
  const bool placed = detail.at("grup").at("jumlah").get<std::int64_t>() > 0;
  const bool steel = !plates.empty();
  return {{"sesi", std::move(detail)}, {"ada_posisi", placed}, {"urutan_baja", plates}, {"ada_baja", steel}};
}

}  // namespace

void register_review_routes(web::Server& server) {
  server.get("/riwayat/:id", [](web::Ctx& c) {
    auto detail = session_detail(c.db(), id_of(c));
    if (!detail) {
      c.res.status = 404;  // the server answers with the not-found page
      return;
    }
    c.render("riwayat_detail.html", page_context(std::move(*detail)));
  });
  server.get("/riwayat/:id.json", [](web::Ctx& c) {
    auto detail = session_detail(c.db(), id_of(c));
    if (!detail) return c.fail(404, "sesi tidak ditemukan");
    c.json(*detail);
  });
  server.get("/riwayat/:id.csv", [](web::Ctx& c) {
    const std::int64_t id = id_of(c);
    auto detail = session_detail(c.db(), id);
    if (!detail) return c.fail(404, "sesi tidak ditemukan");
    send_csv(c, session_csv(*detail), "sesi-" + std::to_string(id) + ".csv");
  });
  server.get("/riwayat.csv", [](web::Ctx& c) {
    send_csv(c, sessions_csv(sessions_export(c.db(), SessionFilter::from_query(c.req))), "riwayat.csv");
  });
  server.get("/riwayat.json", [](web::Ctx& c) { c.json(sessions_export(c.db(), SessionFilter::from_query(c.req))); });
}

}  // namespace session
