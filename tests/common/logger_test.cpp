/*
 * Checks log output by writing through a logger, reading the bytes back and reducing each line to
 * a compact form that is compared with expected strings. Call sites whose location matters record
 * their own line number, so the reported caller is checked too. Separate Logger objects are tested
 * in this process on files in a temporary directory. Scenarios for the global logger run in
 * death-test children, where ChildReport collects mismatches and turns them into the exit status
 * the parent expects. The rest covers level names, escaping of control characters and time
 * formatting in several zones.
 */
#include "common/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "testing/test_util.h"

namespace bx {
namespace {

// Log lines give the file's base name without directories. Renaming this file means changing this
// constant and the pattern in the FATAL test.
constexpr const char* kFile = "logger_test.cpp";

// Checks the fixed line format and reduces each line to
// "LEVEL|message|file:line", so tests can compare lines without the time.
// A line that does not have the format comes back as "BAD: <line>".
std::vector<std::string> Lines(const std::string& text) {
  // Group 2 is the level, 3 the message, 4 the file and 5 the line; group 1, the zone, is dropped.
  // The message group is greedy, so a message that itself contains parentheses still matches, with
  // the last pair taken as the location.
  static const std::regex kLine(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) \[([A-Z]+)\] (.*) \(([^()/]+):(\d+)\)$)");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A log line has to end in a newline, so a leftover tail is reported as bad instead of being
    // dropped.
    if (nl == std::string::npos) {
      out.push_back("BAD (no newline): " + text.substr(start));
      break;
    }
    std::string line = text.substr(start, nl - start);
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      out.push_back(m[2].str() + "|" + m[3].str() + "|" + m[4].str() + ":" + m[5].str());
    } else {
      out.push_back("BAD: " + line);
    }
    start = nl + 1;
  }
  return out;
}

// Builds the form that Lines returns: At("WARN", "w", 42) gives "WARN|w|logger_test.cpp:42".
std::string At(const char* level, const std::string& message, int line) {
  return std::string(level) + "|" + message + "|" + kFile + ":" + std::to_string(line);
}

// Records a failure and returns null when the logger cannot be made, since ASSERT macros cannot be
// used in a function that returns a value. Callers must check the pointer before they log.
std::unique_ptr<Logger> FileLogger(LogLevel level, const std::string& path) {
  Result<std::unique_ptr<Logger>> logger = Logger::newLogger(LoggerConfig{level, path});
  if (!logger) {
    ADD_FAILURE() << logger.error().Text();
    return nullptr;
  }
  return std::move(*logger);
}

// True for directories as well as files. Any stat failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(LoggerTest, LineFormatLevelsAndCallerLocation) {
  testing::TempDir dir;
  std::string path = dir.Join("node.log");
  auto logger = FileLogger(LogLevel::kDebug, path);
  ASSERT_TRUE(logger);
  // The comma expression makes the log call and then yields __LINE__. Both sit on one source line,
  // so the expected number stays right when code moves; splitting the statement over two lines
  // could break that.
  const int l1 = (logger->Debug("调试 %d", 1), __LINE__);
  const int l2 = (logger->Info("info %s and %v", "text", NewError("cause")), __LINE__);
  const int l3 = (logger->Warn("warn"), __LINE__);
  // With an argument present the text is a format string, so "%%" comes out as one percent sign.
  const int l4 = (logger->Error("error %d%%", 50), __LINE__);
  std::vector<std::string> expected = {At("DEBUG", "调试 1", l1),
                                       At("INFO", "info text and cause", l2),
                                       At("WARN", "warn", l3), At("ERROR", "error 50%", l4)};
  EXPECT_EQ(Lines(testing::ReadAll(path)), expected);
}

TEST(LoggerTest, LevelFilteringDropsLowerLevels) {
  testing::TempDir dir;
  std::string path = dir.Join("warn.log");
  auto logger = FileLogger(LogLevel::kWarn, path);
  ASSERT_TRUE(logger);
  // A message passes when its level is at or above the logger's own, so WARN itself gets through
  // below while INFO does not.
  EXPECT_FALSE(logger->Enabled(LogLevel::kInfo));
  EXPECT_TRUE(logger->Enabled(LogLevel::kFatal));
  logger->Debug("d");
  logger->Info("i");
  const int lw = (logger->Warn("w"), __LINE__);
  const int le = (logger->Error("e"), __LINE__);
  std::vector<std::string> expected = {At("WARN", "w", lw), At("ERROR", "e", le)};
  EXPECT_EQ(Lines(testing::ReadAll(path)), expected);

  // At FATAL only Fatal itself would write.
  std::string fatal_path = dir.Join("fatal.log");
  auto quiet = FileLogger(LogLevel::kFatal, fatal_path);
  ASSERT_TRUE(quiet);
  quiet->Error("e");
  EXPECT_EQ(testing::ReadAll(fatal_path), "");
}

// Given a message and no arguments, the logger must take it literally: a lone percent sign or a
// verb with nothing to fill it comes out unchanged.
TEST(LoggerTest, MessagesWithoutArgumentsAreNotFormatted) {
  testing::TempDir dir;
  std::string path = dir.Join("plain.log");
  auto logger = FileLogger(LogLevel::kInfo, path);
  ASSERT_TRUE(logger);
  const int l1 = (logger->Info("磁盘使用率 100%"), __LINE__);
  const int l2 = (logger->Info("%d %s %w %"), __LINE__);
  std::vector<std::string> expected = {At("INFO", "磁盘使用率 100%", l1),
                                       At("INFO", "%d %s %w %", l2)};
  EXPECT_EQ(Lines(testing::ReadAll(path)), expected);
}

TEST(LoggerTest, ControlCharactersCannotBreakALine) {
  testing::TempDir dir;
  std::string path = dir.Join("ctl.log");
  auto logger = FileLogger(LogLevel::kInfo, path);
  ASSERT_TRUE(logger);
  // The argument holds a newline followed by text that looks like a log entry. Once escaped it
  // stays within one line, so Lines returns a single element.
  const int l1 = (logger->Info("chunk=%s", "a\nFAKE [ERROR] x\r\t\x1b[31m"), __LINE__);
  std::vector<std::string> expected = {At("INFO", R"(chunk=a\nFAKE [ERROR] x\r\t\x1b[31m)", l1)};
  EXPECT_EQ(Lines(testing::ReadAll(path)), expected);

  struct Case {
    // A std::string and not a char pointer, so that a case can contain a NUL byte. That row passes
    // its length explicitly, because a string built from the bare literal would stop at the NUL.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 中文 ~", "plain text 中文 ~"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      {"\x80\xff", "\x80\xff"},  // high bytes pass through
      {"end\n", R"(end\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.in;
}

TEST(LoggerTest, FileOutputCreatesDirectoriesAndAppends) {
  testing::TempDir dir;
  std::string path = dir.Join("a/b/c/node.log");
  {
    // The scope ends this logger before the file is rewritten below, so the second logger opens a
    // file that already has content.
    auto logger = FileLogger(LogLevel::kInfo, path);
    ASSERT_TRUE(logger);
    logger->Info("first");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. The
        // expected mode is 0644 without the masked bits; a mask of 027 would give 0640.
        mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // An existing file keeps its content; new lines go after it.
  testing::WriteAll(path, "existing line\n");
  {
    auto logger = FileLogger(LogLevel::kInfo, path);
    ASSERT_TRUE(logger);
    const int l2 = (logger->Info("second"), __LINE__);
    const int l3 = (logger->Info("third"), __LINE__);
    std::string text = testing::ReadAll(path);
    ASSERT_EQ(text.rfind("existing line\n", 0), 0u) << text;
    std::vector<std::string> expected = {At("INFO", "second", l2), At("INFO", "third", l3)};
    // The existing line takes 14 bytes with its newline, so the comparison starts at the first
    // appended line.
    EXPECT_EQ(Lines(text.substr(14)), expected);
  }
}

TEST(LoggerTest, FileErrors) {
  testing::TempDir dir;
  testing::WriteAll(dir.Join("file"), "x");
  ASSERT_EQ(::mkdir(dir.Join("dir").c_str(), 0755), 0);

  // A regular file stands where a directory is needed, so this fails while creating the parent
  // directories, before any open.
  auto blocked = Logger::newLogger(LoggerConfig{LogLevel::kInfo, dir.Join("file/sub/x.log")});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text().rfind("创建日志目录失败: ", 0), 0u) << blocked.error().Text();

  // Here the parent exists, so creation of directories passes and the open itself fails, which
  // gives the other message.
  auto is_dir = Logger::newLogger(LoggerConfig{LogLevel::kInfo, dir.Join("dir")});
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().Text(),
            "打开日志文件失败: open " + dir.Join("dir") + ": is a directory");
}

// Log rotation renames the file and asks for a reopen: lines before it stay
// in the renamed file, lines after it go to a new file at the path. A path
// that cannot be opened keeps the old file in use.
TEST(LoggerTest, ReopenLetsARenamedFileGo) {
  testing::TempDir dir;
  const std::string path = dir.Join("node.log");
  auto logger = FileLogger(LogLevel::kInfo, path);
  ASSERT_TRUE(logger);
  logger->Info("before");
  ASSERT_EQ(::rename(path.c_str(), dir.Join("node.log.1").c_str()), 0);
  // Renaming does not affect the open file, so this line still lands in what is now node.log.1.
  logger->Info("between");
  ASSERT_FALSE(logger->Reopen().Failed());
  logger->Info("after");
  EXPECT_THAT(testing::ReadAll(dir.Join("node.log.1")), ::testing::HasSubstr("between"));
  EXPECT_THAT(testing::ReadAll(path), ::testing::Not(::testing::HasSubstr("between")));
  EXPECT_THAT(testing::ReadAll(path), ::testing::HasSubstr("after"));

  // The file has to move away first so that a directory can take its name and make the next open
  // fail.
  ASSERT_EQ(::rename(path.c_str(), dir.Join("node.log.2").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);  // the path now names a directory
  bx::Error err = logger->Reopen();
  EXPECT_EQ(err.Text(), "打开日志文件失败: open " + path + ": is a directory");
  logger->Info("kept");
  EXPECT_THAT(testing::ReadAll(dir.Join("node.log.2")), ::testing::HasSubstr("kept"));

  // A logger made from the default config must accept Reopen without an error as well.
  auto console = Logger::newLogger(LoggerConfig{});
  ASSERT_TRUE(console);
  EXPECT_FALSE((*console)->Reopen().Failed());
}

TEST(LoggerTest, ParseLogLevelAndNames) {
  struct Case {
    const char* word;
    LogLevel level;
  };
  // Case is ignored, but the whole word must match with no space around it: "Warn" gives kWarn,
  // while " warn", "warning" and "err" fall back to kInfo.
  const Case cases[] = {
      {"debug", LogLevel::kDebug},  {"DEBUG", LogLevel::kDebug}, {"info", LogLevel::kInfo},
      {"Warn", LogLevel::kWarn},    {"ERROR", LogLevel::kError}, {"fatal", LogLevel::kFatal},
      {"verbose", LogLevel::kInfo}, {"", LogLevel::kInfo},       {"warning", LogLevel::kInfo},
      {" warn", LogLevel::kInfo},   {"err", LogLevel::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.word), c.level) << c.word;
  EXPECT_EQ(LogLevelName(LogLevel::kDebug), "DEBUG");
  EXPECT_EQ(LogLevelName(LogLevel::kInfo), "INFO");
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "WARN");
  EXPECT_EQ(LogLevelName(LogLevel::kError), "ERROR");
  EXPECT_EQ(LogLevelName(LogLevel::kFatal), "FATAL");
}

// Sets TZ for the lifetime of the object and restores the previous zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned. The tzset call afterwards makes the C library read TZ again.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at all, in which case the destructor unsets it again.
  std::optional<std::string> old_;
};

TEST(LoggerTest, FormatLogTimeWithZones) {
  using namespace std::chrono;
  // 2024-01-02T03:04:05.678999Z
  const system_clock::time_point t{microseconds(1704164645678999)};
  struct Case {
    const char* tz;
    const char* text;
  };
  // POSIX zone strings count hours west of UTC as positive, so their sign is the reverse of the
  // printed one: "CST-8" prints +08:00, turning 03:04 into 11:04, and "3:30" prints -03:30, which
  // moves the time back to 23:34 on the day before. Zone names with digits or signs need the angle
  // brackets.
  const Case cases[] = {
      {"UTC0", "2024-01-02T03:04:05.678Z"},  // milliseconds truncated
      {"CST-8", "2024-01-02T11:04:05.678+08:00"},
      {"<-0330>3:30", "2024-01-01T23:34:05.678-03:30"},
      {"<+0545>-5:45", "2024-01-02T08:49:05.678+05:45"},
  };
  for (const Case& c : cases) {
    // Created and destroyed in each pass, so every case starts from the zone the process had
    // before.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatLogTime(t), c.text) << c.tz;
  }
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(FormatLogTime(system_clock::time_point{milliseconds(5)}), "1970-01-01T00:00:00.005Z");
  // A time before the epoch has to round down to the previous second and leave 999 milliseconds.
  // Truncating toward zero would give second 0 with a negative fraction.
  EXPECT_EQ(FormatLogTime(system_clock::time_point{milliseconds(-1)}), "1969-12-31T23:59:59.999Z");
}

// ---- The global logger -------------------------------------------------------
//
// The global logger is installed once per process, so these scenarios run in
// death-test children that re-execute this binary ("threadsafe" style) and
// start with no logger installed. Children cannot use gtest assertions: a
// scenario records failures in a ChildReport, which prints them on standard
// error and exits with status 1 (0 when every check held).

class ChildReport {
 public:
  // A mismatch is recorded and the scenario goes on, so a single run can report several failed
  // checks.
  void Equal(const std::vector<std::string>& got, const std::vector<std::string>& want,
             const char* what) {
    if (got == want) return;
    failures_ += std::string(what) + ":\n  got:\n";
    for (const auto& l : got) failures_ += "    " + l + "\n";
    failures_ += "  want:\n";
    for (const auto& l : want) failures_ += "    " + l + "\n";
  }
  void Equal(const std::string& got, const std::string& want, const char* what) {
    if (got != want) failures_ += std::string(what) + ": got [" + got + "] want [" + want + "]\n";
  }
  void True(bool ok, const char* what) {
    if (!ok) failures_ += std::string(what) + "\n";
  }
  // _Exit runs no atexit handlers or static destructors and may leave stdio buffers unflushed, so
  // the report is written straight to the descriptor.
  [[noreturn]] void Exit() {
    if (failures_.empty()) std::_Exit(0);
    (void)WriteAll(STDERR_FILENO, failures_);
    std::_Exit(1);
  }

 private:
  std::string failures_;
};

// What a scenario has written so far to standard output or standard error.
using Text = std::function<std::string()>;

// Runs `scenario` with standard output and standard error captured, then
// exits the child with the report's verdict.
[[noreturn]] void RunChild(void (*scenario)(ChildReport&, const Text& out, const Text& err)) {
  // Declared outside the block so that it outlives both captures.
  ChildReport report;
  {
    testing::CaptureFd out(STDOUT_FILENO);
    testing::CaptureFd err(STDERR_FILENO);
    // The outputs are passed as functions and not as strings, so a scenario reads what has been
    // written up to the moment it asks.
    scenario(
        report, [&] { return out.Text(); }, [&] { return err.Text(); });
  }
  // The captures have ended by now. Inside their scope the report would go into the capture and
  // not to the standard error that the parent reads.
  report.Exit();
}

class GlobalLoggerTest : public ::testing::Test {
 protected:
  // gtest restores its flags after each test, so the style has to be set again for every one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The scenarios. They log from plain functions: inside a macro argument the
// compiler reports the macro's line as the caller location.

void InitWarnThenInitAgain(ChildReport& r, const Text& out, const Text& err) {
  testing::TempDir dir;
  InitGlobalLogger("Warn", "");
  log::Debug("debug hidden");
  log::Info("info hidden");
  const int lw = (log::Warn("warn %s", "shown"), __LINE__);
  const int le = (log::Error("error shown"), __LINE__);
  // Later initialisations report success and have no effect.
  InitGlobalLogger("debug", dir.Join("later.log"));
  r.True(!InitLogger(LoggerConfig{LogLevel::kDebug, dir.Join("again.log")}).Failed(),
         "second InitLogger reports success");
  // Both later inits asked for DEBUG, so these two messages would appear if either had taken
  // effect.
  log::Debug("debug still hidden");
  log::Info("info still hidden");
  r.Equal(Lines(out()), {At("WARN", "warn shown", lw), At("ERROR", "error shown", le)}, "stdout");
  r.Equal(err(), "", "stderr");
  r.True(!Exists(dir.Join("later.log")) && !Exists(dir.Join("again.log")),
         "later inits create no file");
}

void InitWithUnknownWord(ChildReport& r, const Text& out, const Text&) {
  InitGlobalLogger("verbose", "");
  log::Debug("hidden");
  const int li = (log::Info("shown"), __LINE__);
  r.Equal(Lines(out()), {At("INFO", "shown", li)}, "stdout");
  r.True(GetLogger().Level() == LogLevel::kInfo, "level is INFO");
}

void LogBeforeInit(ChildReport& r, const Text& out, const Text& err) {
  testing::TempDir dir;
  log::Debug("early debug hidden");
  const int l1 = (log::Info("early"), __LINE__);
  // Logging has already installed the default logger by now, so this init changes neither the
  // level nor the destination.
  InitGlobalLogger("debug", dir.Join("node.log"));
  log::Debug("debug hidden");
  const int l2 = (log::Warn("late"), __LINE__);
  r.Equal(Lines(out()), {At("INFO", "early", l1), At("WARN", "late", l2)}, "stdout");
  r.Equal(err(), "", "stderr");
  r.True(!Exists(dir.Join("node.log")), "init after a log call creates no file");
}

void InitUnderARegularFile(ChildReport& r, const Text& out, const Text& err) {
  testing::TempDir dir;
  testing::WriteAll(dir.Join("file"), "x");
  InitGlobalLogger("debug", dir.Join("file/logs/node.log"));
  std::string text = err();
  // The first newline must also be the last byte, which means exactly one complete line. With no
  // text at all both sides of that comparison would be npos, but the prefix check has then already
  // failed. The system's reason after the prefix is not compared.
  r.True(text.rfind("初始化日志失败: 创建日志目录失败: ", 0) == 0 &&
             text.find('\n') == text.size() - 1,
         ("one error line on stderr, got: " + text).c_str());
  // DEBUG was asked for, yet this stays hidden: the fallback replaces the requested level along
  // with the destination.
  log::Debug("debug hidden");
  const int li = (log::Info("shown"), __LINE__);
  r.Equal(Lines(out()), {At("INFO", "shown", li)}, "stdout");
}

void InitOnADirectory(ChildReport& r, const Text& out, const Text& err) {
  testing::TempDir dir;
  InitGlobalLogger("error", dir.path());
  r.Equal(err(), "初始化日志失败: 打开日志文件失败: open " + dir.path() + ": is a directory\n",
          "stderr");
  // The requested ERROR level would have hidden this message, so its appearance shows the fallback
  // from the other side.
  const int li = (log::Info("shown"), __LINE__);
  r.Equal(Lines(out()), {At("INFO", "shown", li)}, "stdout");
  r.True(GetLogger().Level() == LogLevel::kInfo, "fallback level is INFO");
}

void InitWithFile(ChildReport& r, const Text& out, const Text& err) {
  testing::TempDir dir;
  std::string path = dir.Join("logs/deep/node.log");
  InitGlobalLogger("error", path);
  log::Warn("hidden");
  const int le = (log::Error("to file %s", "ok"), __LINE__);
  r.Equal(Lines(testing::ReadAll(path)), {At("ERROR", "to file ok", le)}, "file");
  r.Equal(out(), "", "stdout");
  r.Equal(err(), "", "stderr");
}

TEST_F(GlobalLoggerTest, InitSelectsLevelAndLaterInitsChangeNothing) {
  EXPECT_EXIT(RunChild(InitWarnThenInitAgain), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLoggerTest, UnknownLevelWordSelectsInfo) {
  EXPECT_EXIT(RunChild(InitWithUnknownWord), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLoggerTest, LogBeforeInitInstallsInfoOnStdout) {
  EXPECT_EXIT(RunChild(LogBeforeInit), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLoggerTest, FailedFileFallsBackToInfoOnStdout) {
  // The file's directory cannot be created: a regular file is in the way.
  EXPECT_EXIT(RunChild(InitUnderARegularFile), ::testing::ExitedWithCode(0), "");
  // The file cannot be opened: the path is a directory.
  EXPECT_EXIT(RunChild(InitOnADirectory), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLoggerTest, InitWithFileWritesThereOnly) {
  EXPECT_EXIT(RunChild(InitWithFile), ::testing::ExitedWithCode(0), "");
}

// Sends standard output to standard error, where the death test can see it,
// and logs at FATAL; nothing after the call may run.
[[noreturn]] void FatalOnStderr() {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  log::Fatal("fatal %d", 7);
  (void)WriteAll(STDERR_FILENO, "statement after Fatal ran\n");
}
// Three lines up is the log::Fatal call. It does not return, so it cannot yield __LINE__ through a
// comma expression as the other call sites do. Adding or removing lines between the two means
// changing the 3.
constexpr int kFatalLine = __LINE__ - 3;

TEST_F(GlobalLoggerTest, FatalWritesItsLineAndExitsWithOne) {
  // The pattern is anchored at both ends, so the child's standard error must hold this one line
  // and nothing else; output from the statement after Fatal would break the match. The time is
  // checked only loosely, by its set of characters.
  EXPECT_EXIT(FatalOnStderr(), ::testing::ExitedWithCode(1),
              "^[-0-9T:.+Z]+ \\[FATAL\\] fatal 7 \\(logger_test\\.cpp:" +
                  std::to_string(kFatalLine) + "\\)\n$");
}

}  // namespace
}  // namespace bx
