/*
 * Pins the text that FormatDuration and Format produce and the cause that Errorf records.
 * Durations run through a table of values and expected texts, and the verb cases cover missing,
 * surplus and mistyped arguments. The last case separates %w, which keeps an error reachable
 * through Unwrap, from %v, which only prints it.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace bx {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, MatchesThePlatformDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Trailing zeros of a fraction are dropped, but zero minutes and seconds below an hour are kept:
  // 123500ms is 2m3.5s, while 3600s is 1h0m0s.
  const Case cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},
      {850ns, "850ns"},    {1000ns, "1µs"},
      {12500ns, "12.5µs"}, {3250us, "3.25ms"},
      {250ms, "250ms"},    {1500ms, "1.5s"},
      {1s, "1s"},          {123500ms, "2m3.5s"},
      {3600s, "1h0m0s"},   {3661s, "1h1m1s"},
      {-1500ms, "-1.5s"},  {999999999ns, "999.999999ms"},
      {60s, "1m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(FormatTest, VerbsAndArgumentMistakes) {
  Error err = NewError("boom");
  EXPECT_EQ(Format("a %s b %d c %v", "x", 42, -7), "a x b 42 c -7");
  EXPECT_EQ(Format("%v|%s|%v", err, err, Error()), "boom|boom|<nil>");
  EXPECT_EQ(Format("took %v", 1500ms), "took 1.5s");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%v %v", true, uint64_t{18446744073709551615ULL}), "true 18446744073709551615");
  // Mistakes show in the text instead of crashing.
  EXPECT_EQ(Format("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Format("%s and %d", "x"), "x and %!d(MISSING)");
  EXPECT_EQ(Format("%s", "x", 5), "x%!(EXTRA 5)");
  EXPECT_EQ(Format("trailing %"), "trailing %!(NOVERB)");
}

TEST(FormatTest, ErrorfKeepsTheCauseOfW) {
  Error cause = NewError("disk gone");
  Error err = Errorf("写入分片数据失败: %w", cause);
  EXPECT_EQ(err.Text(), "写入分片数据失败: disk gone");
  // Compares pointers, so a copy of the cause with equal text would fail.
  EXPECT_EQ(err.Unwrap().get(), cause.get());
  // %v prints the same text but keeps no cause.
  Error plain = Errorf("x: %v", cause);
  EXPECT_EQ(plain.Text(), "x: disk gone");
  EXPECT_FALSE(plain.Unwrap().Failed());
}

}  // namespace
}  // namespace bx
