// Version order as the release check uses it: tags dropped, no zero padding.
#include "updates/version.h"

#include <gtest/gtest.h>

using updates::is_newer;
using updates::parse_version;
using V = std::vector<std::uint64_t>;

TEST(Version, ParsesTheWayReleasesAreWritten) {
  const struct {
    const char* text;
    // Compared as a whole vector, so the count of parts matters too: "1.2." must give {1, 2, 0},
    // not {1, 2}. A number too large for 64 bits stops at UINT64_MAX instead of wrapping round to
    // a small one.
    V parts;
  } cases[] = {
      {"1.0.0", {1, 0, 0}},
      {"1.10", {1, 10}},
      {"2.1.0-rc1", {2, 1, 0}},
      {"2.1.0+build7", {2, 1, 0}},
      {"2.1.0-rc.1+b2", {2, 1, 0}},
      {"v1.3", {1, 3}},
      {"1.x.5", {1, 0, 5}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"1.2.", {1, 2, 0}},
      {" 1 . 2 ", {1, 2}},
      {"-rc1", {0}},
      {"99999999999999999999999", {UINT64_MAX}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << '"' << c.text << '"';
}

// Parts compare as numbers, so 1.10 beats 1.9 because 10 > 9, where comparing text would say the
// opposite. When one version runs out first, length decides: {1, 2, 0} is newer than {1, 2}.
TEST(Version, NewerComparesPartByPartAndTheLongerPrefixWins) {
  const struct {
    const char* candidate;
    const char* current;
    // Strictly newer: equal part lists give false both ways, as with 2.1.0 and 2.1.0-rc1.
    bool newer;
  } cases[] = {
      {"1.2.0", "1.2", true},
      {"1.2", "1.2.0", false},
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.0.0", "1.0.0", false},
      {"2.1.0-rc1", "2.1.0", false},
      {"2.1.0+build7", "2.1.0", false},
      {"2.1.0", "2.1.0-rc1", false},
      {"v1.3", "1.2.9", true},
      {"1.x.5", "1.0.4", true},
      {"", "0", false},
      {"1.0.1", "", true},
      {"0.9", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}
