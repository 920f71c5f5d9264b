// ASCII character rules shared by the text protocols: letter case and
// hexadecimal digits. Bytes outside ASCII are never letters or digits here.
#pragma once

#include <string_view>

namespace bx {

// True when `a` and `b` are equal ignoring the case of ASCII letters
// ("Content-Length" and "content-length").
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case ('7' -> 7, 'b' and 'B' ->
// 11), or -1 for any other byte.
int HexDigitValue(char c);

}  // namespace bx
