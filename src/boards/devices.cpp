/*
 * Reads the board list from a JSON file into a lookup table, and turns submitted entries into the
 * form that is written back. Reading is lenient: unusable entries are skipped and described in a
 * problem text, while the rest still load. Saving is strict: each entry is either normalised or
 * refused with a reason. Both readers pass the same shape check to the file reader, and a document
 * without a list counts as having no boards.
 */
#include "boards/devices.h"

#include <algorithm>
#include <cctype>

#include "common/data_file.h"
#include "common/json_rules.h"

namespace boards {

namespace {

std::string trim(const std::string& s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  // For an all-blank string the first search ends at end() and the reverse one at begin(), so b <
  // e fails and the result is empty.
  auto b = std::find_if_not(s.begin(), s.end(), blank);
  auto e = std::find_if_not(s.rbegin(), s.rend(), blank).base();
  return b < e ? std::string(b, e) : std::string();
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

std::string text_of(const nlohmann::json& v) {
  // Strings are returned without the quotes dump() would add; a number such as 5 becomes "5".
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string base_url(const nlohmann::json& ip) {
  std::string s = trim(text_of(ip));
  const bool has_scheme = starts_with(s, "http://") || starts_with(s, "https://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return has_scheme ? s : "http://" + s;
}

DeviceTable load_device_table(const std::filesystem::path& file, std::string* problems) {
  DeviceTable table;
  // Missing or unusable files are reported (or, when missing, not) by the reader itself.
  const nlohmann::json doc = common::read_kept_json_file(file, devices_file_shape);
  std::vector<std::string> notes;
  // Every exit goes through here, so the caller's problem text is overwritten even when there is
  // nothing to report.
  auto finish = [&] {
    if (problems) *problems = join(notes, "; ");
    return table;
  };
  if (doc.is_null()) return finish();
  if (!doc.is_object()) {
    notes.push_back("isinya bukan objek JSON, tidak ada papan");
    return finish();
  }
  auto list = doc.find("devices");
  if (list == doc.end()) return finish();
  if (!list->is_array()) {
    notes.push_back("\"devices\" bukan list, tidak ada papan");
    return finish();
  }
  std::vector<std::string> skipped, doubled;
  // Raised before any check, so skipped entries are reported by their position counted from 1.
  std::size_t index = 0;
  for (const auto& entry : *list) {
    ++index;
    std::optional<std::int64_t> id;
    const nlohmann::json* ip = nullptr;
    if (entry.is_object()) {
      if (auto it = entry.find("id"); it != entry.end()) id = common::to_int(*it);
      // Points into doc, which outlives the loop; an empty or null address leaves it unset and the
      // entry is skipped.
      if (auto it = entry.find("ip"); it != entry.end() && common::truthy(*it)) ip = &*it;
    }
    if (!id || !ip) {
      skipped.push_back(std::to_string(index));
      continue;
    }
    Device d{*id, *ip, true};
    if (auto it = entry.find("enabled"); it != entry.end()) d.enabled = common::truthy(*it);
    // A repeated id keeps its first place in the order but takes the last entry's data: ids 1, 2,
    // 1 give the order 1, 2, with board 1 from the third entry.
    if (table.by_id.count(*id))
      doubled.push_back(std::to_string(*id));
    else
      table.order.push_back(*id);
    table.by_id[*id] = std::move(d);
  }
  if (!skipped.empty())
    notes.push_back("entri ke-" + join(skipped, ", ") + " diabaikan (butuh id bilangan bulat dan ip)");
  if (!doubled.empty()) notes.push_back("id dobel " + join(doubled, ", ") + " (entri terakhir yang dipakai)");
  return finish();
}

// Returns the entries as stored, including ones without a usable id or address and repeated ids,
// which the table loader would skip or merge.
nlohmann::json read_devices(const std::filesystem::path& file) {
  nlohmann::json out = nlohmann::json::array();
  const nlohmann::json doc = common::read_kept_json_file(file, devices_file_shape);
  if (!doc.is_object()) return out;
  auto list = doc.find("devices");
  if (list == doc.end() || !list->is_array()) return out;
  // Only objects can be listed as boards; anything else in the list is left out.
  for (const auto& entry : *list)
    if (entry.is_object()) out.push_back(entry);
  return out;
}

// The caller passes the same seen list for every entry of one save, which is how duplicates are
// caught. On refusal neither seen nor out is changed.
std::optional<SaveRefusal> build_stored_entry(const nlohmann::json& item, std::vector<std::int64_t>& seen,
                                              nlohmann::ordered_json& out) {
  // A null `ip` counts as missing: its text form would be an address no board has.
  if (!item.is_object() || !item.contains("id") || !item.contains("ip") || item["ip"].is_null())
    return SaveRefusal{ERR_ITEM_SHAPE};
  auto id = common::to_int(item["id"]);
  if (!id) return SaveRefusal{ERR_ITEM_SHAPE};
  std::string ip = trim(text_of(item["ip"]));
  if (ip.empty() || std::find(seen.begin(), seen.end(), *id) != seen.end())
    return SaveRefusal{std::string(ERR_ITEM_INVALID) +
                       item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  seen.push_back(*id);
  std::string name = item.contains("name") ? text_of(item["name"]) : "Popper " + std::to_string(*id);
  // An entry that doesn't mention the flag counts as enabled, matching the default used when
  // loading.
  bool enabled = !item.contains("enabled") || common::truthy(item["enabled"]);
  out = nlohmann::ordered_json::object();
  out["id"] = *id;
  out["name"] = name;
  out["ip"] = ip;
  out["enabled"] = enabled;
  return std::nullopt;
}

bool devices_file_shape(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  auto list = doc.find("devices");
  // A missing list is accepted, but one of another type is not.
  return list == doc.end() || list->is_array();
}

std::string devices_file_text(const nlohmann::ordered_json& entries) {
  nlohmann::ordered_json doc{{"devices", entries}};
  return doc.dump(2, ' ', /*ensure_ascii=*/true) + "\n";
}

}  // namespace boards
