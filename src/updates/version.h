// Release version texts and their order. Pre-release and build tags are dropped and a shorter
// sequence is never padded with zeros, so 1.2.0 is newer than 1.2 and 2.1.0-rc1 equals 2.1.0.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace updates {

// "1.10.2" -> (1, 10, 2). Empty -> (0). Text from the first "-", then from the first "+", is
// dropped; each dot-separated part keeps only its digits (none: 0), so "v1.3" -> (1, 3) and
// "1.x.5" -> (1, 0, 5).
std::vector<std::uint64_t> parse_version(std::string_view text);

// True when `candidate` orders after `current`: the first differing part decides, and of two
// sequences where one begins the other, the longer one is greater.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace updates
