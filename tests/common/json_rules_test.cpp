#include "common/json_rules.h"

#include <gtest/gtest.h>

using nlohmann::json;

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
