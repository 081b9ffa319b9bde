/*
 * Turns version texts into lists of numbers and compares those, so that 1.10 comes out newer than
 * 1.9, which a plain text comparison would get wrong.
 */
#include "updates/version.h"

#include <algorithm>
#include <limits>

namespace updates {

std::vector<std::uint64_t> parse_version(std::string_view text) {
  if (text.empty()) return {0};
  // Without a "-" find gives npos, and substr then keeps the whole text.
  text = text.substr(0, text.find('-'));
  text = text.substr(0, text.find('+'));
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') continue;
      // An absurdly long run of digits saturates instead of wrapping around.
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, and a saturated value stays at the maximum whatever digits
      // follow.
      n = n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : n * 10 + digit;
    }
    parts.push_back(n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate), b = parse_version(current);
  // The current version goes first, so equal versions give false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace updates
