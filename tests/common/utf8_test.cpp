/*
 * Runs a table of byte strings through valid_utf8 and repair_utf8, checking the verdict, the exact
 * repaired bytes and that repaired text is itself valid.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  // Each rejected byte becomes its own U+FFFD (EF BF BD), not one per broken sequence: the two
  // bytes of a cut-short character give two replacements. Valid text comes back unchanged.
  const Case cases[] = {
      {"", true, ""},
      {"Budi", true, "Budi"},
      {"Sasaran \xC2\xB7 Free Fire", true, "Sasaran \xC2\xB7 Free Fire"},
      {"\xF0\x9F\x8E\xAF", true, "\xF0\x9F\x8E\xAF"},  // emoji, 4 bytes
      {"\xFF\xFE"
       "bad",
       false,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "bad"},                                                                          // stray bytes
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"ab\xE2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::valid_utf8(c.text), c.valid);
    EXPECT_EQ(common::repair_utf8(c.text), c.repaired);
    EXPECT_TRUE(common::valid_utf8(common::repair_utf8(c.text)));
  }
}
