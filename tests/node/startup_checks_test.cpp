// The start-up check runner and the three checks.
#include "node/startup_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/app_error.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "net/http_server.h"
#include "node/master_check.h"
#include "testing/fake_http_server.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::node {
namespace {

using bx::testing::CaptureFd;
using bx::testing::FakeHttpServer;
using bx::testing::LoopbackSocket;
using bx::testing::MakeTestCA;
using bx::testing::MakeTestCert;
using bx::testing::TempDir;
using bx::testing::TestCert;
namespace fs = std::filesystem;

// The lines the global logger wrote while `fn` ran, without time prefixes
// and source locations: "[INFO] Running startup checks..." and so on.
std::vector<std::string> LoggedLines(const std::function<void()>& fn) {
  // Lives outside the block so that it outlasts the capture. The capture ends with the block,
  // which lets failures reported after it reach the real stdout.
  std::string text;
  {
    CaptureFd capture(1);
    fn();
    text = capture.Text();
  }
  return bx::testing::LogMessages(text);
}

TEST(StartupCheckerTest, EmptyListPasses) {
  StartupChecker checker = NewStartupChecker();
  Error err;
  // LoggedLines takes a function without a result, so the error is handed out through the captured
  // `err`.
  auto lines = LoggedLines([&] { err = checker.RunAll(); });
  EXPECT_FALSE(err.Failed());
  // The opening and closing lines frame the run even when there is nothing to check.
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] Running startup checks...",
                                             "[INFO] All startup checks passed!"}));
}

// The second of four checks fails. The run has to end there: "three" and "four" are not called, no
// further "Checking" line is logged, and the closing "passed" line is missing.
TEST(StartupCheckerTest, FirstFailureStopsTheRun) {
  std::vector<std::string> ran;
  StartupChecker checker = NewStartupChecker();
  checker.AddCheck("one", [&] {
    ran.push_back("one");
    return Error();
  });
  checker.AddCheck("two", [&] {
    ran.push_back("two");
    return NewError("disk on fire");
  });
  for (const char* name : {"three", "four"}) {
    // `name` is captured by value because the checks run later, inside RunAll, when the loop
    // variable no longer exists. A reference to it would dangle.
    checker.AddCheck(name, [&ran, name] {
      ran.push_back(name);
      return Error();
    });
  }
  Error err;
  auto lines = LoggedLines([&] { err = checker.RunAll(); });
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] Running startup checks...",
                       "[INFO]   Checking: one",
                       "[INFO]   PASSED: one",
                       "[INFO]   Checking: two",
                       "[ERROR]   FAILED: disk on fire",
                   }));
  ASSERT_TRUE(err.Failed());
  // The runner wraps the check's own error: the outer text gains a code and a category, Op is
  // "check_" plus the name given to AddCheck, and Err keeps the original message.
  EXPECT_EQ(err.Text(), "[BX0001] 配置错误: disk on fire");
  const AppError* app = AsAppError(err);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Op, "check_two");
  EXPECT_EQ(app->Err.Text(), "disk on fire");
}

TEST(CheckPortAvailableTest, BusyPortFailsFreePortPassesAndStaysFree) {
  // Stays in scope to the end of the test, so its port remains taken while the check runs against
  // it.
  LoopbackSocket busy(/*listening=*/true);
  Error err = CheckPortAvailable("127.0.0.1", busy.port());
  ASSERT_TRUE(err.Failed());
  std::string prefix = "port " + std::to_string(busy.port()) + " is not available: ";
  EXPECT_TRUE(err.Text().starts_with(prefix)) << err.Text();
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();

  // The probe socket is only a way to get an unused port number. It has to be closed before the
  // check, since a bound socket blocks the port even when it does not listen.
  int free_port;
  {
    LoopbackSocket probe(/*listening=*/false);
    free_port = probe.port();
  }
  EXPECT_FALSE(CheckPortAvailable("127.0.0.1", free_port).Failed());
  // The probe released the port again.
  EXPECT_FALSE(CheckPortAvailable("127.0.0.1", free_port).Failed());

  // One value on each side of the range 0 to 65535. The message must name the number as given: cut
  // down to 16 bits, 70000 would turn into 4464 and a different port would be tested.
  for (int64_t bad : {int64_t{-1}, int64_t{70000}}) {
    Error e = CheckPortAvailable("127.0.0.1", bad);
    ASSERT_TRUE(e.Failed()) << bad;
    EXPECT_TRUE(e.Text().starts_with("port " + std::to_string(bad) + " is not available: "));
  }
  // The .invalid top-level domain is reserved and never resolves, so this exercises a failed host
  // lookup.
  EXPECT_TRUE(CheckPortAvailable("no-such-host.invalid", 9100).Failed());
}

// The port check must refuse exactly the listen hosts that the listeners
// refuse, with the same cause: a node that passes its check and then runs
// without its API is the fault this guards against.
TEST(CheckPortAvailableTest, AcceptsAndRefusesTheHostsTheListenersDo) {
  struct Case {
    const char* host;
    bool listens;
  };
  // The address is built as host:port, so a host with colons of its own needs brackets: "::1"
  // would give "::1:9100", where the port cannot be told apart. Brackets around an IPv4 address
  // are accepted too, while a lone bracket or a port inside the host is refused.
  const Case cases[] = {
      {"127.0.0.1", true}, {"localhost", true}, {"[127.0.0.1]", true}, {"[::1]", true},
      {"::1", false},      {"[::1", false},     {"::1]", false},       {"[::1]:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    int port;
    {
      // Each case gets a port of its own, free again once the block ends.
      LoopbackSocket probe(/*listening=*/false);
      port = probe.port();
    }
    // The check has to come before Listen: once the server holds the port, the check would find it
    // busy. That Listen then succeeds on the same port also shows that the check let go of it.
    Error check = CheckPortAvailable(c.host, port);
    const std::string addr = Format("%s:%d", c.host, port);
    // Only Listen is of interest here, so an empty handler and a single thread are enough.
    net::HttpServer server(addr, [](net::ResponseWriter&, net::Request&) {}, {.Threads = 1});
    Result<uint16_t> bound = server.Listen();
    // Skips only when a bracketed IPv6 host that ought to work fails in both the check and the
    // listener, which points to a machine without IPv6 loopback. If just one of them fails, they
    // disagree, and the expectations below report it.
    if (c.listens && check.Failed() && !bound &&
        std::string_view(c.host).find(':') != std::string::npos) {
      GTEST_SKIP() << "no IPv6 loopback: " << check.Text();
    }
    EXPECT_EQ(!check.Failed(), c.listens) << check.Text();
    EXPECT_EQ(bound.has_value(), c.listens);
    if (!check.Failed() && bound) {
      EXPECT_EQ(*bound, port);
    }
    // When both refuse, the check's text must be its own prefix followed by the listener's error
    // word for word.
    if (check.Failed() && !bound) {
      EXPECT_EQ(check.Text(),
                "port " + std::to_string(port) + " is not available: " + bound.error().Text());
    }
  }
  // The refusal names what is wrong rather than a missing port.
  EXPECT_EQ(CheckPortAvailable("::1", 9100).Text(),
            "port 9100 is not available: listen tcp: address ::1:9100: too many colons in address");
}

TEST(CheckDirectoryWritableTest, Outcomes) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  bx::testing::WriteAll(file, "x");
  const std::string probe_dir = tmp.Join("probe-is-dir");
  // A directory under the probe file's name makes the write fail for any user. Permission bits
  // would not do, because root ignores them.
  fs::create_directories(probe_dir + "/.write_test");
  // The link exists but leads nowhere, so "dangling/sub" looks merely absent and the failure comes
  // only when it is to be created.
  fs::create_symlink(tmp.Join("gone/away"), tmp.Join("dangling"));

  struct Case {
    std::string path;
    std::string error;  // "" when it passes
  };
  // The two "sub" paths fail at different steps. Below a regular file even the lookup fails,
  // giving "cannot access"; below the dangling link the lookup just finds nothing, and creating
  // the directory fails, giving "cannot create". An empty path passes, and missing nested
  // directories are made on the way.
  const Case cases[] = {
      {"", ""},
      {tmp.path(), ""},
      {tmp.Join("new/nested/dir"), ""},
      {file, file + " is not a directory"},
      {file + "/sub", "cannot access directory " + file + "/sub: "},
      {tmp.Join("dangling/sub"), "cannot create directory " + tmp.Join("dangling/sub") + ": "},
      {probe_dir, "directory " + probe_dir + " is not writable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = CheckDirectoryWritable(c.path);
    if (c.error.empty()) {
      EXPECT_FALSE(err.Failed()) << err.Text();
      // An empty path names no directory, and with it the probe path below would become
      // "/.write_test" in the file system root.
      if (!c.path.empty()) {
        EXPECT_TRUE(fs::is_directory(c.path));
        EXPECT_FALSE(fs::exists(c.path + "/.write_test"));
      }
    } else {
      ASSERT_TRUE(err.Failed());
      // Only the start is compared where the text goes on with the system's own reason, which is
      // not spelled out here.
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    }
  }
  EXPECT_FALSE(fs::exists(tmp.Join("file/sub")));
}

TEST(CheckDirectoryWritableTest, LeftoverProbeIsOverwrittenAndRemoved) {
  TempDir tmp;
  // Stands for a probe file left by an earlier run. Its presence must not fail the check, so the
  // probe cannot insist on creating a new file, and it has to be gone afterwards like one the
  // check made itself.
  bx::testing::WriteAll(tmp.Join(".write_test"), std::string(100000, 'z'));
  EXPECT_FALSE(CheckDirectoryWritable(tmp.path()).Failed());
  EXPECT_FALSE(fs::exists(tmp.Join(".write_test")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CheckMasterConnectivityTest, StatusDecidesTheOutcome) {
  struct Case {
    int status;
    std::string error;
  };
  // 404 passes along with 200: a master that does not know the path has still answered. The 5xx
  // replies count as failures and the status is named in the error.
  const Case cases[] = {
      {200, ""},
      {404, ""},
      {503, "master returned unexpected status: 503"},
      {500, "master returned unexpected status: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer master([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Reply::Status(c.status, "ignored");
    });
    Error err = CheckMasterConnectivity(master.base_url());
    // Maps success to "" so that one comparison covers both outcomes and, on failure, the whole
    // text.
    EXPECT_EQ(err.Failed() ? err.Text() : "", c.error);
    auto requests = master.requests();
    // One request for every status, the failing ones included: the check does not retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/health");
  }
}

TEST(CheckMasterConnectivityTest, NoMasterAndEmptyAddress) {
  // Without an address there is nothing to contact, and that is no failure.
  EXPECT_FALSE(CheckMasterConnectivity("").Failed());

  LoopbackSocket closed(/*listening=*/false);  // bound, so nobody else takes it
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port());
  Error err = CheckMasterConnectivity(url);
  ASSERT_TRUE(err.Failed());
  EXPECT_TRUE(err.Text().starts_with("cannot connect to master at " + url + ": "));
  EXPECT_NE(err.Text().find("connection refused"), std::string::npos) << err.Text();

  // A port that is not a number fails with the same prefix as a refused connection, so the caller
  // sees one form of error for both.
  Error malformed = CheckMasterConnectivity("http://127.0.0.1:notaport");
  ASSERT_TRUE(malformed.Failed());
  EXPECT_TRUE(
      malformed.Text().starts_with("cannot connect to master at http://127.0.0.1:notaport: "))
      << malformed.Text();
}

TEST(CheckMasterConnectivityTest, SilentMasterFailsAfterTheTimeout) {
  // This master takes the request but never answers, so only the client's own time limit can end
  // the call.
  FakeHttpServer master(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Silent(); });
  // Taken before the call, so `elapsed` covers at least the full timeout. The steady clock is not
  // affected by changes to the system time.
  auto start = std::chrono::steady_clock::now();
  Error err = CheckMasterConnectivity(master.base_url());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err.Failed());
  EXPECT_TRUE(err.Text().starts_with("cannot connect to master at " + master.base_url() + ": "));
  EXPECT_NE(err.Text().find("Client.Timeout exceeded"), std::string::npos) << err.Text();
  // The deadline cannot fire early.
  EXPECT_GE(elapsed, kMasterCheckTimeout);
}

// An https:// master passes only when its certificate chains to the CA file.
TEST(CheckMasterConnectivityTest, HttpsMasterIsTrustedThroughTheCAFile) {
  TempDir tmp;
  const TestCert ca = MakeTestCA("master CA");
  bx::testing::WriteAll(tmp.Join("ca.pem"), ca.CertPem);
  // The client trusts "master CA" in both cases; what varies is who signed the server's
  // certificate.
  const net::TlsClientOptions tls{.CAFile = tmp.Join("ca.pem")};
  const TestCert other_ca = MakeTestCA("other CA");
  struct Case {
    // A reference, so both CAs are declared ahead of the table and outlive it.
    const TestCert& signer;
    std::string error;  // the start of it; "" to pass
  };
  const Case cases[] = {
      {ca, ""},
      {other_ca, "tls: failed to verify certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeHttpServer master(bx::testing::Always(200),
                          MakeTestCert(c.signer, "master", {"IP:127.0.0.1"}));
    Error err = CheckMasterConnectivity(master.base_url(), tls);
    if (c.error.empty()) {
      EXPECT_FALSE(err.Failed()) << err.Text();
      EXPECT_EQ(master.requests().size(), 1u);
    } else {
      ASSERT_TRUE(err.Failed());
      const std::string url = master.base_url() + "/health";
      // Three layers in order: the check's prefix with the base URL, the HTTP client's `Get` with
      // the full /health URL, then the TLS cause.
      EXPECT_TRUE(err.Text().starts_with(Format("cannot connect to master at %s: Get \"%s\": %s",
                                                master.base_url(), url, c.error)))
          << err.Text();
    }
  }
}

// CheckMasterTrust is given TLS options but no address, so it judges the CA file by itself. A
// missing file and one without a certificate are both errors, each with its own text.
TEST(CheckMasterTrustTest, TheCAFileMustHoldCertificates) {
  TempDir tmp;
  bx::testing::WriteAll(tmp.Join("ca.pem"), MakeTestCA("master CA").CertPem);
  bx::testing::WriteAll(tmp.Join("empty.pem"), "");
  const std::string missing = tmp.Join("missing.pem");
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"", ""},  // the system's store
      {tmp.Join("ca.pem"), ""},
      {missing,
       Format("tls: cannot load CA file %s: open %s: no such file or directory", missing, missing)},
      {tmp.Join("empty.pem"),
       Format("tls: cannot load CA file %s: no PEM certificate in it", tmp.Join("empty.pem"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Error err = CheckMasterTrust(net::TlsClientOptions{.CAFile = c.file});
    EXPECT_EQ(err.Failed() ? err.Text() : "", c.error);
  }
}

}  // namespace
}  // namespace bx::node
