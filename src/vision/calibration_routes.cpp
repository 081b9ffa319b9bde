#include "vision/calibration_routes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/data_files.h"
#include "common/json_rules.h"
#include "platform/av_devices.h"
#include "vision/paper.h"
#include "vision/spot_finder.h"
#include "vision/target_geometry.h"
#include "vision/zones.h"
#include "web/request.h"

namespace vision {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* ERR_SESSION = "sedang ada sesi";
constexpr const char* ERR_NEED_ZONE = "butuh minimal 1 zona";
constexpr const char* ERR_BAD_ZONE = "zona tidak valid: ";
constexpr const char* ERR_NEED_POINTS = "butuh 4 titik";
constexpr std::size_t kShownEntryChars = 200;  // of a rejected zone in the error text
constexpr const char* ERR_CORNER_ORDER =
    "keempat titik tidak membentuk segi empat: klik sudut sasaran berurutan searah jarum jam "
    "(kiri atas, kanan atas, kanan bawah, kiri bawah), tepat di ujung siku tipis di tiap sudut";
// Below this area (camera pixels) the rings are a pixel or two wide and no shot scores sensibly.
constexpr double kMinPaperArea = 32.0 * 32.0;
// A corner sharper than this (or flatter than 180 minus it) is a mis-click, not a sheet seen at
// an angle.
constexpr double kMinCornerDegrees = 10.0;
// Without a frame yet, zones are only checked against the largest picture a camera gives.
constexpr double kMaxFrameSide = 16384.0;
constexpr const char* ERR_NO_FRAME = "kamera belum memberi gambar: nyalakan kamera dulu di tab Kamera";
// Hand corners further than this from the ones the markers give, as a fraction of the target's
// width, are most likely the corners of the paper sheet rather than of the target square.
constexpr double kHandCornerTolerance = 0.03;
// Fewer trial shots than this say more about one shot than about the laser's offset.
constexpr std::size_t kMinKoreksiShots = 3;
constexpr const char* ERR_KOREKSI_BODY = "kirim {\"pakai\": true} atau {\"hapus\": true}";
// How long a route waits for the camera's next frame: several frames at any usable frame rate.
constexpr auto kFrameWait = std::chrono::milliseconds(1500);

// What the routes share: the preview run they started last.
struct Shared {
  Detector& detector;
  CalibrationOptions options;
  fs::path zone_file;
  std::atomic<RunId> preview{0};

  bool session() const { return options.session_exists && options.session_exists(); }

  // The preview: the mixed mode without a hit callback (fired values collect as trial shots)
  // and scoring off until the test is switched on. Started only while nothing runs, checked on
  // the detector's controller, so it never replaces a session's run that started just before.
  RunId start_preview() {
    RunRequest r;
    r.mode = "campuran";
    r.scoring = false;
    r.only_if_idle = true;
    r.on_started = [this](RunId id) { preview = id; };
    return detector.start(std::move(r));
  }
  // Our own preview again from scratch (a camera that failed, another camera chosen), or a new
  // one when nothing runs; nothing when another run holds the camera.
  RunId restart_preview() {
    RunRequest r;
    r.mode = "campuran";
    r.scoring = false;
    r.only_replacing = preview.load();
    r.on_started = [this](RunId id) { preview = id; };
    if (r.only_replacing != 0)
      if (RunId id = detector.start(std::move(r))) return id;
    return start_preview();
  }
  void stop_preview() {
    if (RunId id = preview.load()) detector.stop_run(id);
  }

  // Stores one setting through the detector's tuning store: written and in force in one step.
  // None when the file could not be written (logged; the caller answers 500, nothing changed).
  std::shared_ptr<const Tuning> save_setting(Setting key, const std::function<void(Tuning&)>& change) {
    TuningStore::Saved saved = detector.tuning_store().update(key, change);
    if (!saved) std::cerr << "[kalibrasi] settings.json tidak tersimpan: " << saved.error << std::endl;
    return saved.tuning;
  }
};

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

int clamp_byte(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, 255)); }

// [dx, dy], or null without an offset.
nlohmann::json koreksi_json(const std::optional<cv::Point2d>& offset) {
  return offset ? nlohmann::json::array({offset->x, offset->y}) : nlohmann::json();
}

ojson green_json(const GreenHsv& g) { return {{"h_min", g.h_min}, {"h_max", g.h_max}, {"s_min", g.s_min}}; }

// A zone entry as the save route takes it: cx, cy, r required; device_id and channel default 1
// and raised to at least 1; label as text. None when the entry cannot be a zone.
std::optional<Zone> zone_from_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto number = [&](const char* key, std::optional<std::int64_t> fallback) -> std::optional<std::int64_t> {
    const nlohmann::json* v = member(entry, key);
    return v ? common::to_int(*v) : fallback;
  };
  const auto cx = number("cx", std::nullopt), cy = number("cy", std::nullopt), r = number("r", std::nullopt);
  const auto device = number("device_id", 1), channel = number("channel", 1);
  if (!cx || !cy || !r || !device || !channel) return std::nullopt;
  Zone z{*cx, *cy, *r, std::max<std::int64_t>(1, *device), std::max<std::int64_t>(1, *channel), {}, false, 0.0};
  if (const nlohmann::json* label = member(entry, "label"))
    z.label = label->is_string() ? label->get<std::string>()
                                 : label->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return z;
}

std::string shown_entry(const nlohmann::json& entry) {
  // ASCII only, so cutting it cannot split a character.
  std::string text = entry.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (text.size() > kShownEntryChars) text = text.substr(0, kShownEntryChars) + "...";
  return text;
}

// A corner as two finite numbers, or none.
std::optional<cv::Point2d> corner_from(const nlohmann::json& p) {
  if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
  const cv::Point2d out(p[0].get<double>(), p[1].get<double>());
  if (!std::isfinite(out.x) || !std::isfinite(out.y)) return std::nullopt;
  return out;
}

// Why four corners, in the order clicked, cannot map the sheet, or none. The page asks for them
// clockwise as seen on the screen (top-left first), which in image coordinates (y down) turns
// the same way at every corner; a crossed, folded, flat or mirrored set does not.
std::optional<std::string> corner_problem(const std::array<cv::Point2d, 4>& p) {
  const double min_sin = std::sin(kMinCornerDegrees * CV_PI / 180.0);
  double twice_area = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const cv::Point2d a = p[(i + 1) % 4] - p[i], b = p[(i + 2) % 4] - p[(i + 1) % 4];
    const double la = std::hypot(a.x, a.y), lb = std::hypot(b.x, b.y);
    const double turn = a.x * b.y - a.y * b.x;
    // Written so that NaN (from overflowing coordinates) refuses too.
    if (!(la > 0.0 && lb > 0.0 && turn / (la * lb) >= min_sin)) return std::string(ERR_CORNER_ORDER);
    twice_area += p[i].x * p[(i + 1) % 4].y - p[(i + 1) % 4].x * p[i].y;
  }
  if (!(twice_area / 2.0 >= kMinPaperArea))
    return "kertas terlalu kecil di gambar (kurang dari " + std::to_string(static_cast<int>(kMinPaperArea)) +
           " piksel persegi): dekatkan kamera atau perbesar gambar, lalu klik tepat di keempat sudut sasaran";
  return std::nullopt;
}

// Width and height from a JPEG's frame header (the published frame is the camera picture the
// page draws on, in the same pixels); none when it holds no readable header.
std::optional<cv::Size2d> jpeg_size(const std::vector<unsigned char>& b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 3 < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const unsigned char marker = b[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      if (i + 8 >= b.size()) return std::nullopt;
      const double h = static_cast<double>((b[i + 5] << 8) | b[i + 6]),
                   w = static_cast<double>((b[i + 7] << 8) | b[i + 8]);
      if (w <= 0 || h <= 0) return std::nullopt;
      return cv::Size2d(w, h);
    }
    if (length < 2) return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

// Why a zone cannot be used, or none: a circle without area, one no part of which lies in the
// picture, or a second zone on a board channel already taken (one plate per channel; a hit on
// either would knock down the same plate).
std::optional<std::string> zone_problem(const Zone& z, const cv::Size2d& frame, const std::vector<Zone>& earlier) {
  if (z.r <= 0) return std::string("jari-jari harus lebih dari 0");
  // Nearest point of the picture to the centre; in doubles, as stored values can be any integer.
  const double cx = static_cast<double>(z.cx), cy = static_cast<double>(z.cy), r = static_cast<double>(z.r);
  const double dx = cx - std::clamp(cx, 0.0, frame.width), dy = cy - std::clamp(cy, 0.0, frame.height);
  if (std::hypot(dx, dy) > r)
    return "lingkaran seluruhnya di luar gambar kamera (" + std::to_string(static_cast<long long>(frame.width)) + "x" +
           std::to_string(static_cast<long long>(frame.height)) + ")";
  for (const auto& other : earlier)
    if (other.device_id == z.device_id && other.channel == z.channel)
      return "papan " + std::to_string(z.device_id) + " channel " + std::to_string(z.channel) +
             " sudah dipakai zona lain";
  return std::nullopt;
}

// The body of a save that replaces a stored file: it must be declared as JSON and be one whole
// object. Anything else is refused with 400, so a cut-off or garbled request never reads as an
// empty one and replaces what was stored.
std::optional<nlohmann::json> whole_object_body(web::Ctx& c) {
  if (!web::declared_json(c.req)) {
    c.fail(400, "body harus JSON (Content-Type application/json)");
    return std::nullopt;
  }
  auto got = common::parse_whole_object(c.req.body);
  if (!got.object) c.fail(400, got.refusal);
  return std::move(got.object);
}

// The body of a change to one setting: no body, or one not declared as JSON, reads as an empty
// object and every key takes its default; a body declared as JSON must be a whole object, so a
// cut-off or garbled request stores nothing instead of the default.
std::optional<nlohmann::json> setting_body(web::Ctx& c) {
  const std::string& text = c.req.body;
  const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
  if (!web::declared_json(c.req) || blank) return web::json_object_body(c, 400);
  auto got = common::parse_whole_object(text);
  if (!got.object) c.fail(400, got.refusal);
  return std::move(got.object);
}

// Where the marker ids sit on the sheet, for telling the user which one is not seen.
const char* marker_place(int id) {
  static const char* const places[] = {"kiri atas", "kanan atas", "kanan bawah", "kiri bawah"};
  return id >= 0 && id < 4 ? places[id] : "?";
}

ojson points_json(const std::array<cv::Point2d, 4>& corners) {
  ojson out = ojson::array();
  for (const auto& p : corners) out.push_back({p.x, p.y});
  return out;
}

// What the markers in the camera's next frame say about the target corners.
struct MarkerLook {
  std::optional<std::array<cv::Point2d, 4>> corners;
  std::string error;  // why there are none, for the user
};

MarkerLook look_at_markers(Detector& detector) {
  auto frame = detector.next_raw_frame(kFrameWait);
  if (!frame) return {std::nullopt, ERR_NO_FRAME};
  paper::MarkerCorners found = paper::corners_in_frame(*frame);
  if (found.corners) return {found.corners, {}};
  std::string error;
  if (found.missing.empty()) {
    error = "keempat penanda terlihat tetapi letaknya tidak membentuk sasaran; luruskan kertasnya";
  } else {
    error = "penanda belum terlihat semua (belum terlihat: ";
    for (std::size_t i = 0; i < found.missing.size(); ++i)
      error += (i ? ", " : "") + std::string(marker_place(found.missing[i]));
    error += "); pastikan keempat kotak hitam-putih di sudut sasaran masuk gambar dan tidak tertutup";
  }
  return {std::nullopt, std::move(error)};
}

// Hand-clicked corners checked against the markers when the camera shows all four: the refusal
// to send when they are off by more than the tolerance, with where the markers put them. None
// when they agree or when nothing can be checked (no camera picture, markers not all seen).
std::optional<ojson> hand_corners_refusal(Detector& detector, const std::array<cv::Point2d, 4>& hand) {
  if (detector.status() != STATUS_RUNNING) return std::nullopt;  // no picture to check against
  const MarkerLook look = look_at_markers(detector);
  if (!look.corners) return std::nullopt;
  const double off = paper::corner_offset(hand, *look.corners);
  if (!(off > kHandCornerTolerance)) return std::nullopt;
  const double percent = std::round(off * 1000.0) / 10.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", percent);
  for (char* ch = text; *ch; ++ch)  // decimal comma, as written in Indonesian
    if (*ch == '.') *ch = ',';
  return ojson{{"ok", false},
               {"error", std::string("sudut yang diklik meleset ") + text +
                             "% dari sudut sasaran menurut penanda; klik ujung siku di tiap sudut sasaran, "
                             "bukan sudut kertas"},
               {"sudut_penanda", points_json(*look.corners)},
               {"selisih_persen", percent}};
}

}  // namespace

std::string calibration_page_needing(std::string_view target) {
  return std::string(CALIBRATION_PAGE) + "?perlu=" + web::encode_query_param(target);
}

nlohmann::ordered_json calib_status(const fs::path& data_dir) {
  return {{CALIB_BAJA, !read_zones(data_dir / common::files::ZONES).empty()},
          {CALIB_KERTAS, paper::calib_saved(data_dir / common::files::PAPER_CALIB)}};
}

nlohmann::ordered_json webcam_entries(const std::optional<std::vector<std::string>>& names) {
  // Numbered guesses only where the system cannot say which cameras it has; where it can and
  // has none, none are offered.
  const std::size_t n = names ? names->size() : 4;
  ojson list = ojson::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back({{"id", i}, {"label", "Webcam #" + std::to_string(i)}});
  return list;
}

void register_calibration_routes(web::Server& server, Detector& detector, CalibrationOptions options) {
  if (!options.webcam_names) options.webcam_names = platform::video_device_names;
  if (!options.tablet_cameras) options.tablet_cameras = list_tablet_cameras;
  const fs::path& dir = detector.data_dir();
  auto s = std::shared_ptr<Shared>(new Shared{detector, std::move(options), dir / common::files::ZONES});

  server.get(CALIBRATION_PAGE, [s](web::Ctx& c) {
    const bool session = s->session();
    // Opening the page starts the preview, but only when the user opened it; another site's
    // link or frame gets the page with the camera left as it was.
    if (!session && web::may_act_on_get(c.req)) s->start_preview();
    const Detector& d = s->detector;
    const auto t = d.tuning();
    const ojson awal{{"threshold", t->threshold},
                     {"laser_mode", laser_mode_name(t->laser_mode)},
                     {"green_hsv", green_json(t->green_hsv)},
                     {"deteksi", detector_kind_name(t->detector)},
                     {"koreksi_mm", koreksi_json(t->koreksi_mm)},
                     {"source", t->source}};
    c.render("kalibrasi.html", {{"status", calib_status(d.data_dir())},
                                {"perlu", web::query_param(c.req, "perlu")},
                                {"sesi", session},
                                {"awal", awal.dump(-1, ' ', false, ojson::error_handler_t::replace)}});
  });

  server.get("/api/kalibrasi/status", [s](web::Ctx& c) { c.json(calib_status(s->detector.data_dir())); });

  server.get("/api/kamera/list", [s](web::Ctx& c) {
    // Webcams first, then the tablet, which may take its time; nothing is held meanwhile.
    const std::optional<std::vector<std::string>> names = s->options.webcam_names();
    ojson tablet = ojson::array();
    for (const auto& cam : s->options.tablet_cameras(s->detector.tablet_config()))
      tablet.push_back({{"id", cam.id}, {"label", cam.label}});
    const Detector& d = s->detector;
    c.json({{"tablet", std::move(tablet)},
            {"webcam", webcam_entries(names)},
            {"webcam_names", names.value_or(std::vector<std::string>{})},
            {"current", d.source()},
            {"laser_mode", laser_mode_name(d.laser_mode())},
            {"green_hsv", green_json(d.green_hsv())},
            {"exposure_note", d.exposure_note()},
            {"exposure_locked", d.exposure_locked()}});
  });

  server.post("/api/kamera/pilih", [s](web::Ctx& c) {
    auto body = setting_body(c);
    if (!body) return;
    const nlohmann::json* type = member(*body, "type");
    std::int64_t id = 0;
    if (const nlohmann::json* given = member(*body, "id")) {
      auto v = common::to_int(*given);
      if (!v) return c.fail(400, "id kamera bukan bilangan bulat");
      id = *v;
    }
    nlohmann::json source{{"type", type ? *type : nlohmann::json("tablet")}, {"id", id}};
    // The choice counts at once (the automatic laser mode follows it from the next frame); a
    // running session keeps the capture it has, the preview is ended to open the new camera.
    if (!s->save_setting(Setting::Source, [&](Tuning& t) {
          t.source_spec = SourceSpec::from_json(source);
          t.source = source;
        }))
      return c.fail(500, "settings.json tidak tersimpan");
    if (!s->session()) s->stop_preview();
    c.json({{"ok", true}, {"source", source}});
  });

  // Starts the preview again (another camera chosen, a failed camera retried).
  server.post("/api/kalibrasi/preview", [s](web::Ctx& c) {
    if (s->session()) return c.fail(409, ERR_SESSION);
    if (!s->restart_preview()) return c.fail(409, "kamera sedang dipakai");
    c.json({{"ok", true}, {"cam", s->detector.status()}});
  });

  server.post("/api/kalibrasi/edit", [s](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    // Absent or null: nothing is being edited; any value other than "baja" or "kertas" hides
    // neither overlay.
    const nlohmann::json* target = member(*body, "target");
    Editing what = Editing::None;
    if (target && target->is_string())
      what = editing_from(target->get_ref<const std::string&>());
    else if (target && !target->is_null())
      what = Editing::Other;
    s->detector.set_editing(what);
    c.json({{"ok", true}});
  });

  server.post("/api/kalibrasi/threshold", [s](web::Ctx& c) {
    auto body = setting_body(c);
    if (!body) return;
    std::optional<std::int64_t> value = 200;
    if (const nlohmann::json* given = member(*body, "nilai")) value = common::to_int(*given);
    auto now = s->detector.tuning();
    if (value) {  // an unusable value changes nothing
      now = s->save_setting(Setting::Threshold, [&](Tuning& t) { t.threshold = clamp_byte(*value); });
      if (!now) return c.fail(500, "settings.json tidak tersimpan");
    }
    c.json({{"ok", true}, {"threshold", now->threshold}});
  });

  server.get("/api/kalibrasi/threshold_get", [s](web::Ctx& c) { c.json({{"threshold", s->detector.threshold()}}); });

  server.post("/api/kalibrasi/laser_mode", [s](web::Ctx& c) {
    auto body = setting_body(c);
    if (!body) return;
    std::string mode = "auto";
    if (const nlohmann::json* given = member(*body, "mode"); given && given->is_string()) {
      const auto& text = given->get_ref<const std::string&>();
      if (text == "ir" || text == "hijau") mode = text;
    }
    if (!s->save_setting(Setting::LaserMode, [&](Tuning& t) { t.laser_mode = laser_mode_from(mode); }))
      return c.fail(500, "settings.json tidak tersimpan");
    c.json({{"ok", true}, {"mode", mode}});
  });

  server.post("/api/kalibrasi/green_hsv", [s](web::Ctx& c) {
    auto body = setting_body(c);
    if (!body) return;
    std::optional<int> h_min, h_max, s_min;
    bool any = false;
    const std::pair<const char*, std::optional<int>*> keys[] = {
        {"h_min", &h_min}, {"h_max", &h_max}, {"s_min", &s_min}};
    for (const auto& [key, field] : keys) {
      const nlohmann::json* given = member(*body, key);
      if (!given) continue;
      if (auto v = common::to_int(*given)) {  // a value that is no number is ignored
        *field = clamp_byte(*v);
        any = true;
      }
    }
    auto now = s->detector.tuning();
    if (any) {
      // Merged into the current bounds in the store's step: two partial updates at once both
      // keep their members.
      now = s->save_setting(Setting::GreenHsv, [&](Tuning& t) {
        if (h_min) t.green_hsv.h_min = *h_min;
        if (h_max) t.green_hsv.h_max = *h_max;
        if (s_min) t.green_hsv.s_min = *s_min;
      });
      if (!now) return c.fail(500, "settings.json tidak tersimpan");
    }
    c.json({{"ok", true}, {"green_hsv", green_json(now->green_hsv)}});
  });

  // The detector choice ("standar" or "adaptif"; anything else is the standard one).
  server.post("/api/kalibrasi/deteksi", [s](web::Ctx& c) {
    auto body = setting_body(c);
    if (!body) return;
    const nlohmann::json* given = member(*body, "mode");
    const DetectorKind kind = detector_kind_from(given ? *given : nlohmann::json());
    const std::string name = detector_kind_name(kind);
    if (!s->save_setting(Setting::Deteksi, [&](Tuning& t) { t.detector = kind; }))
      return c.fail(500, "settings.json tidak tersimpan");
    c.json({{"ok", true}, {"deteksi", name}});
  });

  server.get("/api/kalibrasi/zones", [s](web::Ctx& c) { c.json({{"zones", ojson(read_zones(s->zone_file))}}); });

  server.post("/api/kalibrasi/baja", [s](web::Ctx& c) {
    auto body = whole_object_body(c);
    if (!body) return;
    nlohmann::json zones = body->value("zones", nlohmann::json());
    if (zones.is_null() && body->contains("cx")) {
      // The single-circle form of older pages.
      if (!body->contains("cy") || !body->contains("r")) return c.fail(400, "lingkaran tanpa cy atau r");
      nlohmann::json one{{"cx", (*body)["cx"]},
                         {"cy", (*body)["cy"]},
                         {"r", (*body)["r"]},
                         {"device_id", body->value("device_id", nlohmann::json(1))},
                         {"channel", body->value("channel", nlohmann::json(1))}};
      zones = nlohmann::json::array({std::move(one)});
    }
    if (!zones.is_array() || zones.empty()) return c.fail(400, ERR_NEED_ZONE);
    cv::Size2d frame(kMaxFrameSide, kMaxFrameSide);
    if (auto jpeg = s->detector.get_jpeg())
      if (auto size = jpeg_size(**jpeg)) frame = *size;
    std::vector<Zone> valid;
    valid.reserve(zones.size());
    for (const auto& entry : zones) {
      auto z = zone_from_entry(entry);
      if (!z) return c.fail(400, ERR_BAD_ZONE + shown_entry(entry));  // nothing written
      if (auto problem = zone_problem(*z, frame, valid))
        return c.fail(400, ERR_BAD_ZONE + shown_entry(entry) + " (" + *problem + ")");
      valid.push_back(std::move(*z));
    }
    ojson saved = ojson::array();
    for (const auto& z : valid)
      saved.push_back({{"cx", z.cx},
                       {"cy", z.cy},
                       {"r", z.r},
                       {"device_id", z.device_id},
                       {"channel", z.channel},
                       {"label", z.label}});
    if (auto stored = s->detector.store_zones(std::move(valid)); !stored) {
      std::cerr << "[kalibrasi] zone.json tidak tersimpan: " << stored.error << std::endl;
      return c.fail(500, "zone.json tidak tersimpan");
    }
    s->detector.set_editing(Editing::None);
    c.json({{"ok", true}, {"zones", std::move(saved)}});
  });

  server.post("/api/kalibrasi/kertas", [s](web::Ctx& c) {
    auto body = whole_object_body(c);
    if (!body) return;
    const nlohmann::json points = body->value("points", nlohmann::json::array());
    if (!points.is_array() || points.size() != 4) return c.fail(400, ERR_NEED_POINTS);
    // Every point is converted before the file is touched.
    std::array<cv::Point2d, 4> corners;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      auto p = corner_from(points[i]);
      if (!p) return c.fail(400, "titik bukan pasangan angka: kirim [x, y] untuk tiap sudut");
      corners[i] = *p;
    }
    // Corners that cannot map the sheet (on one line, repeated, crossed, clicked in reading
    // order) would count as a saved calibration while every shot scored 0 or 1.
    if (auto problem = corner_problem(corners)) return c.fail(400, *problem);
    if (!paper::homography_from_calib(paper::calib_json(corners)))
      return c.fail(400, "keempat titik tidak membentuk sasaran: klik keempat sudut kertas");
    // Saved anyway when the user has seen the markers' corners and confirmed their own.
    const nlohmann::json* anyway = member(*body, "abaikan_penanda");
    if (!(anyway && common::truthy(*anyway)))
      if (auto refusal = hand_corners_refusal(s->detector, corners)) return c.json(409, *refusal);
    if (auto stored = s->detector.store_paper(corners); !stored) {
      std::cerr << "[kalibrasi] paper_calib.json tidak tersimpan: " << stored.error << std::endl;
      return c.fail(500, "paper_calib.json tidak tersimpan");
    }
    s->detector.set_editing(Editing::None);
    c.json({{"ok", true}});
  });

  // The target corners from the four markers in the camera's next frame; saved as the hand
  // corners are when `simpan` is true, only shown (the page draws the rings) otherwise.
  server.post("/api/kalibrasi/sudut_penanda", [s](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const nlohmann::json* simpan = member(*body, "simpan");
    const bool save = simpan && common::truthy(*simpan);
    const MarkerLook look = look_at_markers(s->detector);
    if (!look.corners) return c.fail(409, look.error);
    if (save) {
      if (auto stored = s->detector.store_paper(*look.corners); !stored) {
        std::cerr << "[kalibrasi] paper_calib.json tidak tersimpan: " << stored.error << std::endl;
        return c.fail(500, "paper_calib.json tidak tersimpan");
      }
      s->detector.set_editing(Editing::None);
    }
    c.json({{"ok", true}, {"points", points_json(*look.corners)}, {"disimpan", save}});
  });

  server.post("/api/kalibrasi/uji", [s](web::Ctx& c) {
    if (s->session()) return c.fail(409, ERR_SESSION);
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const nlohmann::json* given = member(*body, "on");
    const bool on = given ? common::truthy(*given) : true;
    // Only the preview (or an idle detector): a session that started since the check above
    // keeps scoring.
    if (!s->detector.set_scoring_for(s->preview.load(), on)) return c.fail(409, ERR_SESSION);
    if (on) s->detector.reset_trial();
    c.json({{"ok", true}, {"uji", on}});
  });

  // The point-of-impact offset: the mean of the detection test's paper shots, measured before any
  // correction, so asking twice stores the same offset rather than doubling it.
  server.post("/api/kalibrasi/koreksi", [s](web::Ctx& c) {
    auto body = setting_body(c);
    if (!body) return;
    const nlohmann::json* pakai = member(*body, "pakai");
    const nlohmann::json* hapus = member(*body, "hapus");
    const bool use = pakai && common::truthy(*pakai), remove = hapus && common::truthy(*hapus);
    if (use == remove) return c.fail(400, ERR_KOREKSI_BODY);
    // A session scores with the offset it started with.
    if (s->session()) return c.fail(409, ERR_SESSION);
    std::optional<cv::Point2d> offset;
    std::size_t count = 0;
    if (use) {
      const std::vector<cv::Point2d> shots = s->detector.trial_paper_mm();
      count = shots.size();
      if (count < kMinKoreksiShots)
        return c.fail(409, "butuh minimal " + std::to_string(kMinKoreksiShots) +
                               " tembakan di kertas pada Uji deteksi (sekarang " + std::to_string(count) +
                               "): nyalakan Uji, tembak beberapa kali ke tengah sasaran, lalu tekan Pakai");
      cv::Point2d sum{0, 0};
      for (const auto& p : shots) sum += p;
      const cv::Point2d mean = sum / static_cast<double>(count);
      if (!(std::hypot(mean.x, mean.y) <= target::OUTER_R_MM)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "rata-rata tembakan %.0f mm dari tengah, di luar lingkaran terluar: periksa kalibrasi "
                      "kertas dan bidikan, koreksi tidak disimpan",
                      std::hypot(mean.x, mean.y));
        return c.fail(400, text);
      }
      // Tenths of a millimetre: finer than any laser dot, and the file stays readable.
      offset = cv::Point2d{std::round(mean.x * 10) / 10, std::round(mean.y * 10) / 10};
    }
    // Written and published in one step: two crossing presses leave file and detector agreeing.
    if (!s->save_setting(Setting::KoreksiMm, [&](Tuning& t) { t.koreksi_mm = offset; }))
      return c.fail(500, "settings.json tidak tersimpan");
    ojson reply{{"ok", true}, {"koreksi_mm", koreksi_json(offset)}};
    if (use) reply["jumlah"] = count;
    c.json(reply);
  });

  server.post("/api/kalibrasi/reset", [s](web::Ctx& c) {
    s->detector.reset_trial();
    c.json({{"ok", true}});
  });

  server.get("/api/kalibrasi/trial", [s](web::Ctx& c) {
    const bool testing = !s->session() && s->detector.scoring();
    c.json({{"testing", testing}, {"shots", s->detector.trial_shots()}, {"popper_down", s->detector.popper_down()}});
  });

  server.post("/api/kalibrasi/stop", [s](web::Ctx& c) {
    if (!s->session()) s->stop_preview();
    c.json({{"ok", true}});
  });
}

}  // namespace vision
