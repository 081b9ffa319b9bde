#include "vision/settings.h"

#include <stdexcept>

#include "common/data_file.h"
#include "common/json_rules.h"

namespace vision {

nlohmann::json read_settings(const std::filesystem::path& file) {
  nlohmann::json doc = common::read_json_file(file);
  return doc.is_object() ? doc : nlohmann::json::object();
}

void save_settings(const std::filesystem::path& file, const nlohmann::json& updates) {
  save_settings_from(file, [&] { return updates; });
}

void save_settings_from(const std::filesystem::path& file, const std::function<nlohmann::json()>& updates) {
  auto error = common::update_file_atomic(file, [&](nlohmann::json merged) {
    if (!merged.is_object()) merged = nlohmann::json::object();
    const nlohmann::json changes = updates();
    for (const auto& [key, value] : changes.items()) merged[key] = value;
    return merged.dump();
  });
  if (error) throw std::runtime_error(*error);
}

}  // namespace vision
