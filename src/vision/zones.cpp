#include "vision/zones.h"

#include <fstream>

namespace vision {

nlohmann::json read_zones(const std::filesystem::path& zone_file) {
  std::ifstream in(zone_file);
  if (!in) return nlohmann::json::array();
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::array();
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
