/*
 * Implements the configuration's text rules directly on bytes, without decoding UTF-8 or
 * consulting the locale. Trimming recognizes multi-byte spaces by comparing whole encodings, and
 * SplitList relies on it to clean each piece.
 */
#include "config/text.h"

namespace bx::config {

namespace {

// UTF-8 encodings of the non-ASCII White_Space code points: U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Direct comparison avoids std::isspace, which depends on the locale and is undefined for negative
// char values.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the front (or back) of s; 0 if none.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  // No encoding in the table is a prefix of another, so the order of the entries does not matter.
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  // Each encoding begins with a UTF-8 lead byte, so a match cannot cut into the middle of another
  // valid character.
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and is valid only as long as they are.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string LowerForMatch(std::string_view s) {
  std::string out;
  // Every replacement is shorter than its source, so the output never exceeds this size.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i).starts_with("\xC4\xB0")) {  // U+0130
      out += 'i';
      // Together with the loop's own ++i this skips both bytes of the sequence; the three-byte
      // case below adds 2 for the same reason.
      i += 1;
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The match is exact, without trimming or case folding: "yes", "tRUE" and " true" all give
// nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    // At the last piece comma is npos and substr takes the remainder. "a, ,b" yields a and b, and
    // an empty input yields an empty list.
    std::string_view piece = TrimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace bx::config
