/*
 * Expands printf-style messages and prints durations. FormatArgs passes its work to
 * AppendFormatArgs, which copies plain text in runs and gives each verb the next argument; the
 * argument checks whether the verb fits its kind and prints either its default text or a marker.
 * Mistakes in a format therefore show up in the output and do not stop the call. Durations take
 * their text from FormatDuration, which leaves the decimals to AppendFraction.
 */
#include "common/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace bx {

namespace {

// Writes v/10^prec with trailing zeros (and a bare dot) dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  char buf[32];
  int w = sizeof buf;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come from the right, and print turns on at the first nonzero one. With v = 1500 and
    // prec = 3, two zeros are dropped, 5 is kept and v ends as 1, giving "1.5".
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  std::string frac(buf + w, sizeof buf - w);
  out += std::to_string(v);
  out += frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  bool neg = ns < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
  // signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs_whole = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  uint64_t hours = secs_whole / 3600;
  uint64_t mins = (secs_whole / 60) % 60;
  uint64_t secs = secs_whole % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  // Once hours are printed, minutes follow even at zero, so one hour reads "1h0m0s".
  if (hours > 0 || mins > 0) {
    out += std::to_string(mins);
    out += 'm';
  }
  // Seconds and fraction go in as one count of nanoseconds: 3.5 seconds is 3500000000, which nine
  // places turn back into "3.5".
  AppendFraction(out, secs * 1000000000ULL + frac, 9);
  out += 's';
  return out;
}

const char* FmtArg::TypeName() const {
  switch (kind_) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kError:
      return "error";
    case Kind::kDuration:
      return "time.Duration";
  }
  return "?";
}

void FmtArg::AppendDefault(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
      out += str_;
      break;
    case Kind::kInt:
      out += std::to_string(int_);
      break;
    case Kind::kUint:
      out += std::to_string(uint_);
      break;
    case Kind::kFloat: {
      char buf[64];
      // %g keeps six significant digits, so 1234567.0 prints as 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", float_);
      out += buf;
      break;
    }
    case Kind::kBool:
      out += int_ ? "true" : "false";
      break;
    case Kind::kError:
      out += err_->Text();
      break;
    case Kind::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(int_));
      break;
  }
}

void FmtArg::AppendTo(std::string& out, char verb) const {
  bool fits = false;
  switch (verb) {
    case 'v':
      fits = true;
      break;
    case 's':
      fits = kind_ == Kind::kString || kind_ == Kind::kError || kind_ == Kind::kDuration;
      break;
    case 'd':
      fits = kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kDuration;
      break;
    case 'w':
      fits = kind_ == Kind::kError;
      break;
    default:
      break;
  }
  if (fits) {
    // %d prints a duration as its raw nanoseconds, 1500000000 where %v and %s print "1.5s".
    if (verb == 'd' && kind_ == Kind::kDuration) {
      out += std::to_string(int_);
    } else {
      AppendDefault(out);
    }
    return;
  }
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName();
  out += '=';
  AppendDefault(out);
  out += ')';
}

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  AppendFormatArgs(out, fmt, args, cause);
  return out;
}

void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args,
                      Error* cause) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // The text up to the next verb goes in as one run.
    const size_t verbAt = std::min(fmt.find('%', i), fmt.size());
    out.append(fmt, i, verbAt - i);
    i = verbAt;
    if (i == fmt.size()) break;
    // A percent sign at the very end has no verb after it, so reading on would pass the end of the
    // format.
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // An argument is used up even when the verb does not fit it, so later verbs stay lined up with
    // theirs. %% has already been handled and uses none.
    const FmtArg& arg = args[next++];
    // The first %w with a non-empty error sets the cause; later ones only print. An empty error
    // leaves it unset, so a later %w can still fill it.
    if (verb == 'w' && cause != nullptr && arg.kind() == FmtArg::Kind::kError && !cause->Failed()) {
      *cause = *arg.error();
    }
    arg.AppendTo(out, verb);
  }
  // The format "%s" with "a", 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      std::string v;
      args[k].AppendTo(v, 'v');
      out += v;
    }
    out += ')';
  }
}

}  // namespace bx
