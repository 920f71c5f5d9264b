// Decoding side of the JSON codec: turns input text into the token tape that
// the typed decoder walks, and builds its error values.
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "common/utf8.h"

namespace bx::json::detail {

namespace {

using boost::json::error_code;

// Replaces every byte that is not valid UTF-8 with U+FFFD.
void CoerceUtf8(std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w = Utf8SequenceWidth(s, i);
    if (w == 0) break;
    i += w;
  }
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    size_t w = Utf8SequenceWidth(s, i);
    if (w == 0) {
      out += kReplacementChar;
      ++i;
    } else {
      out.append(s, i, w);
      i += w;
    }
  }
  s = std::move(out);
}

// The code unit of the \uXXXX escape whose backslash is at s[i], or -1
// when there is no complete one there.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}
bool IsLowSurrogate(int unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// An escape of a surrogate that is not half of a pair (\ud800 alone, a low
// surrogate first) is grammatical JSON and stands for U+FFFD, one per
// unpaired surrogate; the parser underneath refuses it. Such escapes are
// rewritten to \ufffd before parsing. The rewrite keeps every byte in
// place, so offsets in error texts still point into the caller's input.
// Returns nothing when the input holds no such escape.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view data) {
  std::optional<std::string> out;
  if (data.find("\\u") == std::string_view::npos) return out;
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(data, i);
    if (unit < 0) {
      ++i;  // a one-letter escape, or a broken one the parser reports
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(data, i + 6))) {
      i += 11;  // a pair
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (!out) out.emplace(data);
      out->replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return out;
}

// Receives the parser's events and appends tokens to the tape.
class TapeHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TapeHandler(Tape* tape) : tape_(tape) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return Open(Token::kArray); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) { return Open(Token::kObject); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_string_part(std::string_view s, std::size_t, error_code&) { return Part(s); }
  bool on_string(std::string_view s, std::size_t, error_code&) { return String(s); }
  bool on_key_part(std::string_view s, std::size_t, error_code&) { return Part(s); }
  bool on_key(std::string_view s, std::size_t, error_code&) { return String(s); }
  bool on_number_part(std::string_view s, error_code&) { return Part(s); }
  bool on_int64(int64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_uint64(uint64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) { return Scalar(b ? Token::kTrue : Token::kFalse, {}); }
  bool on_null(error_code&) { return Scalar(Token::kNull, {}); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  bool Open(Token::Kind kind) {
    open_.push_back(tape_->size());
    tape_->push_back(Token{kind, 0, {}});
    return true;
  }
  bool Close() {
    (*tape_)[open_.back()].end = tape_->size();
    open_.pop_back();
    return true;
  }
  bool Part(std::string_view s) {
    pending_.append(s);
    return true;
  }
  bool String(std::string_view s) {
    pending_.append(s);
    CoerceUtf8(pending_);
    return Scalar(Token::kString, std::move(pending_));
  }
  bool Number(std::string_view s) {
    pending_.append(s);
    return Scalar(Token::kNumber, std::move(pending_));
  }
  bool Scalar(Token::Kind kind, std::string text) {
    tape_->push_back(Token{kind, tape_->size() + 1, std::move(text)});
    pending_.clear();
    return true;
  }

  Tape* tape_;
  std::vector<size_t> open_;  // tape indexes of the containers not yet closed
  std::string pending_;       // the string or number being assembled
};

// A byte quoted for an error text: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (c < 0x20 || c >= 0x7f) {
    // Of these bytes only \n, \r and \t have a short escape.
    if (std::string_view e = ShortEscape(static_cast<char>(c)); !e.empty()) {
      out += e;
    } else {
      AppendHexEscape(out, c);
    }
  } else {
    out += static_cast<char>(c);
  }
  return out + "'";
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Error Parse(std::string_view data, bool first_only, Tape& tape) {
  tape.clear();
  const std::optional<std::string> rewritten = ReplaceLoneSurrogates(data);
  if (rewritten) data = *rewritten;
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD instead
  boost::json::basic_parser<TapeHandler> parser(options, &tape);
  error_code ec;
  size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec) {
    size_t rest = used;
    while (rest < data.size() && IsSpace(data[rest])) ++rest;
    if (rest == data.size() || first_only) return Error();
    return NewError("invalid character " + QuoteChar(static_cast<unsigned char>(data[rest])) +
                    " after top-level value");
  }
  using boost::json::error;
  if (ec == error::incomplete) return NewError("unexpected end of JSON input");
  if (ec == error::extra_data) {
    if (first_only) return Error();
    while (used < data.size() && IsSpace(data[used])) ++used;
    if (used < data.size()) {
      return NewError("invalid character " + QuoteChar(static_cast<unsigned char>(data[used])) +
                      " after top-level value");
    }
  }
  if (ec == error::syntax && used < data.size()) {
    return Errorf("invalid character %s at offset %d",
                  QuoteChar(static_cast<unsigned char>(data[used])), used);
  }
  return Errorf("invalid JSON at offset %d: %s", used, ec.message());
}

Error TypeError(const Token& token, const Path* path, std::string_view type) {
  std::string what;
  switch (token.kind) {
    case Token::kNull:
      what = "null";
      break;
    case Token::kFalse:
    case Token::kTrue:
      what = "bool";
      break;
    case Token::kNumber:
      what = "number " + token.text;
      break;
    case Token::kString:
      what = "string";
      break;
    case Token::kObject:
      what = "object";
      break;
    case Token::kArray:
      what = "array";
      break;
  }
  std::string where;
  if (path == nullptr) {
    where = "value";
  } else {
    std::vector<std::string_view> names;
    for (const Path* p = path; p != nullptr; p = p->parent) names.push_back(p->name);
    where = "field ";
    for (size_t k = names.size(); k-- > 0;) {
      where += names[k];
      if (k > 0) where += '.';
    }
  }
  return Errorf("cannot unmarshal %s into %s of type %s", what, where, type);
}

size_t MatchField(std::string_view key, const std::string_view* names, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (names[k] == key) return k;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t k = 0; k < count; ++k) {
    std::string_view name = names[k];
    if (name.size() != key.size()) continue;
    size_t n = 0;
    while (n < key.size() && lower(name[n]) == lower(key[n])) ++n;
    if (n == key.size()) return k;
  }
  return count;
}

}  // namespace bx::json::detail
