// The names the pages show for stored keys, defined once: targets, session types, the two
// calibrations and which of them a target needs. The server's own texts (a session's mode label,
// the calibration check before a start) use these, and every page gets the same tables in its
// head, so no page keeps a copy.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace session {

// A challenge's kind, as stored and as the form sends it.
inline constexpr const char* CHALLENGE_SHOT_COUNT = "shot_count";
inline constexpr const char* CHALLENGE_HIT_COUNT = "hit_count";

// "Sasaran Kertas"; a key without a label shows as itself.
std::string target_label(const std::string& target);
// "Free Fire"; a key without a label shows as itself.
std::string tipe_label(const std::string& tipe);
// "Sasaran Kertas · Free Fire"; a target or type without a label shows as itself.
std::string mode_label(const std::string& target, const std::string& tipe);
// The calibration status keys a session on `target` needs, steel first; none for an unknown one.
std::vector<std::string> needed_calibrations(const std::string& target);

// {"target": {key: label}, "tipe": {...}, "kalibrasi": {key: name}, "perlu": {target: [keys]}}
nlohmann::ordered_json label_tables();

}  // namespace session
