#include "vision/tablet_routes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/data_files.h"
#include "common/utf8.h"
#include "vision/settings.h"
#include "vision/tablet_setup.h"
#include "web/guard.h"

namespace vision {

namespace {

using ojson = nlohmann::ordered_json;
namespace setup = tablet_setup;

// Under the 20 s in which the user must hear what failed, with room for the answer itself.
constexpr std::chrono::seconds kTabletStepBudget{18};
constexpr std::size_t kMaxAdbPathChars = 4096;

constexpr const char* ERR_TABLET_ADDRESS =
    "alamat harus berbentuk IP:PORT atau NAMA:PORT, misalnya 192.168.1.50:5555 (port 1\u201365535)";
constexpr const char* ERR_TABLET_CODE = "kode pairing harus tepat enam angka, seperti yang tampil di tablet";
constexpr const char* ERR_TABLET_ADB = "lokasi adb harus path lengkap ke programnya, misalnya /usr/bin/adb";
constexpr const char* ERR_TABLET_BUSY = "langkah tablet lain sedang berjalan: tunggu sampai selesai";

struct TabletShared {
  Detector& detector;
  std::filesystem::path settings_file;
  std::string search_path;
  std::string home;
  std::atomic<bool> busy{false};

  // The adb program: the one the request names; found as at start-up when it names "" (the
  // usual search); else the one the camera uses.
  setup::Tools tools(const std::optional<std::string>& adb) const {
    setup::Tools t;
    t.search_path = search_path;
    if (!adb)
      t.adb = detector.tablet_config().adb;
    else if (adb->empty())
      t.adb = resolve_adb(nlohmann::json::object(), search_path, home);
    else
      t.adb = *adb;
    return t;
  }
};

// Holds the one tablet step that may run; answered 409 when another holds it. A flag rather
// than a lock: nothing waits behind an adb run.
class TabletTurn {
 public:
  explicit TabletTurn(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true)) {}
  ~TabletTurn() {
    if (held_) busy_ = false;
  }
  TabletTurn(const TabletTurn&) = delete;
  TabletTurn& operator=(const TabletTurn&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& busy_;
  const bool held_;
};

std::optional<std::string> tablet_address(web::Ctx& c, const nlohmann::json& body) {
  auto it = body.find("alamat");
  std::optional<std::string> address;
  if (it != body.end() && it->is_string()) address = setup::parse_address(it->get_ref<const std::string&>());
  if (!address) c.fail(400, ERR_TABLET_ADDRESS);
  return address;
}

// The "adb" field: absent (none), "" (found as usual) or a full path; false after answering 400.
bool tablet_adb(web::Ctx& c, const nlohmann::json& body, std::optional<std::string>& adb) {
  auto it = body.find("adb");
  if (it == body.end() || it->is_null()) return true;
  const std::string* path = it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  const auto control = [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; };
  const bool usable =
      path && (path->empty() || (path->front() == '/' && path->size() <= kMaxAdbPathChars &&
                                 std::none_of(path->begin(), path->end(), control) && common::valid_utf8(*path)));
  if (!usable) {
    c.fail(400, ERR_TABLET_ADB);
    return false;
  }
  adb = *path;
  return true;
}

// 502: the request was fine, the tablet or a program behind it was not.
void answer_failure(web::Ctx& c, const std::string& address, const setup::Outcome& outcome) {
  ojson body{{"ok", false}, {"langkah", outcome.failure->step}, {"alamat", address}, {"error", outcome.failure->error}};
  if (!outcome.failure->install.empty()) body["perlu_dipasang"] = outcome.failure->install;
  c.json(502, body);
}

std::chrono::steady_clock::time_point step_deadline() { return std::chrono::steady_clock::now() + kTabletStepBudget; }

}  // namespace

void register_tablet_routes(web::Server& server, Detector& detector, TabletRouteOptions options) {
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  // Made once and shared by the handlers, which outlive this call.
  auto s = std::shared_ptr<TabletShared>(
      new TabletShared{detector,
                       detector.data_dir() / common::files::SETTINGS,
                       options.search_path.value_or(path ? path : "/usr/local/bin:/usr/bin:/bin"),
                       options.home.value_or(home ? home : ""),
                       {}});

  // What the panel starts from: the address the camera uses and the adb program as saved.
  server.get("/api/tablet", [s](web::Ctx& c) {
    const nlohmann::json settings = read_settings(s->settings_file);
    std::string adb_path;
    if (auto it = settings.find("adb_path"); it != settings.end() && it->is_string()) adb_path = it->get<std::string>();
    c.json({{"ok", true}, {"alamat", s->detector.tablet_config().device}, {"adb", adb_path}});
  });

  server.post("/api/tablet/pasang", [s](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const auto address = tablet_address(c, *body);
    if (!address) return;
    auto code = body->find("kode");
    if (code == body->end() || !code->is_string() || !setup::valid_pairing_code(code->get_ref<const std::string&>()))
      return c.fail(400, ERR_TABLET_CODE);
    std::optional<std::string> adb;
    if (!tablet_adb(c, *body, adb)) return;
    TabletTurn turn(s->busy);
    if (!turn.held()) return c.fail(409, ERR_TABLET_BUSY);

    const setup::Outcome outcome =
        setup::pair(s->tools(adb), *address, code->get_ref<const std::string&>(), step_deadline());
    if (!outcome.ok()) return answer_failure(c, *address, outcome);
    c.json({{"ok", true}, {"alamat", *address}});
  });

  server.post("/api/tablet/sambung", [s](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const auto address = tablet_address(c, *body);
    if (!address) return;
    std::optional<std::string> adb;
    if (!tablet_adb(c, *body, adb)) return;
    TabletTurn turn(s->busy);
    if (!turn.held()) return c.fail(409, ERR_TABLET_BUSY);

    const setup::Outcome outcome = setup::connect(s->tools(adb), *address, step_deadline());
    if (!outcome.ok()) return answer_failure(c, *address, outcome);
    nlohmann::json changes{{"tablet_device", *address}};
    if (adb) changes["adb_path"] = *adb;  // "" hands the choice back to the usual search
    try {
      save_settings(s->settings_file, changes);
    } catch (const std::exception& e) {
      std::cerr << "[tablet] settings.json tidak tersimpan: " << e.what() << std::endl;
      return c.fail(500, "settings.json tidak tersimpan");
    }
    // The next camera opening (a new run or the watchdog's next attempt) uses it; one tablet
    // step at a time, so no other route changes the configuration between the read and the write.
    TabletConfig config = s->detector.tablet_config();
    config.device = *address;
    config.adb = outcome.adb;
    s->detector.set_tablet_config(std::move(config));
    ojson answer{{"ok", true}, {"alamat", *address}, {"adb", outcome.adb}};
    if (!outcome.scrcpy_version.empty()) answer["scrcpy"] = outcome.scrcpy_version;
    if (!outcome.warning.empty()) answer["peringatan"] = outcome.warning;
    c.json(answer);
  });

  server.get("/api/tablet/uji", [s](web::Ctx& c) {
    // It runs programs and reaches the network: not for another site's link or hidden frame.
    if (!web::may_act_on_get(c.req)) return c.fail(403, "uji tablet hanya dari halaman aplikasi ini");
    TabletTurn turn(s->busy);
    if (!turn.held()) return c.fail(409, ERR_TABLET_BUSY);
    const std::string address = s->detector.tablet_config().device;
    const setup::Outcome outcome = setup::test(s->tools(std::nullopt), address, step_deadline());
    if (!outcome.ok()) return answer_failure(c, address, outcome);
    ojson cameras = ojson::array();
    for (const auto& cam : outcome.cameras) cameras.push_back({{"id", cam.id}, {"label", cam.label}});
    c.json({{"ok", true}, {"alamat", address}, {"scrcpy", outcome.scrcpy_version}, {"kamera", std::move(cameras)}});
  });
}

}  // namespace vision
