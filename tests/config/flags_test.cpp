// The command-line parser and its usage listing.
#include "config/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bx::config {
namespace {

// Each row pairs an argument list with a check that gets the whole ParsedFlags, so a row can look
// at the outcome and the leftover arguments as well as the flag values.
TEST(FlagsTest, ParsesArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const ParsedFlags&)> check;
  };
  // Lifts a check on Flags to one on ParsedFlags. The outcome is asserted first, and a failed
  // ASSERT_EQ returns from the lambda, so f never looks at values from a failed parse. f is
  // captured by copy because the returned closure outlives this call.
  auto ok = [](std::function<void(const Flags&)> f) {
    return [f](const ParsedFlags& p) {
      ASSERT_EQ(p.Outcome, FlagsOutcome::kOk) << p.Error;
      f(p.Flags);
    };
  };
  const Case cases[] = {
      {{}, ok([](const Flags& f) {
         // With no arguments at all the parse still succeeds, and these are the values a flag
         // keeps when it is not given.
         EXPECT_EQ(f.Config, "");
         EXPECT_EQ(f.Port, 0);
         EXPECT_FALSE(f.Version);
       })},
      {{"-port", "9100"}, ok([](const Flags& f) { EXPECT_EQ(f.Port, 9100); })},
      {{"--port=9100"}, ok([](const Flags& f) { EXPECT_EQ(f.Port, 9100); })},
      {{"-port=+7"}, ok([](const Flags& f) { EXPECT_EQ(f.Port, 7); })},
      // The next argument is the value even when it looks like a flag.
      {{"-port", "-5"}, ok([](const Flags& f) { EXPECT_EQ(f.Port, -5); })},
      {{"-port", "70000"}, ok([](const Flags& f) { EXPECT_EQ(f.Port, 70000); })},
      {{"-config", "a.ini", "--config=b.ini"},
       ok([](const Flags& f) { EXPECT_EQ(f.Config, "b.ini"); })},
      {{"-config="}, ok([](const Flags& f) { EXPECT_EQ(f.Config, ""); })},
      {{"-config", "--version"}, ok([](const Flags& f) {
         // The string flag takes the next argument whole, so "--version" becomes text in Config
         // and is not read again as a switch.
         EXPECT_EQ(f.Config, "--version");
         EXPECT_FALSE(f.Version);
       })},
      {{"-log-level", "debug", "-data-dir", "/d", "--master", "m1"}, ok([](const Flags& f) {
         EXPECT_EQ(f.LogLevel, "debug");
         EXPECT_EQ(f.DataDir, "/d");
         EXPECT_EQ(f.Master, "m1");
       })},
      {{"-version"}, ok([](const Flags& f) { EXPECT_TRUE(f.Version); })},
      {{"--version=T"}, ok([](const Flags& f) { EXPECT_TRUE(f.Version); })},
      {{"-version", "-version=false"}, ok([](const Flags& f) { EXPECT_FALSE(f.Version); })},
      {{"-version=0"}, ok([](const Flags& f) { EXPECT_FALSE(f.Version); })},
      // A switch takes no separate value: "false" ends the flags.
      {{"-version", "false", "-port", "1"}, ok([](const Flags& f) {
         // The bare switch is already true when "false" arrives. That word is the first non-flag
         // argument, so parsing stops there and the later port of 1 is never applied.
         EXPECT_TRUE(f.Version);
         EXPECT_EQ(f.Port, 0);
       })},
      {{"-port", "9100", "extra", "-version"},
       [](const ParsedFlags& p) {
         // The first plain argument ends the flags but is itself kept: Rest begins with "extra"
         // and carries everything after it unchanged, even what looks like a flag.
         ASSERT_EQ(p.Outcome, FlagsOutcome::kOk);
         EXPECT_FALSE(p.Flags.Version);
         EXPECT_EQ(p.Flags.Port, 9100);
         EXPECT_EQ(p.Rest, (std::vector<std::string>{"extra", "-version"}));
       }},
      {{"--", "-version"},
       [](const ParsedFlags& p) {
         // Unlike a plain argument, the "--" that ends the flags is consumed and does not appear
         // in Rest.
         ASSERT_EQ(p.Outcome, FlagsOutcome::kOk);
         EXPECT_FALSE(p.Flags.Version);
         EXPECT_EQ(p.Rest, (std::vector<std::string>{"-version"}));
       }},
      {{"-", "-version"}, ok([](const Flags& f) { EXPECT_FALSE(f.Version); })},
      {{"-h"}, [](const ParsedFlags& p) { EXPECT_EQ(p.Outcome, FlagsOutcome::kHelp); }},
      {{"--help"}, [](const ParsedFlags& p) { EXPECT_EQ(p.Outcome, FlagsOutcome::kHelp); }},
      {{"-port", "1", "-help=x"},
       [](const ParsedFlags& p) { EXPECT_EQ(p.Outcome, FlagsOutcome::kHelp); }},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the joined arguments identify a failing one. The trace has to
    // stay in scope while the check runs, because failures are reported from inside the lambdas.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    c.check(ParseFlags(c.args));
  }
}

// Messages are compared word for word. Where a flag is named, it has a single dash however it was
// typed ("--verbose=1" gives -verbose), while a syntax error repeats the whole argument. Quoted
// values are escaped: a quote and a newline come out as \" and \n.
TEST(FlagsTest, ReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version=\"\n"}, "invalid boolean value \"\\\"\\n\" for -version: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      // The first error wins, later arguments are not looked at.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ParsedFlags p = ParseFlags(c.args);
    // Both checks are non-fatal, so a row with the wrong outcome still shows the text it produced.
    EXPECT_EQ(p.Outcome, FlagsOutcome::kError);
    EXPECT_EQ(p.Error, c.error);
  }
}

// Compares the listing as one string, so order, spacing and the tab before each description all
// count. Flags that take a value show its type after the name; the switch shows none. The program
// path is printed as passed in.
TEST(FlagsTest, UsageListsTheFlagsAlphabetically) {
  EXPECT_EQ(FlagUsage("/opt/bx/brindlebox-storage"),
            "Usage of /opt/bx/brindlebox-storage:\n"
            "  -config string\n"
            "    \t配置文件路径 (默认自动从 configs/storage.ini 加载)\n"
            "  -data-dir string\n"
            "    \t数据目录\n"
            "  -log-level string\n"
            "    \t日志级别\n"
            "  -master string\n"
            "    \tMaster节点地址\n"
            "  -port int\n"
            "    \t监听端口\n"
            "  -version\n"
            "    \t显示版本信息\n");
}

}  // namespace
}  // namespace bx::config
