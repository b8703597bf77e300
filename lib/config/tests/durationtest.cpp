/*
 * Runs ParseDuration over two tables, one of accepted texts with their exact nanosecond counts and
 * one of refused texts with their exact messages. The accepted cases reach both ends of the signed
 * 64-bit range, and the refused ones step just past them. Messages are compared word for word, so
 * rewording an error in the parser means changing the table here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "lib/config/duration.h"

namespace vantor::config {
namespace {

using std::chrono::nanoseconds;

struct ValidCase {
  std::string text;
  std::int64_t ns;
};

TEST(ParseDuration, ReadsEveryForm) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Units may come in any order and the sign covers the whole text: "10.5s4m" is 10.5 + 240 =
  // 250.5 seconds. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must
  // stay integers. The long fraction 0.8301...h comes to 2988372539827.72 ns and loses its
  // fraction instead of rounding up. The minimum has a magnitude one above the maximum, so it
  // cannot be parsed as a positive value and then negated.
  const ValidCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"-0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},  // micro sign
      {"12\xCE\xBCs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 15 * 60'000'000'000LL},
      {"16h", 16 * 3'600'000'000'000LL},
      {"1h30m", 5'400'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 20 * 60'000'000'000LL},
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value(), nanoseconds(c.ns)) << c.text;
  }
}

TEST(ParseDuration, RejectsBrokenSyntaxAndOverflow) {
  // A unit runs up to the next digit or point, which is why "1h-30m" reports "h-". 3000000h is
  // 1.08e19 ns, above the limit of about 9.22e18. 9223372036854775.808us is one nanosecond too
  // many, though the same text with a minus sign is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {".", "invalid duration \".\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {"s", "invalid duration \"s\""},
      {"1h-30m", "unknown unit \"h-\" in duration \"1h-30m\""},
      {"90", "missing unit in duration \"90\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"99999999999999999999999s", "invalid duration \"99999999999999999999999s\""},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

}  // namespace
}  // namespace vantor::config
