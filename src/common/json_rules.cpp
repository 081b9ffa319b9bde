/*
 * Turns loosely typed JSON values and request text into strict results, giving no value or a
 * refusal where the input does not fit. Both integer overloads share one template, which hands
 * JSON strings to the plain-text parser, so quoted numbers follow the same rules as form fields.
 * Whole bodies pass a bracket-depth scan before the real parser sees them. Nothing here keeps
 * state between calls.
 */
#include "common/json_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace common {

namespace {

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

template <class Json>
std::optional<std::int64_t> coerce(const Json& v) {
  if (v.is_boolean()) return v.template get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Unsigned values also count as integers here, so they are range-checked first; a direct read
    // above the int64 maximum would come out wrong.
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.template get<std::int64_t>();
  }
  if (v.is_number_float()) {
    // 7.9 gives 7 and -7.9 gives -7. The upper bound below is exclusive because 2^63 itself does
    // not fit, while -2^63 does.
    double d = std::trunc(v.template get<double>());
    // Outside the int64 range (or NaN/inf) there is no integer to give.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return parse_int_text(v.template get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Only digits may follow the single sign, so "+-5", "- 5" and "7.9" are refused, although the
  // JSON number 7.9 is accepted.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. That lowest value is returned
    // directly, since its magnitude cannot be held as a positive int64 and then negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> to_int(const nlohmann::json& v) { return coerce(v); }
std::optional<std::int64_t> to_int(const nlohmann::ordered_json& v) { return coerce(v); }

bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Any non-empty text is on, including "0" and "false".
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped quote must not end the string, or brackets after it would be counted.
      // {"a":["]"]} gives 2.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

ObjectOrRefusal parse_whole_object(std::string_view text) {
  // Also catches zero-length text, as all_of is true for an empty range.
  if (std::all_of(text.begin(), text.end(), is_blank)) return {std::nullopt, "body kosong: kirim objek JSON"};
  if (json_depth(text) > kMaxJsonDepth) return {std::nullopt, "json_terlalu_dalam"};
  // The parser checks UTF-8 inside strings too, so stray bytes refuse the whole body.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {std::nullopt, "body bukan JSON yang utuh (terpotong atau rusak)"};
  if (!doc.is_object()) return {std::nullopt, "body harus objek JSON"};
  return {std::move(doc), {}};
}

}  // namespace common
