// JSON encoding and decoding of plain records.
//
// A record declares its JSON mapping once, as a static member field list, in
// the order the keys are written:
//
//   struct StoredChunkMeta {
//     std::string ChunkID;
//     int64_t Index = 0;
//     std::vector<std::string> Tags;
//     static constexpr auto kJsonFields = std::make_tuple(
//         bx::json::Field("chunk_id", &StoredChunkMeta::ChunkID),
//         bx::json::Field("index", &StoredChunkMeta::Index),
//         bx::json::OmitEmpty("tags", &StoredChunkMeta::Tags));  // dropped when empty
//   };
//
//   std::string text = bx::json::Marshal(meta);        // {"chunk_id":"c1","index":0}
//   bx::Error err = bx::json::Unmarshal(text, meta);   // empty on success
//
// Supported member types: std::string, integers (int64_t, int, ...), bool,
// std::vector<T>, std::map<std::string, T>, std::optional<T>,
// std::shared_ptr<T> (encoded like an optional; decoding needs a non-const
// T), RawValue and nested records with kJsonFields, where T is again any
// supported type.
//
// Encoding (Marshal) is compact: records in field order, map keys in
// ascending byte order, integers in decimal, booleans as true/false. Strings
// are written as raw UTF-8 with '"', '\' and control characters escaped (\n,
// \r, \t short, the rest as \u00XX), '<' '>' '&' as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, and every byte that is not valid UTF-8 as
// U+FFFD. An empty vector or map is written as [] or {}; an absent optional,
// a null pointer or an empty RawValue as null. An OmitEmpty field is dropped
// when it holds "", 0, false, an empty vector/map/RawValue, an absent
// optional or a null pointer; nested records are never dropped.
//
// Decoding (Unmarshal) takes exactly one JSON value with optional whitespace
// around it. Object keys are matched to fields by exact name first, then
// ignoring ASCII letter case; when an object repeats a key the last one wins.
// Unknown keys are ignored and missing keys leave their fields unchanged.
// `null`, as the whole input or as any value, leaves its target unchanged. A
// value of the wrong JSON type (including a fraction or an out-of-range
// number for an integer) is an error; the target may then be partly filled.
// A vector is replaced by the decoded array; a map keeps its other entries.
// Invalid UTF-8 inside decoded strings becomes U+FFFD.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace bx::json {

// One field of a record's mapping: its key and the member it maps to.
template <class C, class M>
struct FieldSpec {
  std::string_view Name;
  M C::*Member;
  bool OmitWhenEmpty;
};

// A field that is always written.
template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member) {
  return {name, member, false};
}

// A field that is left out of the output when its value is empty.
template <class C, class M>
constexpr FieldSpec<C, M> OmitEmpty(std::string_view name, M C::*member) {
  return {name, member, true};
}

// An already-encoded JSON value, kept as its compact bytes. Encoding writes
// the bytes as they are (null when there are none); decoding accepts any
// JSON value and stores it re-encoded compactly.
class RawValue {
 public:
  RawValue() = default;
  // Takes bytes that already are one compact JSON value; not checked.
  explicit RawValue(std::string bytes) : bytes_(std::move(bytes)) {}

  // The encoding of any supported value.
  template <class T>
  static RawValue From(const T& v);

  const std::string& Bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const RawValue&) const = default;

 private:
  std::string bytes_;
};

template <class T>
concept Record = requires {
  T::kJsonFields;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class A>
struct IsStringMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsStringMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// ---- Encoding --------------------------------------------------------------

// Appends `s` as a quoted JSON string with the escapes described above.
void AppendString(std::string& out, std::string_view s);
// Inserts line breaks and indentation into compact JSON text.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsStringMap<T>::value ||
                std::same_as<T, RawValue>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else {
    return false;
  }
}

template <class T>
void Encode(std::string& out, const T& v);

template <Record T>
void EncodeRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = v.*(field.Member);
          if (field.OmitWhenEmpty && IsEmpty(value)) return;
          if (!first) out += ',';
          first = false;
          AppendString(out, field.Name);
          out += ':';
          Encode(out, value);
        };
        (one(f), ...);
      },
      T::kJsonFields);
  out += '}';
}

template <class T>
void Encode(std::string& out, const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::same_as<T, RawValue>) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.Bytes());
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Encode(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Encode(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    // std::string compares bytes as unsigned chars, so the map's own order is
    // ascending byte order.
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      Encode(out, value);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping");
  }
}

// ---- Decoding --------------------------------------------------------------

// The parsed input as a flat list of tokens. An object token is followed by
// its members as a key token (kString) and the value's tokens; an array token
// by its elements' tokens. `end` is the index just past the value's last
// token, so a value is skipped in one step.
struct Token {
  enum Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kObject, kArray };
  Kind kind;
  size_t end;
  std::string text;  // a string's decoded text or a number's literal
};
using Tape = std::vector<Token>;

// Parses `data` into `tape`. With `first_only`, input after the first value
// is ignored; otherwise it is an error.
Error Parse(std::string_view data, bool first_only, Tape& tape);

// The chain of field names leading to the value being decoded, for errors.
struct Path {
  const Path* parent;
  std::string_view name;
};

// "cannot unmarshal number 1.5 into field index of type int64".
Error TypeError(const Token& token, const Path* path, std::string_view type);
// The compact re-encoding of the value that starts at tape[i].
std::string Compact(const Tape& tape, size_t i);
// The index of the field matching `key` among `names` (exact, then ignoring
// ASCII case), or names.size().
size_t MatchField(std::string_view key, const std::string_view* names, size_t count);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, std::string>)
    return "string";
  else if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (std::same_as<T, int64_t>)
    return "int64";
  else if constexpr (std::same_as<T, int32_t>)
    return "int";
  else if constexpr (std::same_as<T, uint64_t>)
    return "uint64";
  else if constexpr (Integer<T>)
    return "integer";
  else if constexpr (IsOptional<T>::value)
    return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value)
    return "array";
  else
    return "object";
}

class Decoder {
 public:
  explicit Decoder(const Tape& tape) : tape_(tape) {}

  template <class T>
  Error Decode(size_t i, T& v, const Path* path) {
    const Token& tok = tape_[i];
    if (tok.kind == Token::kNull) return Error();
    if constexpr (std::same_as<T, std::string>) {
      if (tok.kind != Token::kString) return TypeError(tok, path, TypeName<T>());
      v = tok.text;
    } else if constexpr (std::same_as<T, bool>) {
      if (tok.kind != Token::kTrue && tok.kind != Token::kFalse) {
        return TypeError(tok, path, TypeName<T>());
      }
      v = tok.kind == Token::kTrue;
    } else if constexpr (Integer<T>) {
      if (tok.kind != Token::kNumber) return TypeError(tok, path, TypeName<T>());
      const char* first = tok.text.data();
      const char* last = first + tok.text.size();
      T parsed{};
      auto res = std::from_chars(first, last, parsed);
      if (res.ec != std::errc() || res.ptr != last) return TypeError(tok, path, TypeName<T>());
      v = parsed;
    } else if constexpr (std::same_as<T, RawValue>) {
      v = RawValue(Compact(tape_, i));
    } else if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
      return Decode(i, *v, path);
    } else if constexpr (IsSharedPtr<T>::value) {
      if (!v) v = std::make_shared<typename T::element_type>();
      return Decode(i, *v, path);
    } else if constexpr (IsVector<T>::value) {
      if (tok.kind != Token::kArray) return TypeError(tok, path, TypeName<T>());
      v.clear();
      for (size_t j = i + 1; j < tok.end; j = End(j)) {
        typename T::value_type elem{};
        if (Error err = Decode(j, elem, path); err.Failed()) return err;
        v.push_back(std::move(elem));
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (tok.kind != Token::kObject) return TypeError(tok, path, TypeName<T>());
      for (size_t j = i + 1; j < tok.end; j = End(j + 1)) {
        const std::string& key = tape_[j].text;
        Path sub{path, key};
        typename T::mapped_type elem{};
        if (Error err = Decode(j + 1, elem, &sub); err.Failed()) return err;
        v.insert_or_assign(key, std::move(elem));
      }
    } else if constexpr (Record<T>) {
      if (tok.kind != Token::kObject) return TypeError(tok, path, TypeName<T>());
      return DecodeRecord(i, v, path);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON mapping");
    }
    return Error();
  }

 private:
  size_t End(size_t i) const {
    const Token& t = tape_[i];
    return t.kind == Token::kObject || t.kind == Token::kArray ? t.end : i + 1;
  }

  template <Record T>
  Error DecodeRecord(size_t i, T& v, const Path* path) {
    constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(T::kJsonFields)>>;
    static constexpr auto kNames =
        std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.Name...}; },
                   T::kJsonFields);
    const Token& tok = tape_[i];
    for (size_t j = i + 1; j < tok.end; j = End(j + 1)) {
      std::string_view key = tape_[j].text;
      size_t index = MatchField(key, kNames.data(), kCount);
      if (index == kCount) continue;
      Error err;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((I == index ? (err = DecodeField(j + 1, v, std::get<I>(T::kJsonFields), path), true)
                           : false) ||
               ...);
      }
      (std::make_index_sequence<kCount>{});
      if (err.Failed()) return err;
    }
    return Error();
  }

  template <class T, class C, class M>
  Error DecodeField(size_t i, T& v, const FieldSpec<C, M>& field, const Path* path) {
    Path sub{path, field.Name};
    return Decode(i, v.*(field.Member), &sub);
  }

  const Tape& tape_;
};

}  // namespace detail

// The compact encoding of `v`.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  detail::Encode(out, v);
  return out;
}

// The indented encoding of `v`: every member and element on its own line,
// starting with `prefix` and one `indent` per level of nesting, and
// `"key": value` with one space after the colon. The first line carries no
// prefix, and there is no trailing newline. Empty objects and arrays stay
// {} and [].
template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return detail::Indent(Marshal(v), prefix, indent);
}

// Decodes exactly one JSON value (whitespace around it allowed) into `v`.
template <class T>
Error Unmarshal(std::string_view data, T& v) {
  detail::Tape tape;
  if (Error err = detail::Parse(data, false, tape); err.Failed()) return err;
  return detail::Decoder(tape).Decode(0, v, nullptr);
}

// Decodes the first JSON value of `data` into `v`; whatever follows it is
// ignored.
template <class T>
Error UnmarshalFirst(std::string_view data, T& v) {
  detail::Tape tape;
  if (Error err = detail::Parse(data, true, tape); err.Failed()) return err;
  return detail::Decoder(tape).Decode(0, v, nullptr);
}

template <class T>
RawValue RawValue::From(const T& v) {
  return RawValue(Marshal(v));
}

}  // namespace bx::json
