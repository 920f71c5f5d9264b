// Conversions of spans of time that saturate instead of overflowing.
//
// The configuration gives intervals as whole seconds in an int64_t, and the
// steady clock counts nanoseconds in the same type: a plain conversion of
// more than about 292 years of seconds wraps around, often to a negative
// period that a periodic task refuses, so the loop would silently never run.
// Here a span too long for the target type becomes the longest one that type
// holds (the shortest, for one too far below zero), and a deadline past the
// clock's last time point becomes that time point: "as good as never".
//
//   ClockSeconds(3600);                            // one hour of the clock
//   ClockSeconds(INT64_MAX);                       // steady_clock::duration::max()
//   SaturatingDurationCast<std::chrono::seconds>(std::chrono::milliseconds(1500));  // 1 s
//   SaturatingAdd(steady_clock::now(), period);    // time_point::max() at the end
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace bx {

// `d` as a `To`, truncated toward zero like std::chrono::duration_cast, but
// a value beyond `To`'s range becomes To::max() (or To::min() below it).
// Both counts are signed integers, and one of the two units is a whole
// multiple of the other (seconds and any decimal fraction of them are).
template <class To, class Rep, class Period>
constexpr To SaturatingDurationCast(std::chrono::duration<Rep, Period> d) {
  using ToRep = typename To::rep;
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep>, "signed integer counts only");
  static_assert(std::is_integral_v<ToRep> && std::is_signed_v<ToRep>, "signed integer counts only");
  // How many of `To`'s units one unit of `d` makes.
  using Factor = std::ratio_divide<Period, typename To::period>;
  static_assert(Factor::num == 1 || Factor::den == 1,
                "one unit must be a whole multiple of the other");
  using Wide = std::common_type_t<ToRep, Rep, std::intmax_t>;
  constexpr Wide kHi = std::numeric_limits<ToRep>::max();
  constexpr Wide kLo = std::numeric_limits<ToRep>::min();
  const Wide count = d.count();
  if constexpr (Factor::den == 1) {
    // To a finer unit: the count grows by Factor::num. Integer division
    // truncates toward zero, so kLo / num is the lowest count that still
    // fits (its product is at or above kLo) and kHi / num the highest.
    constexpr Wide kNum = Factor::num;
    if (count > kHi / kNum) return To::max();
    if (count < kLo / kNum) return To::min();
    return To(static_cast<ToRep>(count * kNum));
  } else {
    // To a coarser unit: the count shrinks, and overflows only into a
    // narrower count type.
    const Wide whole = count / static_cast<Wide>(Factor::den);
    if (whole > kHi) return To::max();
    if (whole < kLo) return To::min();
    return To(static_cast<ToRep>(whole));
  }
}

// `seconds` (a configured interval or time-out) as a steady-clock duration;
// a count beyond the clock's range becomes the longest (or shortest)
// duration the clock has.
constexpr std::chrono::steady_clock::duration ClockSeconds(int64_t seconds) {
  return SaturatingDurationCast<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds));
}

// `t + d`, but a sum past the clock's last time point is that time point (and
// one before its first, the first): a wait until it lasts as long as the
// clock can count.
constexpr std::chrono::steady_clock::time_point SaturatingAdd(
    std::chrono::steady_clock::time_point t, std::chrono::steady_clock::duration d) {
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // Neither bound below overflows: max - d for a positive d, min - d for a
  // negative one, both stay within the range.
  if (d > Duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

}  // namespace bx
