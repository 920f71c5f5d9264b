/*
 * Checks that duration conversions and additions stop at the ends of the target range where plain
 * chrono arithmetic would overflow. Seconds turned into clock durations come first, then casts
 * between units, then a duration added to a time point. Results within range are compared with an
 * exact round trip, duration_cast or ordinary arithmetic, and those beyond it with the type's max
 * or min.
 */
#include "common/saturating_duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace bx {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The whole seconds the clock can count either side of zero; one more
// second overflows it.
constexpr int64_t kLastSecond = duration_cast<seconds>(Clock::duration::max()).count();
// duration_cast truncates toward zero, so this second still fits the clock and the one before it
// does not. On a 64-bit nanosecond clock it is -9223372036, and kLastSecond is the same number
// without the sign.
constexpr int64_t kFirstSecond = duration_cast<seconds>(Clock::duration::min()).count();

// What a case expects: the value kept unchanged, or the clock's longest or shortest duration.
enum class Want { kExact, kLongest, kShortest };

TEST(SaturatingDurationTest, ConfiguredSecondsBecomeClockDurations) {
  struct Case {
    int64_t seconds;
    Want want;
  };
  const Case cases[] = {
      {0, Want::kExact},
      {1, Want::kExact},
      {-1, Want::kExact},
      {86400, Want::kExact},
      {kLastSecond, Want::kExact},
      {kLastSecond + 1, Want::kLongest},
      {kMax, Want::kLongest},
      {kFirstSecond, Want::kExact},
      {kFirstSecond - 1, Want::kShortest},
      {kMin, Want::kShortest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds));
    const Clock::duration got = ClockSeconds(c.seconds);
    switch (c.want) {
      case Want::kExact:
        // Back in seconds without loss: nothing was cut or wrapped.
        EXPECT_EQ(got % seconds(1), Clock::duration::zero());
        EXPECT_EQ(duration_cast<seconds>(got).count(), c.seconds);
        break;
      case Want::kLongest:
        EXPECT_EQ(got, Clock::duration::max());
        break;
      case Want::kShortest:
        EXPECT_EQ(got, Clock::duration::min());
        break;
    }
  }
  // Usable where a constant is needed.
  static_assert(ClockSeconds(kMax) == Clock::duration::max());
}

// Within the target's range the cast agrees with duration_cast (truncation
// toward zero included); beyond it, it stops at the target's bounds.
TEST(SaturatingDurationTest, CastsAgreeWithDurationCastInRangeAndSaturateBeyond) {
  // Going from milliseconds to seconds shrinks the count, so even kMax and kMin stay in range and
  // duration_cast is a valid reference. Truncation makes -1500 ms into -1 second, not -2.
  for (int64_t ms : {int64_t{0}, int64_t{999}, int64_t{1500}, int64_t{-1500}, kMax, kMin}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(SaturatingDurationCast<seconds>(milliseconds(ms)),
              duration_cast<seconds>(milliseconds(ms)));
  }
  for (int64_t ns : {kMax, kMin, int64_t{-1}}) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(SaturatingDurationCast<seconds>(nanoseconds(ns)),
              duration_cast<seconds>(nanoseconds(ns)));
  }
  EXPECT_EQ(SaturatingDurationCast<seconds>(hours(24)), duration_cast<seconds>(hours(24)));
  // Going to a finer unit multiplies the count, here by 3600, so the extreme hour values have no
  // counterpart in seconds.
  EXPECT_EQ(SaturatingDurationCast<seconds>(hours::max()), seconds::max());
  EXPECT_EQ(SaturatingDurationCast<seconds>(hours::min()), seconds::min());
  EXPECT_EQ(SaturatingDurationCast<milliseconds>(seconds(kMax)), milliseconds::max());
  // A narrower count overflows even toward a coarser unit.
  using Seconds32 = std::chrono::duration<int32_t>;
  EXPECT_EQ(SaturatingDurationCast<Seconds32>(milliseconds(kMax)), Seconds32::max());
  EXPECT_EQ(SaturatingDurationCast<Seconds32>(milliseconds(kMin)), Seconds32::min());
  // This fits the 32-bit count, so ordinary truncation applies and -2.5 seconds becomes -2.
  EXPECT_EQ(SaturatingDurationCast<Seconds32>(milliseconds(-2500)), Seconds32(-2));
}

TEST(SaturatingDurationTest, DeadlinesStopAtTheClocksEnds) {
  // Read once, so that a row's start and its expected sum refer to the same instant.
  const Clock::time_point now = Clock::now();
  const Clock::time_point zero{};
  struct Case {
    std::string name;
    Clock::time_point t;
    Clock::duration d;
    Clock::time_point want;
  };
  // The rows cover both sides of the limit. The maximum less an hour, plus an hour, is exactly the
  // end and needs no clamping, while one nanosecond before zero plus the shortest duration falls
  // below the minimum and is clamped.
  const Case cases[] = {
      {"an hour from now", now, hours(1), now + hours(1)},
      {"an hour ago", now, -hours(1), now - hours(1)},
      {"the whole range from zero", zero, Clock::duration::max(), Clock::time_point::max()},
      {"the longest period from now", now, Clock::duration::max(), Clock::time_point::max()},
      {"the longest configured interval", now, ClockSeconds(kMax), Clock::time_point::max()},
      {"one step past the end", Clock::time_point::max(), nanoseconds(1), Clock::time_point::max()},
      {"the end itself", Clock::time_point::max() - hours(1), hours(1), Clock::time_point::max()},
      {"one step before the start", Clock::time_point::min(), -nanoseconds(1),
       Clock::time_point::min()},
      {"the shortest period from zero", zero - nanoseconds(1), Clock::duration::min(),
       Clock::time_point::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaturatingAdd(c.t, c.d), c.want);
  }
}

}  // namespace
}  // namespace bx
