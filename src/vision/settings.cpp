#include "vision/settings.h"

#include <stdexcept>

#include "common/data_file.h"
#include "common/json_rules.h"

namespace vision {

namespace {

// Anything but an object is a file the user must repair by hand (it may hold the tablet's
// address), so it is moved aside rather than merged into.
bool settings_shape(const nlohmann::json& doc) { return doc.is_object(); }

}  // namespace

nlohmann::json read_settings(const std::filesystem::path& file) {
  nlohmann::json doc = common::read_kept_json_file(file, settings_shape);
  return doc.is_object() ? doc : nlohmann::json::object();
}

void save_settings(const std::filesystem::path& file, const nlohmann::json& updates) {
  save_settings_from(file, [&] { return updates; });
}

namespace {

void merge_into_file(const std::filesystem::path& file, const std::function<nlohmann::json()>& updates,
                     bool null_removes) {
  auto error = common::update_kept_file_atomic(
      file,
      [&](nlohmann::json merged) {
        if (!merged.is_object()) merged = nlohmann::json::object();
        const nlohmann::json changes = updates();
        for (const auto& [key, value] : changes.items()) {
          if (null_removes && value.is_null())
            merged.erase(key);
          else
            merged[key] = value;
        }
        return merged.dump();
      },
      settings_shape);
  if (error) throw std::runtime_error(*error);
}

}  // namespace

void save_settings_from(const std::filesystem::path& file, const std::function<nlohmann::json()>& updates) {
  merge_into_file(file, updates, false);
}

void save_or_remove_settings_from(const std::filesystem::path& file, const std::function<nlohmann::json()>& updates) {
  merge_into_file(file, updates, true);
}

}  // namespace vision
