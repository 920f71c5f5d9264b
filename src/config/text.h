// Text rules of the configuration: white-space trimming, case folding for
// key matching, and the conversions of values to booleans and lists
// (integers: ParseInt64Checked in common/int_parse.h). Every function accepts arbitrary bytes (NUL,
// invalid UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::config {

// Removes ASCII white space and the UTF-8 encodings of the Unicode
// White_Space characters from both ends. A byte-order mark (U+FEFF) is not
// white space and stays.
std::string_view TrimSpace(std::string_view s);

// Lower-cases for comparison with the ASCII section names, keys and words:
// A-Z, plus the two code points whose lower case is an ASCII letter
// (U+0130 -> 'i', U+212A KELVIN SIGN -> 'k'). Other bytes are kept.
std::string LowerForMatch(std::string_view s);

// 1 t T TRUE true True and 0 f F FALSE false False; nullopt otherwise.
std::optional<bool> ParseBool(std::string_view s);

// Splits at every ",", trims each piece and drops the empty ones.
std::vector<std::string> SplitList(std::string_view s);

}  // namespace bx::config
