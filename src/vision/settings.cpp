#include "vision/settings.h"

#include <fstream>
#include <stdexcept>

namespace vision {

nlohmann::json read_settings(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  return doc;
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
