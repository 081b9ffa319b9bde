#include "vision/zones.h"

#include <optional>

#include "common/data_file.h"
#include "common/json_rules.h"

namespace vision {

namespace {

std::optional<std::int64_t> member_int(const nlohmann::json& obj, const char* key,
                                       std::optional<std::int64_t> fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return common::to_int(*it);
}

}  // namespace

std::vector<Zone> load_zones(const std::filesystem::path& zone_file) {
  std::vector<Zone> zones;
  nlohmann::json doc = common::read_json_file(zone_file);
  if (!doc.is_object()) return zones;
  auto version = doc.find("version");
  auto list = doc.find("zones");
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

nlohmann::json read_zones(const std::filesystem::path& zone_file) {
  nlohmann::json doc = common::read_json_file(zone_file);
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

nlohmann::ordered_json zone_state(const Zone& z) {
  return {{"label", z.label.empty() ? "CH" + std::to_string(z.channel) : z.label},
          {"device_id", z.device_id},
          {"channel", z.channel},
          {"down", z.down}};
}

}  // namespace vision
