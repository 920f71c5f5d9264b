// Encoding side of the JSON codec: string escaping, indentation and the
// compact re-encoding of parsed values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/escape.h"
#include "common/json.h"
#include "common/utf8.h"

namespace bx::json::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four hex digits, highest first. Bits above the low 16 are masked away, so `code` must fit
// in 16 bits.
void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

}  // namespace

// Bytes that need no change are not copied singly: [start, i) is a pending run, flushed before
// each escape and once at the end. Each branch that writes a substitute must move `start` past the
// bytes it replaced.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      if (std::string_view e = ShortEscape(static_cast<char>(c)); !e.empty()) {
        out += e;
      } else {
        AppendUnicodeEscape(out, c);  // other controls and < > &
      }
      start = ++i;
      continue;
    }
    // Width 0 marks an invalid byte. Only that byte is replaced, and the scan resumes at the next
    // one, which may begin a valid sequence.
    size_t width = Utf8SequenceWidth(s, i);
    if (width == 0) {
      out.append(s, start, i - start);
      out += kReplacementChar;
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (width == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out.append(s, start, i - start);
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i + 3;
    }
    i += width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// One pass with no parsing, so the input must be well-formed JSON: `depth` is unsigned and relies
// on balanced brackets. With a two-space indent, {"a":[]} becomes three lines, the middle one
// holding "a": [].
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool need_indent = false;  // an opened container has not had its first line yet
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (size_t d = 0; d < depth; ++d) out += indent;
  };
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // This runs before the switch so that in [[1]] the inner bracket first gets the outer array's
    // line, then sets the flag again for itself.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        // The line break waits for the first member so that empty containers
        // stay on one line.
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // A flag still set means the container was empty: `depth` was never raised for it, so it
        // must not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Walks the flat tape with an explicit stack of open containers instead of recursion. `i` must be
// the index where a value starts.
std::string Compact(const Tape& tape, size_t i) {
  struct Frame {
    size_t end;
    bool object;
    size_t count;  // tokens seen so far inside, keys included
  };
  const Token& root = tape[i];
  size_t stop = root.kind == Token::kObject || root.kind == Token::kArray ? root.end : i + 1;
  std::string out;
  std::vector<Frame> open;
  auto close_until = [&](size_t j) {
    // Several containers can end at the same index: for [[1]] at tape index 0, both arrays have
    // `end` 3 and close together, innermost first.
    while (!open.empty() && open.back().end == j) {
      out += open.back().object ? '}' : ']';
      open.pop_back();
    }
  };
  for (size_t j = i; j < stop; ++j) {
    // Finished containers close before this token is looked at, so its comma and count go to the
    // enclosing container.
    close_until(j);
    const Token& t = tape[j];
    if (!open.empty()) {
      Frame& f = open.back();
      // Keys and values alternate, so an even count means a key is due. In {"a":1} the key sees 0
      // and the value sees 1, leaving 2 for the next key, which then writes the comma.
      if (f.object && f.count % 2 == 0) {  // a key
        if (f.count > 0) out += ',';
        AppendString(out, t.text);
        out += ':';
        ++f.count;
        continue;
      }
      if (!f.object && f.count > 0) out += ',';
      ++f.count;
    }
    switch (t.kind) {
      case Token::kNull:
        out += "null";
        break;
      case Token::kFalse:
        out += "false";
        break;
      case Token::kTrue:
        out += "true";
        break;
      case Token::kNumber:
        out += t.text;
        break;
      case Token::kString:
        AppendString(out, t.text);
        break;
      case Token::kObject:
        out += '{';
        open.push_back({t.end, true, 0});
        break;
      case Token::kArray:
        out += '[';
        open.push_back({t.end, false, 0});
        break;
    }
  }
  // The loop ends before reaching `stop`, so containers ending there, the root included, are still
  // open.
  close_until(stop);
  return out;
}

}  // namespace bx::json::detail
