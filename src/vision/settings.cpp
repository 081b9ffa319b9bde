#include "vision/settings.h"

#include <fstream>
#include <stdexcept>

#include "web/json_rules.h"

namespace vision {

nlohmann::json read_settings(const std::filesystem::path& file) {
  nlohmann::json doc = web::read_json_file(file);
  return doc.is_object() ? doc : nlohmann::json::object();
}

void save_settings(const std::filesystem::path& file, const nlohmann::json& updates) {
  std::filesystem::create_directories(file.parent_path());
  nlohmann::json merged = read_settings(file);
  for (const auto& [key, value] : updates.items()) merged[key] = value;
  std::string text = merged.dump();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw std::runtime_error("gagal menulis " + file.filename().string());
}

}  // namespace vision
