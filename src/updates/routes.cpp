#include "updates/routes.h"

namespace updates {

nlohmann::ordered_json status_with_install(const Releases& releases, const SelfUpdate& self_update) {
  nlohmann::ordered_json status = releases.state();
  const auto blocker = self_update.install_blocker();
  const std::string check_error = releases.last_check_error();
  status["dapat_dipasang"] = !blocker;
  // Why there is nothing to install: the most useful reason first, the precise cause beside it.
  nlohmann::ordered_json alasan = nullptr, detail = nullptr;
  if (status["app_available"] == true) {
    if (blocker) {
      alasan = "tidak_bisa_dipasang_di_sini";
      detail = *blocker;
    }
  } else if (releases.server_url().empty()) {
    alasan = "server_belum_diatur";
  } else if (!check_error.empty()) {
    alasan = "server_tak_terjangkau";
    detail = check_error;
  }
  status["alasan"] = alasan;
  status["alasan_detail"] = detail;
  // A packaged Linux install takes the release as a .deb it downloads and verifies here; the
  // user installs it with the command, since that needs root.
  status["unduh_deb"] = releases.format() == AppFormat::LinuxDeb && status["app_available"] == true;
  const auto deb = releases.verified_deb();
  status["berkas_deb"] = deb ? nlohmann::ordered_json(deb->string()) : nlohmann::ordered_json(nullptr);
  status["perintah_pasang"] = deb ? nlohmann::ordered_json(install_command(*deb)) : nlohmann::ordered_json(nullptr);
  return status;
}

void register_routes(web::Server& server, const Releases& releases, SelfUpdate& self_update,
                     std::function<bool()> session_live) {
  server.get("/api/update/status",
             [&releases, &self_update](web::Ctx& c) { c.json(status_with_install(releases, self_update)); });

  // The check runs in the request; after a failed check the status is the previous one.
  server.post("/api/update/check", [&releases, &self_update](web::Ctx& c) {
    releases.check_now();
    c.json(status_with_install(releases, self_update));
  });

  // No body is read: there is nothing to choose.
  server.post("/api/update/apply", [&self_update, session_live](web::Ctx& c) {
    ApplyReply reply = self_update.apply(session_live && session_live());
    c.json(reply.status, reply.body);
  });

  // Runs in the request, as applying does; a second request meanwhile shares the first one's
  // download rather than starting its own.
  server.post("/api/update/download", [&releases](web::Ctx& c) {
    auto deb = releases.download_deb();
    if (!deb) {
      if (deb.reason == "no_update") return c.json(400, {{"ok", false}, {"error", "no_update"}});
      if (deb.reason == "not_applicable") return c.json(409, {{"ok", false}, {"error", "not_applicable"}});
      return c.json(502, {{"ok", false}, {"error", "download_" + deb.reason}});
    }
    c.json({{"ok", true}, {"berkas_deb", deb.value->string()}, {"perintah_pasang", install_command(*deb.value)}});
  });

  server.get("/api/update/result", [&self_update](web::Ctx& c) {
    c.json({{"ok", true}, {"result", self_update.result()}});
  });
}

}  // namespace updates
