// The brindlebox-storage executable as a process: command line, version,
// configuration search and failures, start-up checks, and the shutdown on
// SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/node_harness.h"
#include "testing/process.h"
#include "testing/test_util.h"

namespace bx {
namespace {

using bx::testing::BinaryPath;
using bx::testing::ExitStatus;
using bx::testing::FakeHttpServer;
using bx::testing::LoopbackSocket;
using bx::testing::Process;
using bx::testing::SpawnOptions;
using bx::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Upper limit for every wait on a child process in these tests: for its exit, for its signal
// handlers and for its first request to the master.
constexpr auto kExitBound = 20s;

// Waits for the end of `p`. If the wait yields no status, the failure is recorded with both output
// streams and a default ExitStatus is returned, so callers can go on to their own checks without
// reading an empty optional.
ExitStatus Finish(Process& p) {
  std::optional<ExitStatus> st = p.Wait(kExitBound);
  EXPECT_TRUE(st) << "still running; stdout:\n" << p.Stdout() << "\nstderr:\n" << p.Stderr();
  return st.value_or(ExitStatus{});
}

// Runs the node to its end and checks how it ended.
std::unique_ptr<Process> RunToExit(SpawnOptions options, int want_code,
                                   const std::string& program = BinaryPath("brindlebox-storage")) {
  // The checks below are non-fatal, so the Process is returned even after a mismatch and callers
  // can still compare its output.
  auto p = Process::Spawn(program, std::move(options));
  ExitStatus st = Finish(*p);
  // Checked apart from the code, so that a process killed by a signal is reported with the
  // signal's number and not just as a wrong exit code.
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, want_code) << "stdout:\n" << p->Stdout() << "\nstderr:\n" << p->Stderr();
  return p;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A node whose checks pass: its own port, directories under `dir` and the
// given master.
struct NodeSetup {
  // Tests may change `port` and `master` after construction. Ini() reads both when it is called,
  // so such changes must come before WriteIni().
  TempDir dir;
  int port = bx::testing::FreePortPair();
  // Answers 200 to the health probe, the registration and the heartbeats.
  std::unique_ptr<FakeHttpServer> master = std::make_unique<FakeHttpServer>(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Status(200); });

  // `extra` goes last, after the [storage] keys, and may open a section again. With
  // "[storage]\nmaster_port = N\n" the key appears twice, and tests that pass this count on the
  // later value taking effect.
  std::string Ini(const std::string& extra = "") const {
    return "[node]\ntype = storage\nid = n1\nlisten_host = 127.0.0.1\nlisten_port = " +
           std::to_string(port) + "\ndata_dir = " + dir.Join("data") +
           "\nlog_dir = " + dir.Join("logs") + "\n[storage]\nmaster_host = 127.0.0.1\n" +
           "master_port = " + std::to_string(master->port()) +
           "\nchunk_dir = " + dir.Join("chunks") + "\n" + extra;
  }
  // Every call writes the same node.ini, so one NodeSetup holds one configuration at a time and a
  // loop over cases must finish one node before writing the file for the next.
  std::string WriteIni(const std::string& extra = "") const {
    std::string path = dir.Join("node.ini");
    bx::testing::WriteAll(path, Ini(extra));
    return path;
  }
};

// The version flag is given first, last, after a path that does not exist and after an invalid
// file. Each run must still exit with 0 and print nothing but the version, which shows that no
// configuration error gets in ahead of it.
TEST(StorageNodeTest, VersionNeedsNoConfiguration) {
  TempDir cwd;
  // "client" is not an accepted node type, so loading this file would end the run with code 1 and
  // a message on stderr.
  std::string bad = cwd.Join("bad.ini");
  bx::testing::WriteAll(bad, "[node]\ntype = client\n");
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version", "-log-level", "debug"},
      {"-port", "1", "-config", cwd.Join("missing.ini"), "-version"},
      {"-config", bad, "-version=true"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto p = RunToExit({.args = args, .env = {}, .cwd = cwd.path(), .argv0 = ""}, 0);
    EXPECT_EQ(p->Stdout(), "Brindlebox v1.0.0\n");
    EXPECT_EQ(p->Stderr(), "");
  }
  // Nothing was created either.
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd.path()), fs::directory_iterator()), 1);
}

// Help exits with 0 and a bad command line with 2. Both write to stderr only, and an error puts
// its own line ahead of the same usage text.
TEST(StorageNodeTest, HelpAndCommandLineErrors) {
  TempDir cwd;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;  // "" when the usage comes first
  };
  // In the second case -x is undefined but follows --help: parsing ends at the help flag, so the
  // code is 0 and no error line appears.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help", "-x"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = RunToExit({.args = c.args, .env = {}, .cwd = cwd.path(), .argv0 = "bx-node"}, c.code);
    EXPECT_EQ(p->Stdout(), "");
    std::string err = p->Stderr();
    // Must be fatal: with an output shorter than first_line, the substr below would start past the
    // end and throw std::out_of_range.
    ASSERT_TRUE(err.starts_with(c.first_line)) << err;
    // What remains after the error line is the usage. For the two help cases first_line is empty,
    // so nothing is cut off.
    std::string usage = err.substr(c.first_line.size());
    // The name in the heading comes from the argv0 given above, not from the path of the
    // executable. Only the first and last flags are pinned down, so flags between them can change
    // freely.
    EXPECT_TRUE(usage.starts_with("Usage of bx-node:\n  -config string\n")) << usage;
    EXPECT_TRUE(usage.ends_with("  -version\n    \t显示版本信息\n")) << usage;
  }
}

TEST(StorageNodeTest, ConfigurationSearchOrder) {
  // A copy of the executable, so that its directory is ours to arrange.
  TempDir tmp;
  fs::create_directories(tmp.Join("bin/configs"));
  fs::create_directories(tmp.Join("work/configs"));
  const std::string exe = tmp.Join("bin/brindlebox-storage");
  fs::copy_file(BinaryPath("brindlebox-storage"), exe);
  // Distinct invalid types tell which file was read without starting a node.
  bx::testing::WriteAll(tmp.Join("bin/configs/storage.ini"), "[node]\ntype = beside\n");
  bx::testing::WriteAll(tmp.Join("work/configs/storage.ini"), "[node]\ntype = cwd\n");
  // Builds the whole stderr text for a rejected type, so invalid_type("cwd") matches only if the
  // file under the working directory was the one read.
  auto invalid_type = [](const std::string& type) {
    return "加载配置失败: 配置校验失败: [BX0001] 配置错误: 无效的节点类型 '" + type +
           "'，必须为 master 或 storage\n";
  };
  // The last candidate is never created. Its absolute path in the message shows where the search
  // ended.
  const std::string missing = "加载配置失败: 加载配置文件失败: 打开配置文件失败: open " +
                              tmp.Join("work/config.ini") + ": no such file or directory\n";
  // RunToExit takes the options by value, so this object stays intact between runs and only `args`
  // needs changing.
  SpawnOptions opts{.args = {}, .env = {}, .cwd = tmp.Join("work"), .argv0 = ""};

  EXPECT_EQ(RunToExit(opts, 1, exe)->Stderr(), invalid_type("beside"));
  fs::remove(tmp.Join("bin/configs/storage.ini"));
  EXPECT_EQ(RunToExit(opts, 1, exe)->Stderr(), invalid_type("cwd"));
  fs::remove(tmp.Join("work/configs/storage.ini"));
  EXPECT_EQ(RunToExit(opts, 1, exe)->Stderr(), missing);
  // An empty value counts as no -config at all: the search runs again and ends at the same missing
  // file.
  opts.args = {"-config="};
  EXPECT_EQ(RunToExit(opts, 1, exe)->Stderr(), missing);
  // -config is taken relative to the working directory and made absolute.
  bx::testing::WriteAll(tmp.Join("work/x.ini"), "[node]\ntype = named\n");
  // There is no directory work/sub, so opening this path as written would fail. It works because
  // "sub/.." is removed from the text of the path before the file is opened.
  opts.args = {"-config", "sub/../x.ini"};
  EXPECT_EQ(RunToExit(opts, 1, exe)->Stderr(), invalid_type("named"));
}

// Each case spoils one check of an otherwise working node, by a flag or by extra lines in the
// file, and expects exit code 1 with that check's own message.
TEST(StorageNodeTest, FailingStartupCheckIsFatal) {
  NodeSetup node;
  // Listens until the test ends, so the port stays taken during the first case.
  LoopbackSocket busy(/*listening=*/true);
  const std::string data_file = node.dir.Join("data-file");
  bx::testing::WriteAll(data_file, "x");
  FakeHttpServer sick(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Status(503); });
  struct Case {
    std::vector<std::string> args;
    std::string extra_ini;
    std::string fatal;
  };
  const std::string prefix = "[FATAL] 启动检查失败: [BX0001] 配置错误: ";
  const std::string missing_ca = node.dir.Join("missing-ca.pem");
  // The texts for the two port cases stop after "is not available: ", leaving the system's reason
  // open. Port 70000 lies above 65535, yet coming from the flag it is reported by the start-up
  // check and not as a failure to load the configuration.
  const Case cases[] = {
      {{"-port", std::to_string(busy.port())},
       "",
       prefix + "port " + std::to_string(busy.port()) + " is not available: "},
      {{"-port", "70000"}, "", prefix + "port 70000 is not available: "},
      {{"-data-dir", data_file}, "", prefix + data_file + " is not a directory"},
      {{},
       "[storage]\nmaster_port = " + std::to_string(sick.port()) + "\n",
       prefix + "master returned unexpected status: 503"},
      {{},
       "[storage]\nmaster_tls = true\nmaster_ca_file = " + missing_ca + "\n",
       prefix + "tls: cannot load CA file " + missing_ca + ": open " + missing_ca +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    // The case's flags follow -config, and node.ini is written anew for each case, so no extra
    // lines carry over from the one before.
    std::vector<std::string> args = {"-config", node.WriteIni(c.extra_ini)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = RunToExit({.args = args, .env = {}, .cwd = node.dir.path(), .argv0 = ""}, 1);
    // Start-up failures are log lines on stdout, unlike configuration load failures, which the
    // search test reads from stderr.
    std::string out = p->Stdout();
    EXPECT_TRUE(Contains(out, c.fatal)) << out;
    EXPECT_TRUE(Contains(out, "[INFO] Running startup checks...")) << out;
    EXPECT_FALSE(Contains(out, "All startup checks passed!")) << out;
  }
}

// A value that does not convert keeps the field's value with a warning; for
// a security switch that would fail open, so the start stops.
TEST(StorageNodeTest, ValuesThatDoNotConvert) {
  NodeSetup node;
  struct Case {
    std::string ini;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"[security]\nenable_auth = yes\n", 1,
       "[FATAL] 安全配置项 security.enable_auth 的值无效: \"yes\"（应为 true 或 false）"},
      {"[security]\nenable_ip_whitelist = on\n", 1,
       "[FATAL] 安全配置项 security.enable_ip_whitelist 的值无效: \"on\"（应为 true 或 false）"},
      // The port check fails on purpose, to end the run after the warning.
      {"[storage]\nheartbeat_interval = 10s\n", 1,
       "[WARN] 配置项 storage.heartbeat_interval 的值无法转换，保持原值: \"10s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Every case gets the bad port, so every run exits with 1 and the code alone cannot tell a
    // refused value from a failed port check. The expected line and the check for "Running startup
    // checks..." make that distinction.
    auto p = RunToExit({.args = {"-config", node.WriteIni(c.ini), "-port", "70000"},
                        .env = {},
                        .cwd = node.dir.path(),
                        .argv0 = ""},
                       c.code);
    const std::string out = p->Stdout();
    EXPECT_TRUE(Contains(out, c.line)) << out;
    // Refused before anything listens or is checked.
    EXPECT_EQ(Contains(out, "Running startup checks..."), c.line.starts_with("[WARN]")) << out;
  }
}

// Starts a node that passes its checks and waits until it listens for
// SIGINT and SIGTERM.
std::unique_ptr<Process> StartWaitingNode(const NodeSetup& node, std::vector<std::string> args) {
  // Put in front so that the caller's flags come after the configuration file.
  args.insert(args.begin(), {"-config", node.WriteIni()});
  auto p = Process::Spawn(BinaryPath("brindlebox-storage"),
                          {.args = args, .env = {}, .cwd = node.dir.path(), .argv0 = ""});
  // A signal sent before the handlers are in place would kill the process by default action, so
  // tests of orderly shutdown must not signal until this wait is over.
  EXPECT_TRUE(p->WaitSignalsCaught({SIGINT, SIGTERM}, kExitBound)) << "stdout:\n"
                                                                   << p->Stdout() << "\nstderr:\n"
                                                                   << p->Stderr();
  return p;
}

TEST(StorageNodeTest, SignalsShutDownInOrder) {
  // Each pair holds the signal and the word the node logs for it. The NodeSetup inside the loop
  // gives each round its own directories, port and master.
  for (auto [signo, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    NodeSetup node;
    auto p = StartWaitingNode(node, {});
    ASSERT_TRUE(p->Signal(signo));
    ExitStatus st = Finish(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    std::string out = p->Stdout();
    size_t got = out.find(std::string("[INFO] 收到信号 ") + name + "，正在优雅关闭...");
    size_t stopped = out.find("[INFO] Brindlebox Storage 节点已停止");
    // Both positions must be known before they are compared: npos is the largest size_t, so a
    // missing stop message would otherwise pass the "less than" check below.
    ASSERT_NE(got, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(got, stopped);
    EXPECT_TRUE(Contains(out, "[INFO] All startup checks passed!"));
    EXPECT_EQ(p->Stderr(), "");
  }
}

TEST(StorageNodeTest, LaterSignalsAreAbsorbed) {
  NodeSetup node;
  auto p = StartWaitingNode(node, {});
  ASSERT_TRUE(p->Signal(SIGINT));
  // The results of the later signals are ignored because the process may already have ended after
  // the first.
  p->Signal(SIGTERM);
  p->Signal(SIGINT);
  ExitStatus st = Finish(*p);
  // If a later signal fell back to its default action, the process would end by that signal and
  // not with code 0.
  EXPECT_TRUE(st.exited) << "ended by signal " << st.signal;
  EXPECT_EQ(st.code, 0);
  std::string out = p->Stdout();
  size_t first = out.find("收到信号 ");
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from one byte past the first match finds any second one; npos means that only one
  // signal was logged.
  EXPECT_EQ(out.find("收到信号 ", first + 1), std::string::npos) << out;
}

// Counterpart of the shutdown tests: during the start-up checks SIGTERM still has its default
// action, so the process dies by the signal and logs no shutdown.
TEST(StorageNodeTest, SignalBeforeTheWaitEndsTheProcessAtOnce) {
  NodeSetup node;
  // The master accepts but never answers, so the node sits in its checks.
  node.master = std::make_unique<FakeHttpServer>(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Silent(); });
  auto p = Process::Spawn(
      BinaryPath("brindlebox-storage"),
      {.args = {"-config", node.WriteIni()}, .env = {}, .cwd = node.dir.path(), .argv0 = ""});
  // The first request proves that the node has reached its master check. Without this wait the
  // signal could arrive before the checks had begun.
  ASSERT_TRUE(bx::testing::WaitFor([&] { return !node.master->requests().empty(); }, kExitBound));
  ASSERT_TRUE(p->Signal(SIGTERM));
  ExitStatus st = Finish(*p);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_FALSE(Contains(p->Stdout(), "收到信号"));
}

TEST(StorageNodeTest, OverridesReachTheLogAndTheChecks) {
  NodeSetup node;
  LoopbackSocket busy(/*listening=*/true);
  // Saved before node.port is overwritten with the taken one; it is later passed with -port.
  const int free_port = node.port;
  node.port = busy.port();  // the file names a taken port; -port replaces it
  // The file's master host would not answer; -master replaces only the host.
  std::string ini = node.WriteIni("[storage]\nmaster_host = 192.0.2.1\n");
  const std::string data = node.dir.Join("override-data");
  auto p = Process::Spawn(BinaryPath("brindlebox-storage"),
                          {.args = {"-config", ini, "-port", std::to_string(free_port), "-data-dir",
                                    data, "-master", "127.0.0.1", "-log-level", "warn"},
                           .env = {},
                           .cwd = node.dir.path(),
                           .argv0 = ""});
  // The file alone names a taken port and an unreachable master, so getting this far shows that
  // both flags replaced those values before the checks ran.
  ASSERT_TRUE(p->WaitSignalsCaught({SIGINT, SIGTERM}, kExitBound)) << p->Stdout();
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(Finish(*p).code, 0);
  // At level WARN none of the INFO lines appear.
  EXPECT_FALSE(Contains(p->Stdout(), "[INFO]")) << p->Stdout();
  // The test never creates this directory, so its presence shows that the node used -data-dir.
  EXPECT_TRUE(fs::is_directory(data));

  // The same start without -log-level, so that the INFO lines can be read. The first node must
  // have ended by now, since both use the same port and directories.
  auto q = Process::Spawn(BinaryPath("brindlebox-storage"),
                          {.args = {"-config", ini, "-port", std::to_string(free_port), "-data-dir",
                                    data, "-master", "127.0.0.1"},
                           .env = {},
                           .cwd = node.dir.path(),
                           .argv0 = ""});
  ASSERT_TRUE(q->WaitSignalsCaught({SIGINT, SIGTERM}, kExitBound)) << q->Stdout();
  ASSERT_TRUE(q->Signal(SIGINT));
  EXPECT_EQ(Finish(*q).code, 0);
  std::string out = q->Stdout();
  // The expected lines mix both sources: the id and the master's port come from the file, the data
  // directory and the master's host from flags.
  for (const std::string& line : std::vector<std::string>{
           "[INFO] Brindlebox Storage 节点启动中...",
           "[INFO] 配置文件: " + ini,
           "[INFO] 节点ID: n1",
           "[INFO] 数据目录: " + data,
           "[INFO] Master地址: http://127.0.0.1:" + std::to_string(node.master->port()),
       }) {
    // The " (" that follows each message marks the end of the value: without it "n1" would also
    // match "n12", and port 4000 would match 40001.
    EXPECT_TRUE(Contains(out, line + " (")) << line << "\n" << out;
  }
}

// The invalid level exists only in the environment, so its rejection while loading shows that
// variables are applied before the configuration is validated. Stderr is compared as a whole, so
// BX_STORAGE_CAPACITY=1 must not add a message of its own.
TEST(StorageNodeTest, EnvironmentOverridesTheFile) {
  NodeSetup node;
  std::string ini = node.WriteIni();
  auto p = RunToExit({.args = {"-config", ini},
                      .env = {"BX_LOG_LEVEL=loud", "BX_STORAGE_CAPACITY=1"},
                      .cwd = node.dir.path(),
                      .argv0 = ""},
                     1);
  EXPECT_EQ(p->Stderr(),
            "加载配置失败: 配置校验失败: [BX0001] 配置错误: 无效的日志级别 'loud'，必须为 "
            "debug/info/warn/error/fatal\n");
}

}  // namespace
}  // namespace bx
