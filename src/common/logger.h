// The process-wide leveled logger.
//
// Lines read "<time> [LEVEL] <message> (<file>:<line>)", with the local time
// in ISO 8601 form with milliseconds and zone, and the base name and line of
// the statement that logged. Each line is one write(2) under the logger's
// lock, unbuffered. Control bytes in a message are shown as escapes so that
// one call is always one line.
//
//   log::Info("配置文件: %s", path);
//   log::Fatal("启动检查失败: %v", err);   // writes, then exits with status 1
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "common/mutex.h"

namespace bx {

enum class LogLevel : int {
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
};

// The printed name of a level: "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view LogLevelName(LogLevel level);

// The level whose selecting word equals the lower-cased text; INFO otherwise.
LogLevel ParseLogLevel(std::string_view level);

struct LoggerConfig {
  LogLevel Level = LogLevel::kInfo;
  std::string FilePath;  // empty: standard output
  int64_t MaxSize = 0;   // carried, never acted on: the file is never rotated
  int64_t MaxBackups = 0;
  int64_t MaxAge = 0;
  bool Compress = false;
};

// A format text together with the source location of the logging statement.
// Converting from a string literal captures the caller's location.
struct LogFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& f, std::source_location l = std::source_location::current())
      : Text(f), Location(l) {}
  std::string_view Text;
  std::source_location Location;
};

class Logger {
 public:
  // Opens the output described by `config`: standard output, or the file
  // (its directory created, opened for appending).
  static Result<std::unique_ptr<Logger>> newLogger(const LoggerConfig& config);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LogLevel Level() const { return config_.Level; }
  bool Enabled(LogLevel level) const { return level >= config_.Level; }

  template <class... A>
  void Debug(LogFormat f, const A&... a) {
    Log(LogLevel::kDebug, f, a...);
  }
  template <class... A>
  void Info(LogFormat f, const A&... a) {
    Log(LogLevel::kInfo, f, a...);
  }
  template <class... A>
  void Warn(LogFormat f, const A&... a) {
    Log(LogLevel::kWarn, f, a...);
  }
  template <class... A>
  void Error(LogFormat f, const A&... a) {
    Log(LogLevel::kError, f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(LogFormat f, const A&... a) {
    Log(LogLevel::kFatal, f, a...);
    __builtin_unreachable();
  }

  template <class... A>
  void Log(LogLevel level, LogFormat f, const A&... a) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Write(level, std::string(f.Text), f.Location);
    } else {
      Write(level, Format(f.Text, a...), f.Location);
    }
  }

  // Writes one finished message; at FATAL the process then exits with 1.
  void Write(LogLevel level, std::string message, const std::source_location& loc);

  bx::Error Close();
  bx::Error Sync();
  // Opens the log file's path again and writes there from now on, so that a
  // file renamed by log rotation is let go. Standard output and a closed
  // logger are left as they are; on failure the old file stays in use.
  bx::Error Reopen();

 private:
  explicit Logger(LoggerConfig config, int fd, bool owns_fd);

  LoggerConfig config_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  bool owns_fd_ GUARDED_BY(mu_);
};

// Installs the global logger once; later calls do nothing and succeed.
bx::Error InitLogger(const LoggerConfig& config);

// InitLogger with ParseLogLevel(level) and `file`; a failure is reported on
// standard error ("初始化日志失败: ...") and logging falls back to INFO on
// standard output.
void InitGlobalLogger(std::string_view level, std::string_view file);

// The global logger, installing INFO on standard output when none is.
Logger& GetLogger();

// The local time as "2006-01-02T15:04:05.000+08:00" (Z at offset zero).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// Shows bytes below 0x20 and 0x7F as escapes (\n, \r, \t, \x01 ...), so
// client-supplied text can never break or forge a log line.
std::string EscapeControl(std::string_view s);

namespace log {

template <class... A>
void Debug(LogFormat f, const A&... a) {
  GetLogger().Log(LogLevel::kDebug, f, a...);
}
template <class... A>
void Info(LogFormat f, const A&... a) {
  GetLogger().Log(LogLevel::kInfo, f, a...);
}
template <class... A>
void Warn(LogFormat f, const A&... a) {
  GetLogger().Log(LogLevel::kWarn, f, a...);
}
template <class... A>
void Error(LogFormat f, const A&... a) {
  GetLogger().Log(LogLevel::kError, f, a...);
}
template <class... A>
[[noreturn]] void Fatal(LogFormat f, const A&... a) {
  GetLogger().Log(LogLevel::kFatal, f, a...);
  __builtin_unreachable();
}

}  // namespace log
}  // namespace bx
