/*
 * Stateless byte helpers for comparing text and decoding digits.
 */
#include "common/ascii.h"

#include <strings.h>

namespace bx {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The length check comes first, keeping the comparison inside both views.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace bx
