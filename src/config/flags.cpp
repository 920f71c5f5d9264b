/*
 * Parses command-line arguments into a Flags record and lays such a record over a Config.
 * ParseFlags looks each name up in a constant table, where the member's type decides whether a
 * value is required and how it is converted. FlagUsage prints from the same table, so the listing
 * and the parser accept the same names. Errors and help requests come back as outcomes in the
 * result.
 */
#include "config/flags.h"

#include <variant>

#include "common/escape.h"
#include "common/format.h"
#include "common/int_parse.h"
#include "config/text.h"

namespace bx::config {

namespace {

struct FlagSpec {
  // Stored without dashes, which ParseFlags strips before the lookup.
  std::string_view name;
  std::variant<std::string Flags::*, int64_t Flags::*, bool Flags::*> member;
  std::string_view help;
};

// Declared in alphabetical order, the order of the usage listing.
constexpr FlagSpec kFlagSpecs[] = {
    {"config", &Flags::Config, "配置文件路径 (默认自动从 configs/storage.ini 加载)"},
    {"data-dir", &Flags::DataDir, "数据目录"},
    {"log-level", &Flags::LogLevel, "日志级别"},
    {"master", &Flags::Master, "Master节点地址"},
    {"port", &Flags::Port, "监听端口"},
    {"version", &Flags::Version, "显示版本信息"},
};

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays
// valid; null means an unknown name.
const FlagSpec* FindFlag(std::string_view name) {
  for (const FlagSpec& spec : kFlagSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A double-quoted rendering of a user-supplied value for error messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass the c < 0x20 test.
    // As it is, UTF-8 text is kept unescaped.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::string_view e = ShortEscape(ch); !e.empty()) {
      out += e;
    } else if (c < 0x20 || c == 0x7f) {
      AppendHexEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Starts from a fresh result, so flags read before the error are not returned.
ParsedFlags Failed(std::string message) {
  ParsedFlags out;
  out.Outcome = FlagsOutcome::kError;
  out.Error = std::move(message);
  return out;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string> args) {
  ParsedFlags out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg.front() != '-') break;  // first non-flag
    std::string_view name = arg.substr(1);
    // front() is valid here because arg has at least two characters; after a second dash is
    // removed, the empty case leaves the loop first.
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    // Rejects forms such as ---port and -=5, which have no usable name.
    if (name.front() == '-' || name.front() == '=') {
      return Failed(Format("bad flag syntax: %s", arg));
    }
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so -config=a=b gives the value a=b. has_value tells -data-dir=
    // (an empty value) from -data-dir (the value is the next argument).
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagSpec* spec = FindFlag(name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        ParsedFlags help;
        help.Outcome = FlagsOutcome::kHelp;
        return help;
      }
      return Failed(Format("flag provided but not defined: -%s", name));
    }
    if (auto* member = std::get_if<bool Flags::*>(&spec->member)) {
      // A switch never takes the next argument: "-version false" sets it to true, and parsing then
      // stops at "false".
      std::optional<bool> b = has_value ? ParseBool(value) : std::optional<bool>(true);
      if (!b)
        return Failed(Format("invalid boolean value %s for -%s: parse error", Quote(value), name));
      out.Flags.*(*member) = *b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failed(Format("flag needs an argument: -%s", name));
      // The next argument is taken even when it starts with a dash, so "-port -5" yields -5, which
      // ApplyFlags then ignores.
      value = args[++i];
    }
    if (auto* member = std::get_if<std::string Flags::*>(&spec->member)) {
      out.Flags.*(*member) = std::string(value);
    } else {
      CheckedInt p = ParseInt64Checked(value);
      if (p.Status != IntStatus::kOk) {
        const char* why = p.Status == IntStatus::kRange ? "value out of range" : "parse error";
        return Failed(Format("invalid value %s for flag -%s: %s", Quote(value), name, why));
      }
      // std::get cannot throw here, since the bool and string kinds were handled above.
      out.Flags.*std::get<int64_t Flags::*>(spec->member) = p.Value;
    }
  }
  // i is the first argument not consumed: the one after "--", or the non-flag argument that
  // stopped the loop.
  out.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

// Empty text and ports of 0 or below count as not given, so a flag cannot clear a setting. -master
// replaces the host alone and the configured port stays.
void ApplyFlags(const Flags& flags, Config& cfg) {
  if (!flags.LogLevel.empty()) cfg.Log.Level = flags.LogLevel;
  if (!flags.DataDir.empty()) cfg.Node.DataDir = flags.DataDir;
  if (flags.Port > 0) cfg.Node.ListenPort = flags.Port;
  if (!flags.Master.empty()) cfg.Storage.MasterHost = flags.Master;
}

std::string FlagUsage(std::string_view program) {
  std::string out = Format("Usage of %s:\n", program);
  for (const FlagSpec& spec : kFlagSpecs) {
    out += "  -";
    out += spec.name;
    if (std::holds_alternative<std::string Flags::*>(spec.member)) out += " string";
    if (std::holds_alternative<int64_t Flags::*>(spec.member)) out += " int";
    out += "\n    \t";
    out += spec.help;
    out += '\n';
  }
  return out;
}

}  // namespace bx::config
