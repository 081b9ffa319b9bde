// Reading what a request carries: JSON bodies only when declared as JSON, form fields from the
// body only, query parameters. Routes use these so every route reads input the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace web {

struct JsonBody {
  enum class Kind {
    Empty,      // not declared as JSON, missing or unparsable: reads as an empty object
    Object,     // a JSON object
    NotObject,  // valid JSON of another type (a list, a number, ...)
    TooDeep,    // nested deeper than common::kMaxJsonDepth
  };
  Kind kind = Kind::Empty;
  nlohmann::json value = nlohmann::json::object();  // the object (empty unless kind is Object/NotObject)
};

bool declared_json(const httplib::Request& req);
JsonBody read_json_body(const httplib::Request& req);

// A field of a form posted as application/x-www-form-urlencoded or multipart/form-data.
// Query parameters are never taken for form fields.
std::optional<std::string> form_field(const httplib::Request& req, const std::string& name);

std::string query_param(const httplib::Request& req, const std::string& name, const std::string& fallback = "");

// Percent-decoding as in URLs ("%C3%AD" → "í"); `plus_as_space` for query and form text. A "%"
// not followed by two hex digits stays as it is.
std::string decode_url(std::string_view text, bool plus_as_space);
// The name=value pairs of a query string or urlencoded form, decoded; pairs without a name are
// left out.
httplib::Params parse_query(std::string_view text);
// `value` as one query parameter's value in a URL ("a b&c" → "a%20b%26c").
std::string encode_query_param(std::string_view value);

// True when every name and value of the query string is well-formed UTF-8 once decoded.
bool query_text_valid(const httplib::Request& req);
// The same for the query and every form field (urlencoded or multipart; a file's content is not
// text and is not looked at, its file name is). Needs the body, so only once it has been read.
bool request_text_valid(const httplib::Request& req);

}  // namespace web
