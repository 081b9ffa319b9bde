// The value-reading rules every route and file reader shares: integer coercion, truthiness and
// the nesting limit. Keeping them in one place means a number typed as "7", 7.9 or true reads the
// same everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// A JSON integer as is; a fractional number truncated toward zero; text holding a decimal integer
// (optional sign, surrounding blanks allowed); true/false as 1/0. Anything else is invalid.
std::optional<std::int64_t> to_int(const nlohmann::json& v);
std::optional<std::int64_t> to_int(const nlohmann::ordered_json& v);

// Decimal integer text with optional sign and surrounding blanks; used for form fields too.
std::optional<std::int64_t> parse_int_text(std::string_view text);

// false, 0, empty text, null, empty list and empty object are off; everything else is on.
bool truthy(const nlohmann::json& v);

// Deeper documents are refused outright: no body or data file needs more than a few levels, and
// the JSON parser recurses once per level.
inline constexpr int kMaxJsonDepth = 32;

// Nesting depth of JSON text without parsing it (brackets outside strings).
int json_depth(std::string_view text);

// The JSON object that `text` holds as a whole, or the refusal to give its sender: empty text,
// text that is no JSON (cut off, stray bytes that are not UTF-8), nested deeper than
// kMaxJsonDepth, or JSON of another type. For requests that replace a stored file, where an
// unreadable body must never count as an empty one.
struct ObjectOrRefusal {
  std::optional<nlohmann::json> object;
  std::string refusal;  // set when `object` is none
};
ObjectOrRefusal parse_whole_object(std::string_view text);

}  // namespace common
