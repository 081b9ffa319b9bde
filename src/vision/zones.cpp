/*
 * Turns the zone file into circles, tracks which of them have been knocked down, and paints them
 * on a frame. Reads go through one shape check that accepts a version-2 list or a legacy circle,
 * and saves hand the same check to the writer. Loaded zones enter the live set through replace;
 * after that a hit marks a zone down with its time, and rearm or a raise stands it up again. Each
 * ZoneSet method takes the mutex itself and hands back copies, so results can be used after the
 * lock is released.
 */
#include "vision/zones.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "common/data_file.h"
#include "common/json_rules.h"

namespace vision {

namespace {

// The fallback covers only a missing key. A key that is present gets whatever to_int makes of it,
// so when that is no value, load_zones skips the entry even for device_id or channel, which
// default to 1 when absent.
std::optional<std::int64_t> member_int(const nlohmann::json& obj, const char* key,
                                       std::optional<std::int64_t> fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return common::to_int(*it);
}

// A version-2 list or a legacy single circle; anything else is kept aside for the user rather
// than read as "no zones" and replaced by the next save.
bool zone_file_shape(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  auto version = doc.find("version");
  auto list = doc.find("zones");
  if (version != doc.end() && version->is_number() && *version == 2 && list != doc.end() && list->is_array())
    return true;
  return doc.contains("cx") && doc.contains("cy") && doc.contains("r");
}

nlohmann::json read_zone_file(const std::filesystem::path& zone_file) {
  return common::read_kept_json_file(zone_file, zone_file_shape);
}

}  // namespace

std::vector<Zone> load_zones(const std::filesystem::path& zone_file) {
  std::vector<Zone> zones;
  nlohmann::json doc = read_zone_file(zone_file);
  if (!doc.is_object()) return zones;
  auto version = doc.find("version");
  auto list = doc.find("zones");
  // An empty version-2 list also returns from this branch, so it means no zones and never falls
  // through to the legacy circle.
  if (version != doc.end() && version->is_number() && *version == 2 && list != doc.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      auto cx = member_int(entry, "cx", std::nullopt), cy = member_int(entry, "cy", std::nullopt),
           r = member_int(entry, "r", std::nullopt), dev = member_int(entry, "device_id", 1),
           ch = member_int(entry, "channel", 1);
      if (!cx || !cy || !r || !dev || !ch) continue;
      Zone z{*cx, *cy, *r, *dev, *ch, {}, false, 0.0};
      if (auto label = entry.find("label"); label != entry.end())
        z.label = label->is_string() ? label->get<std::string>() : label->dump();
      zones.push_back(std::move(z));
    }
    return zones;
  }
  if (doc.contains("cx")) {
    auto cx = member_int(doc, "cx", std::nullopt), cy = member_int(doc, "cy", std::nullopt),
         r = member_int(doc, "r", std::nullopt), dev = member_int(doc, "device_id", 1);
    if (cx && cy && r && dev) zones.push_back(Zone{*cx, *cy, *r, *dev, 1, {}, false, 0.0});
  }
  return zones;
}

// Entries come back as stored, without the coercion and skipping load_zones does, so this list can
// be longer than the one that goes live.
nlohmann::json read_zones(const std::filesystem::path& zone_file) {
  nlohmann::json doc = read_zone_file(zone_file);
  if (!doc.is_object()) return nlohmann::json::array();
  auto version = doc.find("version");
  auto zones = doc.find("zones");
  if (version != doc.end() && version->is_number() && *version == 2 && zones != doc.end() && zones->is_array())
    return *zones;
  if (doc.contains("cx") && doc.contains("cy") && doc.contains("r")) {
    return nlohmann::json::array({{{"cx", doc["cx"]},
                                   {"cy", doc["cy"]},
                                   {"r", doc["r"]},
                                   {"device_id", doc.value("device_id", nlohmann::json(1))},
                                   {"channel", 1}}});
  }
  return nlohmann::json::array();
}

std::optional<std::string> save_zones(const std::filesystem::path& zone_file, const std::vector<Zone>& zones) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // down and down_at are left out: they are live state and do not survive a save and reload.
  for (const auto& z : zones)
    list.push_back({{"cx", z.cx},
                    {"cy", z.cy},
                    {"r", z.r},
                    {"device_id", z.device_id},
                    {"channel", z.channel},
                    {"label", z.label}});
  const nlohmann::ordered_json doc{{"version", 2}, {"zones", std::move(list)}};
  // The replace handler turns invalid UTF-8 in a label into U+FFFD; the default handler would
  // throw and the save would not happen.
  return common::write_kept_file_atomic(
      zone_file, doc.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n", zone_file_shape);
}

nlohmann::ordered_json zone_state(const Zone& z) {
  return {{"label", z.label.empty() ? "CH" + std::to_string(z.channel) : z.label},
          {"device_id", z.device_id},
          {"channel", z.channel},
          {"down", z.down}};
}

void ZoneSet::replace(std::vector<Zone> zones) {
  // Done before locking, since the list is still private to this call. down_at can keep its old
  // value because it is read only while down is true.
  for (auto& z : zones) z.down = false;
  std::lock_guard lk(m_);
  zones_ = std::move(zones);
}

std::optional<Zone> ZoneSet::fire_at(double x, double y, double now) {
  std::lock_guard lk(m_);
  for (auto& z : zones_) {
    // Skipping fallen zones lets a hit where circles overlap reach a later zone that still stands.
    if (z.down) continue;
    const double dx = x - static_cast<double>(z.cx), dy = y - static_cast<double>(z.cy);
    // For a centre of (100, 100) and r 50, a hit at (130, 140) gives hypot(30, 40) = 50 and
    // counts. A negative r never matches, as the distance is at least 0.
    if (std::hypot(dx, dy) <= static_cast<double>(z.r)) {
      z.down = true;
      z.down_at = now;
      return z;
    }
  }
  return std::nullopt;
}

std::vector<Zone> ZoneSet::rearm(double now, double delay) {
  std::vector<Zone> raised;
  std::lock_guard lk(m_);
  for (auto& z : zones_) {
    // now must come from the same clock, in the same unit, as the value given to fire_at. With
    // delay 3, a zone that fell at 10 is still down at 13 and stands at 13.5.
    if (z.down && now - z.down_at > delay) {
      z.down = false;
      raised.push_back(z);
    }
  }
  return raised;
}

void ZoneSet::raise_all() {
  std::lock_guard lk(m_);
  for (auto& z : zones_) z.down = false;
}

void ZoneSet::raise(std::int64_t device_id, std::optional<std::int64_t> channel) {
  std::lock_guard lk(m_);
  for (auto& z : zones_)
    if (z.device_id == device_id && (!channel || z.channel == *channel)) z.down = false;
}

bool ZoneSet::any_down() const {
  std::lock_guard lk(m_);
  return std::any_of(zones_.begin(), zones_.end(), [](const Zone& z) { return z.down; });
}

std::vector<Zone> ZoneSet::snapshot() const {
  std::lock_guard lk(m_);
  return zones_;
}

nlohmann::ordered_json ZoneSet::states() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The mutex is not recursive and snapshot takes it, so it must not be held here; the JSON is
  // built from the copy, outside the lock.
  for (const auto& z : snapshot()) out.push_back(zone_state(z));
  return out;
}

void draw_zones(cv::Mat& frame, const std::vector<Zone>& zones) {
  for (const auto& z : zones) {
    // OpenCV colours are in blue, green, red order.
    const cv::Scalar colour = z.down ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 180, 0);
    // Hand-edited files can hold any integer; keep drawing inside what OpenCV's int maths takes.
    constexpr std::int64_t kLimit = 1'000'000;
    const cv::Point centre(static_cast<int>(std::clamp(z.cx, -kLimit, kLimit)),
                           static_cast<int>(std::clamp(z.cy, -kLimit, kLimit)));
    // A negative radius cannot be drawn; such a zone still scores nothing and is shown as a point.
    const int r = static_cast<int>(std::clamp<std::int64_t>(z.r, 0, kLimit));
    cv::circle(frame, centre, r, colour, 3);
    cv::drawMarker(frame, centre, colour, cv::MARKER_CROSS, 12, 2);
    std::string text =
        std::string(z.down ? "ROBOH " : "TEGAK ") + (z.label.empty() ? "CH" + std::to_string(z.channel) : z.label);
    // putText anchors the text's bottom-left corner: centre (200, 150) with r 40 puts it at (160,
    // 104), just above the circle's top left.
    cv::putText(frame, text, cv::Point(centre.x - r, centre.y - r - 6), cv::FONT_HERSHEY_SIMPLEX, 0.6, colour, 2);
  }
}

}  // namespace vision
