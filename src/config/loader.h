// Building the configuration: the built-in defaults, then the INI file, then
// the BX_ environment variables (environment.h), then validation
// (validate.h).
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

#include "common/error.h"
#include "config/config.h"

namespace bx::config {

inline constexpr size_t kMaxLineBytes = 65535;

// Defaults, the file at `path` (none when empty), the environment and
// validation. On success the record is also published (CurrentConfig).
// Errors: "加载配置文件失败: ..." and "配置校验失败: ...".
Result<Config> InitConfig(std::string_view path);

// Reads the INI file at `path` into `cfg`. On an overlong line or a read
// error, the assignments of the earlier lines stay in `cfg`.
Error LoadConfigFile(std::string_view path, Config& cfg);

// Applies one assignment; unknown sections and keys are ignored.
void setConfigValue(Config& cfg, std::string_view section, std::string_view key,
                    std::string_view value);

// The configuration published by the last successful InitConfig (without
// later command-line overrides), or null; and the file it was loaded from
// ("" when none was).
std::shared_ptr<const Config> CurrentConfig();
std::string ConfigPath();

}  // namespace bx::config
