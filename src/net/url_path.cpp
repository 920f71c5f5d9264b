/*
 * Decodes and encodes percent escapes in URL paths, and brings request paths to one canonical
 * form. Decoding and encoding work byte by byte, with no check of the character encoding.
 * IsCanonicalRequestPath scans segments in place, so its rules must stay in step with what
 * CanonicalRequestPath builds.
 */
#include "net/url_path.h"

#include "common/ascii.h"
#include "common/path.h"

namespace bx::net {

namespace {

// '%', '?' and '#' are not kept, so an encoded path cannot be read as holding an escape, a query
// or a fragment.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Output is not scanned again, so "%2541" becomes "%41" and not "A". `s` must not view `out`,
// which is cleared first; on failure `out` holds the part decoded so far.
bool PathUnescapeInto(std::string_view s, std::string& out) {
  out.clear();
  size_t pct = s.find('%');
  if (pct == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  out.assign(s.substr(0, pct));
  for (size_t i = pct; i < s.size(); ++i) {
    char c = s[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Two digits must follow: "%4" has size 2 and fails at i = 0 because 0 + 2 >= 2, while "%41"
    // passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size()) return false;
    int hi = HexDigitValue(s[i + 1]);
    int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (!PathUnescapeInto(s, out)) return std::nullopt;
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: 0xE4 splits into 14 and
    // 4, "%E4".
    auto c = static_cast<unsigned char>(ch);
    if (KeepInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared outside the branch because `path` may view it until the function returns.
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted += path;
    path = rooted;
  }
  std::string np = LexicalClean(path);
  // The lexical clean drops a final slash; a path naming a subtree keeps it.
  if (path.back() == '/' && np != "/") np += '/';
  return np;
}

bool IsCanonicalRequestPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t seg_start = 1;
  // Runs one past the last character so that the final segment is checked too. In "/a/" that
  // segment is empty and allowed; in "/a//" the empty one at i = 3 is not last, so the path is
  // rejected.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view seg = path.substr(seg_start, i - seg_start);
    // An empty segment is a repeated slash, except for the final slash.
    if (seg.empty() && i < path.size()) return false;
    if (seg == "." || seg == "..") return false;
    seg_start = i + 1;
  }
  return true;
}

}  // namespace bx::net
