// UTF-8 well-formedness: the JSON codec replaces what fails it, chunk ids
// must pass it.
#pragma once

#include <cstddef>
#include <string_view>

namespace bx {

// U+FFFD, which stands in for every byte that is not valid UTF-8.
inline constexpr std::string_view kReplacementChar = "\xef\xbf\xbd";

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 when
// the byte there starts none (stray continuation byte, overlong form,
// surrogate, value above U+10FFFF or a sequence cut short).
inline size_t Utf8SequenceWidth(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
  unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned hi = b0 == 0xed ? 0x9f : 0xbf;
    unsigned b1 = at(1);
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;
    unsigned b1 = at(1);
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// True when all of `s` is well-formed UTF-8.
inline bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t width = Utf8SequenceWidth(s, i);
    if (width == 0) return false;
    i += width;
  }
  return true;
}

}  // namespace bx
