// devices.json, the list of popper boards: its two readers (the board client's device table and
// the registry's stored list), the stored-entry writer's shape, and the address rule that turns a
// stored `ip` into a base URL. The board client owns the file; the registry route writes it
// through these helpers and then asks the client to reload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boards {

// The text form of a stored value: text as is, anything else as its JSON (10 -> "10").
std::string text_of(const nlohmann::json& v);

// Base URL from an `ip` value: trimmed; "http://" / "https://" kept (case-sensitive) and every
// trailing "/" dropped; without a scheme the trailing "/" go and "http://" is put in front.
std::string base_url(const nlohmann::json& ip);

struct Device {
  std::int64_t id = 0;
  nlohmann::json ip;  // as stored: the log names the board by it
  bool enabled = true;
};

struct DeviceTable {
  std::map<std::int64_t, Device> by_id;
  std::vector<std::int64_t> order;  // ids in order of first appearance in the file
};

// What the board client loads: entries whose `id` passes integer coercion and whose `ip` is
// present and not empty; a later entry with the same id wins (in the first one's place).
// `problems` receives one line describing what was ignored, when anything was.
DeviceTable load_device_table(const std::filesystem::path& file, std::string* problems = nullptr);

// The registry's stored list: the objects under `devices`, read afresh; an empty list when the
// file is missing, unusable, not an object or its `devices` is not a list.
nlohmann::json read_devices(const std::filesystem::path& file);

// A stored entry as the save route writes it ({id, name, ip, enabled}), or the refusal text
// for an item that cannot be stored. `seen` holds the ids accepted so far and gains this one.
struct SaveRefusal {
  std::string error;
};
std::optional<SaveRefusal> build_stored_entry(const nlohmann::json& item, std::vector<std::int64_t>& seen,
                                              nlohmann::ordered_json& out);

inline constexpr const char* ERR_DEVICES_NOT_LIST = "devices harus list";
inline constexpr const char* ERR_ITEM_SHAPE = "tiap device butuh id (int) & ip";
inline constexpr const char* ERR_ITEM_INVALID = "id/ip tidak valid atau dobel: ";

// An object whose `devices`, when present, is a list: a file of any other shape is moved aside
// when read or before it is replaced (common::read_kept_json_file), never read as "no boards"
// and overwritten.
bool devices_file_shape(const nlohmann::json& doc);

// The whole file's text: {"devices": [...]}, two-space indent, non-ASCII as \u escapes.
std::string devices_file_text(const nlohmann::ordered_json& entries);

}  // namespace boards
