/*
 * Formats log lines and writes them to standard output or an appended file, through one logger
 * shared by the process. InitLogger or the first GetLogger call installs that logger under
 * g_install_mu; after that, GetLogger reads an atomic pointer without locking. Write builds the
 * complete line first and takes the logger's own lock just for the output. Close, Sync and Reopen
 * take the same lock, so the descriptor can't change under a write. An installed logger is
 * released from its unique_ptr and not deleted here, so references from GetLogger stay valid.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/escape.h"
#include "common/fileutil.h"

namespace bx {

namespace {

std::atomic<Logger*> g_logger{nullptr};
// Guards the once-only initialisation and the fallback installation, so a
// first log call racing InitLogger installs exactly one logger.
std::mutex g_install_mu;
// Set by the first attempt, whether or not it succeeds, so it can be true while g_logger is still
// null.
bool g_init_done = false;

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

LogLevel ParseLogLevel(std::string_view level) {
  std::string lower(level);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "error") return LogLevel::kError;
  if (lower == "fatal") return LogLevel::kFatal;
  return LogLevel::kInfo;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // duration_cast truncates toward zero, so a time before 1970 needs both parts adjusted. One
  // millisecond before the epoch gives secs 0 and millis -1, which become second -1 and .999.
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) millis += 1000;  // times before 1970 round toward the past
  time_t tt = static_cast<time_t>(secs.count());
  if (since.count() < 0 && duration_cast<milliseconds>(since - secs).count() != 0) --tt;
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(millis));
  std::string out(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions below work on a positive number: -12600
    // seconds prints as "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string EscapeControl(std::string_view s) {
  // Text without control bytes is copied as it is. Bytes from 0x80 up count as printable, which
  // leaves UTF-8 text intact.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != 0x7f) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    if (std::string_view e = ShortEscape(static_cast<char>(c)); !e.empty()) {
      out += e;  // only the control bytes get here: \n \r \t
    } else {
      AppendHexEscape(out, c);
    }
  }
  return out;
}

Logger::Logger(LoggerConfig config, int fd, bool owns_fd)
    : config_(std::move(config)), fd_(fd), owns_fd_(owns_fd) {}

Logger::~Logger() {
  // After Close, owns_fd_ is false, so the descriptor is not closed twice; standard output is
  // never owned.
  if (owns_fd_) ::close(fd_);
}

namespace {

// Opens the log file for appending, its directory created first.
Result<int> OpenLogFile(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent and needs no directory.
  if (!dir.empty()) {
    if (bx::Error err = MkdirAll(dir.string()); err.Failed()) {
      return Fail(Errorf("创建日志目录失败: %w", err));
    }
  }
  // O_APPEND puts each write at the current end of the file, even when another process also writes
  // to it. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("打开日志文件失败: %w", SysError("open", path, errno)));
  return fd;
}

}  // namespace

Result<std::unique_ptr<Logger>> Logger::newLogger(const LoggerConfig& config) {
  if (config.FilePath.empty()) {
    return std::unique_ptr<Logger>(new Logger(config, STDOUT_FILENO, false));
  }
  Result<int> fd = OpenLogFile(config.FilePath);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<Logger>(new Logger(config, *fd, true));
}

void Logger::Write(LogLevel level, std::string message, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  std::string line = FormatLogTime(std::chrono::system_clock::now());
  line += " [";
  line += LogLevelName(level);
  line += "] ";
  line += EscapeControl(message);
  line += " (";
  line += file;
  line += ':';
  line += std::to_string(loc.line());
  line += ")\n";
  MutexLock lock(mu_);
  (void)WriteAll(fd_, line);
  // The lock is still held here, so no other thread's line can follow the fatal one. _Exit runs no
  // destructors or atexit handlers.
  if (level == LogLevel::kFatal) std::_Exit(1);
}

bx::Error Logger::Close() {
  MutexLock lock(mu_);
  if (owns_fd_ && fd_ >= 0) {
    int rc = ::close(fd_);
    // Ownership is given up even when close reports an error, so the same number, which may since
    // have been reused, is not closed again.
    fd_ = -1;
    owns_fd_ = false;
    if (rc != 0) return SysError("close", config_.FilePath, errno);
  }
  return bx::Error();
}

bx::Error Logger::Reopen() {
  if (config_.FilePath.empty()) return bx::Error();
  {
    MutexLock lock(mu_);
    if (!owns_fd_) return bx::Error();
  }
  // The file is opened outside the lock so that logging threads don't wait on the file system.
  // Close may run in that gap, which is why ownership is tested again below.
  Result<int> opened = OpenLogFile(config_.FilePath);
  if (!opened) return opened.error();
  const int fd = *opened;
  MutexLock lock(mu_);
  if (!owns_fd_) {
    ::close(fd);  // closed meanwhile
    return bx::Error();
  }
  ::close(fd_);
  fd_ = fd;
  return bx::Error();
}

bx::Error Logger::Sync() {
  MutexLock lock(mu_);
  if (owns_fd_ && ::fsync(fd_) != 0) return SysError("fsync", config_.FilePath, errno);
  return bx::Error();
}

Error InitLogger(const LoggerConfig& config) {
  std::lock_guard lock(g_install_mu);
  if (g_init_done) return Error();
  // Set before the attempt, so a failed one is final: later calls return success without trying
  // again, and GetLogger installs the fallback.
  g_init_done = true;
  auto logger = Logger::newLogger(config);
  if (!logger) return logger.error();
  g_logger.store(logger->release(), std::memory_order_release);
  return Error();
}

void InitGlobalLogger(std::string_view level, std::string_view file) {
  LoggerConfig config;
  config.Level = ParseLogLevel(level);
  config.FilePath = std::string(file);
  if (Error err = InitLogger(config); err.Failed()) {
    std::string line = Format("初始化日志失败: %v\n", err);
    (void)WriteAll(STDERR_FILENO, line);
  }
}

Logger& GetLogger() {
  // Acquire pairs with the release store, so a thread that sees the pointer also sees the
  // constructed logger.
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) return *logger;
  std::lock_guard lock(g_install_mu);
  // Another thread may have installed a logger while this one waited for the lock.
  logger = g_logger.load();
  if (logger == nullptr) {
    // The fallback takes the once-only slot: a later initialisation has no
    // effect.
    g_init_done = true;
    // The result needs no check: an empty FilePath takes the standard output branch, which cannot
    // fail.
    logger = Logger::newLogger(LoggerConfig{})->release();
    g_logger.store(logger, std::memory_order_release);
  }
  return *logger;
}

}  // namespace bx
