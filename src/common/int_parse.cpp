/*
 * Both parsers strip one optional sign and check the digits by hand, but find overflow
 * differently. The first leaves it to std::from_chars; the second builds an unsigned magnitude and
 * applies the sign last. They share no state.
 */
#include "common/int_parse.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace bx {

CheckedInt ParseInt64Checked(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {};
  // Checking every byte before converting makes malformed text kSyntax even when its digits
  // overflow; from_chars alone would report "99999999999999999999x" as out of range.
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  // from_chars takes a leading "-" but not "+", so the sign is given back
  // only when negative; this keeps the most negative value in range.
  std::string_view number = negative ? s.substr(s.size() - digits.size() - 1) : digits;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return {IntStatus::kRange, 0};
  if (ec != std::errc() || end != number.data() + number.size()) return {};
  return {IntStatus::kOk, value};
}

std::optional<ClampedInt> ParseInt64Clamped(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // An overflow ends the scan: bytes after it are not looked at.
    if (n >= kMaxU / 10 + 1) {
      overflow = true;
      break;
    }
    uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    // The guard above keeps n * 10 from wrapping, so only the added digit can:
    // 18446744073709551610 plus 6 wraps to 0, which is below n.
    if (next < n) {
      overflow = true;
      break;
    }
    n = next;
  }
  // The negative side reaches one further: a magnitude of exactly 2^63 clamps when positive but is
  // in range when negative.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && (overflow || n >= kCutoff)) {
    return ClampedInt{std::numeric_limits<int64_t>::max(), false};
  }
  if (neg && (overflow || n > kCutoff)) {
    return ClampedInt{std::numeric_limits<int64_t>::min(), false};
  }
  // Negating while unsigned is defined even for 2^63, which has no positive int64_t.
  if (neg) return ClampedInt{static_cast<int64_t>(0 - n), true};
  return ClampedInt{static_cast<int64_t>(n), true};
}

}  // namespace bx
