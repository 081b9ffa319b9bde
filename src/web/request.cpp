#include "web/request.h"

#include <algorithm>
#include <cctype>

#include "common/json_rules.h"
#include "common/utf8.h"

namespace web {

namespace {

std::string lower_mime(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  std::size_t start = 0;
  while (start < type.size() && std::isspace(static_cast<unsigned char>(type[start]))) ++start;
  type = type.substr(start);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

}  // namespace

bool declared_json(const httplib::Request& req) {
  std::string mime = lower_mime(req);
  if (mime == "application/json") return true;
  // application/*+json counts too, as browsers' fetch and common clients send it.
  return mime.rfind("application/", 0) == 0 && mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

JsonBody read_json_body(const httplib::Request& req) {
  JsonBody out;
  if (!declared_json(req) || req.body.empty()) return out;
  if (common::json_depth(req.body) > common::kMaxJsonDepth) {
    out.kind = JsonBody::Kind::TooDeep;
    return out;
  }
  auto parsed = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return out;
  out.kind = parsed.is_object() ? JsonBody::Kind::Object : JsonBody::Kind::NotObject;
  out.value = std::move(parsed);
  return out;
}

std::optional<std::string> form_field(const httplib::Request& req, const std::string& name) {
  std::string mime = lower_mime(req);
  if (mime == "application/x-www-form-urlencoded") {
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    auto it = params.find(name);
    if (it != params.end()) return it->second;
    return std::nullopt;
  }
  if (mime == "multipart/form-data") {
    auto it = req.files.find(name);
    if (it != req.files.end() && it->second.filename.empty()) return it->second.content;
  }
  return std::nullopt;
}

namespace {

bool params_valid(const std::string& text) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  for (const auto& [name, value] : params)
    if (!common::valid_utf8(name) || !common::valid_utf8(value)) return false;
  return true;
}

}  // namespace

bool query_text_valid(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos || params_valid(req.target.substr(q + 1));
}

bool request_text_valid(const httplib::Request& req) {
  if (!query_text_valid(req)) return false;
  std::string mime = lower_mime(req);
  if (mime == "application/x-www-form-urlencoded") return params_valid(req.body);
  if (mime == "multipart/form-data") {
    for (const auto& [name, part] : req.files) {
      if (!common::valid_utf8(name) || !common::valid_utf8(part.filename)) return false;
      if (part.filename.empty() && !common::valid_utf8(part.content)) return false;
    }
  }
  return true;
}

std::string query_param(const httplib::Request& req, const std::string& name, const std::string& fallback) {
  // The query string alone: a urlencoded body must not answer for a query parameter.
  auto q = req.target.find('?');
  if (q == std::string::npos) return fallback;
  httplib::Params params;
  httplib::detail::parse_query_text(req.target.substr(q + 1), params);
  auto it = params.find(name);
  return it == params.end() ? fallback : it->second;
}

}  // namespace web
