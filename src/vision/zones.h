// Popper zones: circles in camera pixels tied to a board channel, stored in zone.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vision {

struct Zone {
  std::int64_t cx = 0, cy = 0, r = 0;
  std::int64_t device_id = 1, channel = 1;
  std::string label;
  bool down = false;
  double down_at = 0.0;
};

// zone.json as stored, for the calibration status and the calibration page: a version-2 file
// gives its `zones` list untouched; a legacy single circle gives one entry on channel 1.
nlohmann::json read_zones(const std::filesystem::path& zone_file);

// The detector's zone records from zone.json: version-2 entries coerced one by one (bad entries
// skipped), or the legacy single circle on channel 1. Every zone starts up.
std::vector<Zone> load_zones(const std::filesystem::path& zone_file);

// {label, device_id, channel, down} with "CH<n>" for an empty label.
nlohmann::ordered_json zone_state(const Zone& z);

}  // namespace vision
