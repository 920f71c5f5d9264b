// Decimal 64-bit integers from text, under two rules that differ only in
// what a number beyond the range gives: the configuration refuses it, the
// chunk handler clamps it. Both take an optional "+" or "-" followed by at
// least one decimal digit and nothing else (no blanks, no base prefixes).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bx {

enum class IntStatus { kOk, kSyntax, kRange };
struct CheckedInt {
  IntStatus Status = IntStatus::kSyntax;
  int64_t Value = 0;  // 0 unless kOk
};
// Every byte must fit the form (kSyntax otherwise); a number beyond the
// range is kRange.
CheckedInt ParseInt64Checked(std::string_view s);

struct ClampedInt {
  int64_t Value = 0;
  bool InRange = true;
};
// A number beyond the range gives the nearest limit with `InRange` false;
// the scan ends at the digit that overflows, so bytes after it are not
// looked at ("99999999999999999999x" clamps). Other text gives nullopt.
std::optional<ClampedInt> ParseInt64Clamped(std::string_view s);

}  // namespace bx
