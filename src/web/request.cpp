/*
 * Reads what a request carries: URL decoding, query parameters, form fields and JSON bodies, with
 * checks that its text is UTF-8. Queries and urlencoded bodies both pass through parse_query and
 * decode_url, so the validity checks see the same decoded text the routes get. lower_mime decides
 * how a body is read; multipart fields come from req.files, which must have been filled
 * beforehand.
 */
#include "web/request.h"

#include <algorithm>
#include <cctype>

#include "common/json_rules.h"
#include "common/utf8.h"

namespace web {

namespace {

// Gives the bare media type: "Application/JSON ; charset=utf-8" becomes "application/json". A
// missing header gives an empty string, which matches none of the types compared here.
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

int url_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Never fails: a '%' without two hex digits behind it is kept as it stands, so "100%" stays
// "100%". The result may hold any byte, NUL and invalid UTF-8 included.
std::string decode_url(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "%4A" i is 0 and 2 < 3 holds, giving 4 * 16 + 10 =
    // 74, 'J'.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = url_hex_digit(text[i + 1]);
      const int lo = url_hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // '+' means a space only in form encoding; in a path it is an ordinary character, hence the
    // flag.
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits before decoding, so "%26" and "%3D" end up inside a value instead of cutting it. "a=1&&b"
// gives a = "1" and b = "", and the empty piece is skipped.
httplib::Params parse_query(std::string_view text) {
  httplib::Params params;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (name.empty()) continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(decode_url(name, true), decode_url(value, true));
  }
  return params;
}

// What it writes comes back unchanged through parse_query: '&', '=', '+' and '%' are all escaped,
// and a space becomes "%20".
std::string encode_query_param(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xC3 then splits into 12 and 3, "%C3", where a negative char would
  // index outside kHex.
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool declared_json(const httplib::Request& req) {
  std::string mime = lower_mime(req);
  if (mime == "application/json") return true;
  // application/*+json counts too, as browsers' fetch and common clients send it.
  return mime.rfind("application/", 0) == 0 && mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

// An undeclared, empty or unparsable body leaves `out` at its defaults; only a body that parses
// sets `value`.
JsonBody read_json_body(const httplib::Request& req) {
  JsonBody out;
  if (!declared_json(req) || req.body.empty()) return out;
  // Measured on the raw text, so a body nested too deeply is turned away before any tree is built
  // from it.
  if (common::json_depth(req.body) > common::kMaxJsonDepth) {
    out.kind = JsonBody::Kind::TooDeep;
    return out;
  }
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before anything else is asked of it.
  auto parsed = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return out;
  out.kind = parsed.is_object() ? JsonBody::Kind::Object : JsonBody::Kind::NotObject;
  out.value = std::move(parsed);
  return out;
}

// nullopt means the field is absent, which differs from a field sent empty (""). An uploaded file
// does not answer for a field of the same name.
std::optional<std::string> form_field(const httplib::Request& req, const std::string& name) {
  std::string mime = lower_mime(req);
  if (mime == "application/x-www-form-urlencoded") {
    httplib::Params params = parse_query(req.body);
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

// Checks after decoding, since "%FF" is plain ASCII on the wire and only becomes an invalid byte
// once decoded.
bool params_valid(std::string_view text) {
  for (const auto& [name, value] : parse_query(text))
    if (!common::valid_utf8(name) || !common::valid_utf8(value)) return false;
  return true;
}

}  // namespace

bool query_text_valid(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos || params_valid(std::string_view(req.target).substr(q + 1));
}

bool request_text_valid(const httplib::Request& req) {
  if (!query_text_valid(req)) return false;
  std::string mime = lower_mime(req);
  if (mime == "application/x-www-form-urlencoded") return params_valid(req.body);
  if (mime == "multipart/form-data") {
    for (const auto& [name, part] : req.files) {
      if (!common::valid_utf8(name) || !common::valid_utf8(part.filename)) return false;
      // An uploaded file's content may be binary, so only parts without a filename must be UTF-8
      // throughout.
      if (part.filename.empty() && !common::valid_utf8(part.content)) return false;
    }
  }
  return true;
}

std::string query_param(const httplib::Request& req, const std::string& name, const std::string& fallback) {
  // The query string alone: a urlencoded body must not answer for a query parameter.
  auto q = req.target.find('?');
  if (q == std::string::npos) return fallback;
  httplib::Params params = parse_query(std::string_view(req.target).substr(q + 1));
  auto it = params.find(name);
  // The fallback is for a missing parameter only; "?a=" answers an empty string.
  return it == params.end() ? fallback : it->second;
}

}  // namespace web
