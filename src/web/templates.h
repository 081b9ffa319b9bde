// Mustache pages from the template folder. Files in its `partials` folder are available to every
// page under their name without extension, so `{{> nav}}` pulls in the shared bar.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace web {

class Templates {
 public:
  explicit Templates(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Renders `name` (e.g. "live.html") with the JSON context. Files are read on every call so
  // an edited page shows at the next reload; they are small. Throws when the page is missing.
  std::string render(const std::string& name, const nlohmann::ordered_json& context) const;
  const std::filesystem::path& dir() const { return dir_; }
  // A value every page sees under `key` unless its own context has that key: tables the pages
  // share (their labels) are defined once on the server. Set before the pages are served.
  void set_shared(const std::string& key, nlohmann::ordered_json value) { shared_[key] = std::move(value); }

 private:
  std::filesystem::path dir_;
  nlohmann::ordered_json shared_ = nlohmann::ordered_json::object();
};

}  // namespace web
