// Backslash escapes for bytes shown inside quoted text: JSON strings, flag
// values and parse errors in messages, control bytes in log fields. Each
// caller decides which bytes to escape; these give the spelling.
#pragma once

#include <string>
#include <string_view>

namespace bx {

// The two-character escape of '"', '\\', '\n', '\r' and '\t' ("\\\"",
// "\\\\", "\\n", "\\r", "\\t"); "" for every other byte.
std::string_view ShortEscape(char c);

// Appends "\x" and the byte as two lower-case hexadecimal digits ("\x7f").
void AppendHexEscape(std::string& out, unsigned char c);

}  // namespace bx
