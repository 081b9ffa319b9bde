/*
 * Fixed key-to-label tables drive everything here: single lookups scan them for the server's own
 * texts, and label_tables turns the same arrays into JSON, so both give the same wording. Nothing
 * changes after compile time, so calls need no lock or order.
 */
#include "session/labels.h"

#include <array>
#include <utility>

#include "vision/calibration_routes.h"
#include "vision/tuning.h"

namespace session {

namespace {

using Entry = std::pair<const char*, const char*>;
constexpr std::array<Entry, 3> TARGETS{
    {{"kertas", "Sasaran Kertas"}, {"baja", "Baja (Popper)"}, {"campuran", "Campuran"}}};
constexpr std::array<Entry, 2> TIPES{{{"free_fire", "Free Fire"}, {"challenge", "Challenge"}}};
// Keyed by the constants needed_calibrations returns, so each key listed under "perlu" finds its
// name under "kalibrasi".
constexpr std::array<Entry, 2> CALIBRATIONS{
    {{vision::CALIB_BAJA, "zona popper"}, {vision::CALIB_KERTAS, "sudut kertas"}}};

template <std::size_t N>
std::string lookup(const std::array<Entry, N>& table, const std::string& key) {
  // The std::string operand makes this compare text, not pointers.
  for (const auto& [k, label] : table)
    if (key == k) return label;
  return key;
}

template <std::size_t N>
nlohmann::ordered_json as_json(const std::array<Entry, N>& table) {
  // Starting from an object keeps insertion order, so pages receive the entries in table order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, label] : table) out[k] = label;
  return out;
}

}  // namespace

std::string target_label(const std::string& target) { return lookup(TARGETS, target); }
std::string tipe_label(const std::string& tipe) { return lookup(TIPES, tipe); }
std::string mode_label(const std::string& target, const std::string& tipe) {
  // For example, "baja" with "x" gives "Baja (Popper) · x".
  return target_label(target) + " \u00b7 " + tipe_label(tipe);
}

std::vector<std::string> needed_calibrations(const std::string& target) {
  const vision::Target t = vision::target_from(target);
  std::vector<std::string> out;
  // Independent checks, not alternatives: a target meeting both gets both keys.
  if (vision::needs_baja(t)) out.emplace_back(vision::CALIB_BAJA);
  if (vision::needs_paper(t)) out.emplace_back(vision::CALIB_KERTAS);
  return out;
}

nlohmann::ordered_json label_tables() {
  nlohmann::ordered_json perlu = nlohmann::ordered_json::object();
  // Asks the function Live::begin checks before a start, so pages and server agree.
  for (const auto& [key, label] : TARGETS) perlu[key] = needed_calibrations(key);
  return {
      {"target", as_json(TARGETS)}, {"tipe", as_json(TIPES)}, {"kalibrasi", as_json(CALIBRATIONS)}, {"perlu", perlu}};
}

}  // namespace session
