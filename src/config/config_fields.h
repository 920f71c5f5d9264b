// The field tables: for every section record, each field's INI key, its
// member (whose type gives the value kind) and its default. The loader, the
// environment overrides and the defaults all go through these tables, so a
// field is declared in exactly one place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace bx::config {

template <class S>
struct Field {
  using MemberPointer =
      std::variant<std::string S::*, int64_t S::*, bool S::*, std::vector<std::string> S::*>;

  constexpr Field(std::string_view k, std::string S::*m, std::string_view def = {})
      : Key(k), Member(m), TextDefault(def) {}
  constexpr Field(std::string_view k, int64_t S::*m, int64_t def)
      : Key(k), Member(m), IntDefault(def) {}
  constexpr Field(std::string_view k, bool S::*m, bool def) : Key(k), Member(m), BoolDefault(def) {}
  // Lists always default to the empty list.
  constexpr Field(std::string_view k, std::vector<std::string> S::*m) : Key(k), Member(m) {}

  std::string_view Key;  // lower case, snake case
  MemberPointer Member;
  std::string_view TextDefault;
  int64_t IntDefault = 0;
  bool BoolDefault = false;

  void SetDefault(S& section) const;
};

// The table of one section record, in field order.
template <class S>
std::span<const Field<S>> FieldsOf();

template <>
std::span<const Field<NodeConfig>> FieldsOf<NodeConfig>();
template <>
std::span<const Field<MasterConfig>> FieldsOf<MasterConfig>();
template <>
std::span<const Field<StorageConfig>> FieldsOf<StorageConfig>();
template <>
std::span<const Field<SecurityConfig>> FieldsOf<SecurityConfig>();
template <>
std::span<const Field<LogConfig>> FieldsOf<LogConfig>();

// Calls f(section_name, section_record) for the five sections in order.
template <class F>
void ForEachSection(Config& cfg, F&& f) {
  f(std::string_view("node"), cfg.Node);
  f(std::string_view("master"), cfg.Master);
  f(std::string_view("storage"), cfg.Storage);
  f(std::string_view("security"), cfg.Security);
  f(std::string_view("log"), cfg.Log);
}

// Finds the field whose INI key equals the lower-cased `key` and stores
// `value` converted by the field's kind. Unknown keys and values that do not
// convert leave the record unchanged; false only for a known key whose value
// does not convert.
template <class S>
bool setField(S& section, std::string_view key, std::string_view value);

}  // namespace bx::config
