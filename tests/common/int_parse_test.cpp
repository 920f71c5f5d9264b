/*
 * Checks two ways of reading a decimal int64_t from text. ParseInt64Clamped yields nothing for bad
 * syntax and otherwise a value with a flag that tells whether it fitted. ParseInt64Checked yields
 * a status that sets a number out of range apart from bad syntax.
 */
#include "common/int_parse.h"

#include <gtest/gtest.h>

#include <limits>

namespace bx {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseInt64ClampedTest, DecimalIntegersWithClamping) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    bool in_range;
  };
  // The limits are uneven: 9223372036854775808 is one past kMax and clamps to it, while the same
  // digits behind a minus sign are exactly kMin and in range.
  const Case cases[] = {
      {"0", true, 0, true},
      {"42", true, 42, true},
      {"+7", true, 7, true},
      {"-3", true, -3, true},
      {"007", true, 7, true},
      {"9223372036854775807", true, kMax, true},
      {"-9223372036854775808", true, kMin, true},
      {"9223372036854775808", true, kMax, false},
      {"-9223372036854775809", true, kMin, false},
      {"99999999999999999999", true, kMax, false},
      {"-99999999999999999999", true, kMin, false},
      {"18446744073709551616", true, kMax, false},
      // The scan stops at the overflow, before the stray letter.
      {"99999999999999999999x", true, kMax, false},
      {"", false, 0, true},
      {"+", false, 0, true},
      {"-", false, 0, true},
      {"abc", false, 0, true},
      {" 5", false, 0, true},
      {"5 ", false, 0, true},
      {"5x", false, 0, true},
      {"0x10", false, 0, true},
      {"1_000", false, 0, true},
      {"--1", false, 0, true},
      {"1.5", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt64Clamped(c.text);
    // An assertion, so that a missing result ends the test before it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Value, c.value);
      EXPECT_EQ(got->InRange, c.in_range);
    }
  }
}

// The same texts under the checked rule: a number beyond the range is an
// error of its own kind, and a stray byte anywhere is a syntax error.
TEST(ParseInt64CheckedTest, RefusesWhatTheClampingRuleClamps) {
  struct Case {
    const char* text;
    IntStatus status;
    int64_t value;
  };
  // Each refused row expects the value 0, unlike the clamping rule, which hands back the nearest
  // limit.
  const Case cases[] = {
      {"+7", IntStatus::kOk, 7},
      {"-9223372036854775808", IntStatus::kOk, kMin},
      {"9223372036854775807", IntStatus::kOk, kMax},
      {"9223372036854775808", IntStatus::kRange, 0},
      {"-99999999999999999999", IntStatus::kRange, 0},
      {"99999999999999999999x", IntStatus::kSyntax, 0},
      {"", IntStatus::kSyntax, 0},
      {"-", IntStatus::kSyntax, 0},
      {" 5", IntStatus::kSyntax, 0},
      {"0x10", IntStatus::kSyntax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CheckedInt got = ParseInt64Checked(c.text);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Value, c.value);
  }
}

}  // namespace
}  // namespace bx
