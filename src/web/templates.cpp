/*
 * Turns a page file and a JSON context into finished text. Each render parses the page afresh,
 * fills gaps in the context from the shared values, converts the result to mustache data and adds
 * the partials last. A page that cannot be opened, parsed or rendered ends in std::runtime_error.
 */
#include "web/templates.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>

#include "common/utf8.h"

namespace web {

namespace mu = kainjow::mustache;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("template tidak ditemukan: " + p.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// null and false both read as false, so {{#x}}...{{/x}} skips an absent value.
mu::data to_data(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      mu::data d{mu::data::type::object};
      for (const auto& [k, item] : v.items()) d.set(k, to_data(item));
      return d;
    }
    case nlohmann::ordered_json::value_t::array: {
      mu::data d{mu::data::type::list};
      for (const auto& item : v) d.push_back(to_data(item));
      return d;
    }
    case nlohmann::ordered_json::value_t::string:
      // Stored text of any age: stray bytes show as U+FFFD rather than reaching the page.
      return mu::data{common::repair_utf8(v.get_ref<const std::string&>())};
    case nlohmann::ordered_json::value_t::boolean:
      return mu::data{v.get<bool>()};
    case nlohmann::ordered_json::value_t::null:
      return mu::data{false};
    default:
      return mu::data{v.dump()};  // numbers: shortest text that reads back exactly
  }
}

}  // namespace

std::string Templates::render(const std::string& name, const nlohmann::ordered_json& context) const {
  mu::mustache page{read_file(dir_ / name)};
  if (!page.is_valid()) throw std::runtime_error("template rusak: " + name + ": " + page.error_message());
  // data.set below needs an object, so any other context counts as empty.
  nlohmann::ordered_json all = context.is_object() ? context : nlohmann::ordered_json::object();
  // Only missing keys are filled: if the context has a as null and the shared a is 1, the page
  // still gets null, which reads as false.
  for (const auto& [key, value] : shared_.items())
    if (!all.contains(key)) all[key] = value;
  mu::data data = to_data(all);
  std::error_code ec;
  // With ec, a missing partials folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "partials", ec)) {
    if (entry.path().extension() != ".html") continue;
    std::filesystem::path path = entry.path();
    // nav.html is set as nav. The lambda keeps its own copy of the path because it runs during
    // render, after the loop.
    data.set(path.stem().string(), mu::partial([path] { return read_file(path); }));
  }
  std::string out = page.render(data);
  // Checked again because a malformed partial is noticed only while rendering.
  if (!page.is_valid()) throw std::runtime_error("template rusak: " + name + ": " + page.error_message());
  return out;
}

}  // namespace web
