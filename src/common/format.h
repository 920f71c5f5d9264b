// printf-style formatting for the system's own messages.
//
// Verbs: %s (text), %d (integer), %v (default text of any value: an error's
// text, a number, a duration such as 1.5s), %w (an error; only meaningful in
// Errorf, where the error is also kept as the cause) and %%. Arguments are
// type-checked at run time the way Go's fmt does it: a wrong or missing
// argument shows up in the text as %!d(string=x) or %!s(MISSING), and extra
// arguments as %!(EXTRA ...); nothing crashes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace bx {

// One formatting argument, captured by value or by view for the duration of
// one Format call.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : kind_(Kind::kUint), uint_(static_cast<uint64_t>(v)) {}
  FmtArg(double d) : kind_(Kind::kFloat), float_(d) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  const Error* error() const { return err_; }

  // Appends the argument for verb `verb` ('s', 'd', 'v' or 'w').
  void AppendTo(std::string& out, char verb) const;

 private:
  void AppendDefault(std::string& out) const;
  const char* TypeName() const;

  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
};

// Formats `fmt` with already captured arguments. When `cause` is not null it
// receives the first error argument consumed by a %w verb.
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, Error* cause = nullptr);
// As FormatArgs, appending to `out`.
void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args,
                      Error* cause = nullptr);

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(fmt, {});
  } else {
    const FmtArg captured[] = {FmtArg(args)...};
    return FormatArgs(fmt, captured);
  }
}

// Builds a plain error from a format. A %w verb prints the error argument's
// text and keeps that error as the cause.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  Error cause;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = FormatArgs(fmt, {}, &cause);
  } else {
    const FmtArg captured[] = {FmtArg(args)...};
    text = FormatArgs(fmt, captured, &cause);
  }
  return Error(std::make_shared<MessageError>(std::move(text), std::move(cause)));
}

// The platform duration text: "0s", "850ns", "12.5µs", "3.25ms", "1.5s",
// "2m3.5s", "1h0m0s"; negative durations carry a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace bx
