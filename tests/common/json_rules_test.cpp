/*
 * Tables of inputs and expected results pin down three rules for JSON from outside: how a value
 * becomes an integer, which values count as off, and when a text is accepted as a whole object.
 * The tests share no state and can run in any order. A value that can't be converted gives an
 * empty optional, while a refused text also gives a reason, which is compared word for word.
 */
#include "common/json_rules.h"

#include <string>

#include <gtest/gtest.h>

using nlohmann::json;

// Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7, but a string must hold a whole
// number: "1.5" is rejected. Values outside the signed 64-bit range give nothing;
// 18446744073709551615 must not wrap round to -1.
TEST(IntegerCoercion, ConvertsTheAcceptedFormsAndRejectsTheRest) {
  struct Case {
    json in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {7, 7},
      {-3, -3},
      {7.9, 7},
      {-7.9, -7},
      {0.5, 0},
      {"12", 12},
      {"  -4 ", -4},
      {"+5", 5},
      {true, 1},
      {false, 0},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
      {"99999999999999999999", std::nullopt},
      {1e300, std::nullopt},
      {json(18446744073709551615ull), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::to_int(c.in), c.want) << c.in.dump();
}

// Strings and containers are judged by being empty, not by what they hold, so "0", "false" and [0]
// are all true.
TEST(Truthiness, OffValuesAreTheEmptyOnes) {
  const std::pair<json, bool> cases[] = {
      {false, false},
      {0, false},
      {0.0, false},
      {"", false},
      {nullptr, false},
      {json::array(), false},
      {json::object(), false},
      {true, true},
      {1, true},
      {-1, true},
      {0.1, true},
      {"0", true},
      {"false", true},
      {json::array({0}), true},
      {json{{"a", 0}}, true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::truthy(in), want) << in.dump();
}

TEST(WholeObject, OnlyAWholeObjectIsTakenAndEveryOtherBodyIsRefusedWithAReason) {
  // The 40 nested brackets are also a list, yet the expected reason is the depth one, so depth is
  // reported ahead of shape.
  const struct {
    const char* what;
    std::string text;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"object", R"({"devices": []})", nullptr},
      {"object with blanks around", " \n{}\t", nullptr},
      {"empty", "", "body kosong: kirim objek JSON"},
      {"blanks", "  \r\n", "body kosong: kirim objek JSON"},
      {"cut off", R"({"devices": [{"id": 1, "ip": "a"})", "body bukan JSON yang utuh (terpotong atau rusak)"},
      {"not JSON", "devices=1", "body bukan JSON yang utuh (terpotong atau rusak)"},
      {"stray bytes in a string", "{\"name\": \"\xc3\x28\"}", "body bukan JSON yang utuh (terpotong atau rusak)"},
      {"trailing garbage", "{} {}", "body bukan JSON yang utuh (terpotong atau rusak)"},
      {"too deep", std::string(40, '[') + std::string(40, ']'), "json_terlalu_dalam"},
      {"a list", "[1]", "body harus objek JSON"},
      {"a number", "5", "body harus objek JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = common::parse_whole_object(c.text);
    if (!c.refusal) {
      // Must hold before the object is dereferenced on the next line.
      ASSERT_TRUE(got.object.has_value());
      EXPECT_TRUE(got.object->is_object());
      continue;
    }
    EXPECT_FALSE(got.object.has_value());
    EXPECT_EQ(got.refusal, c.refusal);
  }
}
