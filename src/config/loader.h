// Building the configuration: the built-in defaults, then the INI file, then
// the BX_ environment variables (environment.h), then validation
// (validate.h), then the command-line flags (flags.h), which are not
// validated.
//
// INI grammar, line by line: white space is trimmed; empty lines and lines
// starting with ";" or "#" are skipped; "[name]" selects a section (name
// lower-cased, not trimmed); otherwise the first "=" splits key from value,
// both trimmed, and the value is cut before its first ";" or "#". Lines
// without "=" and assignments outside a known section change nothing. A line
// may hold at most kMaxLineBytes bytes before its line feed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/flags.h"

namespace bx::config {

inline constexpr size_t kMaxLineBytes = 65535;

// A value given for a known key that could not be converted to the key's
// kind; the field kept its earlier value.
struct RejectedValue {
  std::string Name;  // "section.key", or the environment variable's name
  std::string Value;
  bool operator==(const RejectedValue&) const = default;
};

// Defaults, the file at `path` (none when empty), the environment,
// validation, then `flags`. On success the validated record is also published
// (CurrentConfig, without the flags), with the values that were rejected on
// the way (RejectedValues); the record returned carries the flags.
// Errors: "加载配置文件失败: ..." and "配置校验失败: ...".
Result<Config> InitConfig(std::string_view path, const Flags& flags = {});

// Reads the INI file at `path` into `cfg`. On an overlong line or a read
// error, the assignments of the earlier lines stay in `cfg`. Values that do
// not convert are added to `rejected` when given.
Error LoadConfigFile(std::string_view path, Config& cfg,
                     std::vector<RejectedValue>* rejected = nullptr);

// Applies one assignment; unknown sections and keys are ignored. False when
// the key is known and the value does not convert (the field is unchanged).
bool setConfigValue(Config& cfg, std::string_view section, std::string_view key,
                    std::string_view value);

// The values rejected by the last successful InitConfig, in the order met.
std::vector<RejectedValue> RejectedValues();

// The configuration published by the last successful InitConfig (without
// the command-line flags), or null; and the file it was loaded from ("" when
// none was).
std::shared_ptr<const Config> CurrentConfig();
std::string ConfigPath();

}  // namespace bx::config
