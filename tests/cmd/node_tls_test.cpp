// The node with security.enable_tls: every route over HTTPS only, a start
// stopped by a certificate it cannot use, and SIGHUP reloading the
// certificate and reopening the log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/process.h"
#include "testing/raw_conn.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx {
namespace {

using bx::testing::FakeHttpServer;
using bx::testing::NodeHarness;
using bx::testing::Process;
using bx::testing::RawConn;
using bx::testing::TestCert;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;

// A node with TLS on, its certificate signed by a CA of the test's, behind
// a fake master that accepts everything.
struct TlsNode {
  explicit TlsNode(const std::string& extra = "")
      : ca(bx::testing::MakeTestCA("test CA")),
        master([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Status(200); }),
        node(master.port(), "[security]\nenable_tls = true\ncert_file = " + Cert() +
                                "\nkey_file = " + Key() + "\n" + extra) {
    WriteCert("first");
    bx::testing::WriteAll(CAFile(), ca.CertPem);
  }
  std::string Cert() const { return files.Join("cert.pem"); }
  std::string Key() const { return files.Join("key.pem"); }
  std::string CAFile() const { return files.Join("ca.pem"); }
  void WriteCert(std::string_view cn) {
    TestCert c = bx::testing::MakeTestCert(ca, cn, {"DNS:localhost", "IP:127.0.0.1"});
    bx::testing::WriteAll(Cert(), c.CertPem);
    bx::testing::WriteAll(Key(), c.KeyPem);
  }
  // A TLS connection to `port` that trusts the CA; null when there is none.
  std::unique_ptr<RawConn> Connect(int port) const {
    auto c = RawConn::Connect(port);
    if (c == nullptr || !c->StartTls({.CAPem = ca.CertPem})) return nullptr;
    return c;
  }
  // Starts the node and waits until its API port speaks TLS.
  std::unique_ptr<Process> Start() {
    auto p = node.Start();
    EXPECT_TRUE(bx::testing::WaitFor([&] { return Connect(node.port()) != nullptr; }, kBound))
        << p->Stdout();
    EXPECT_TRUE(p->WaitSignalsCaught({SIGINT, SIGTERM, SIGHUP}, kBound));
    return p;
  }

  bx::testing::TempDir files;
  TestCert ca;
  FakeHttpServer master;
  NodeHarness node;
};

// curl with the CA: status and body of one call.
std::pair<int, std::string> Curl(const TlsNode& n, std::vector<std::string> args) {
  std::vector<std::string> all = {"-sS", "--max-time", "10", "--cacert",      n.CAFile(),
                                  "-o",  "-",          "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = Process::Spawn("/usr/bin/curl", {.args = all, .env = {}, .cwd = "", .argv0 = ""});
  auto st = p->Wait(15s);
  EXPECT_TRUE(st && st->exited) << p->Stderr();
  std::string out = p->Stdout();
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
}

TEST(NodeTlsTest, EveryRouteIsServedOverHttpsOnly) {
  TlsNode n;
  auto p = n.Start();
  const std::string api = "https://localhost:" + std::to_string(n.node.port());
  const std::string body = bx::testing::RandomBytes(300000, 9);
  bx::testing::WriteAll(n.files.Join("body"), body);

  auto [wrote, reply] = Curl(n, {"--data-binary", "@" + n.files.Join("body"),
                                 api + "/internal/chunk/write?chunk_id=c1&file_id=f1"});
  EXPECT_EQ(wrote, 200) << reply;
  auto [read, bytes] = Curl(n, {api + "/internal/chunk/read/c1"});
  EXPECT_EQ(read, 200);
  EXPECT_TRUE(bytes == body) << bytes.size() << " bytes";
  auto [ranged, part] = Curl(n, {"-H", "Range: bytes=1000-5095", api + "/internal/chunk/read/c1"});
  EXPECT_EQ(ranged, 206);
  EXPECT_TRUE(part == body.substr(1000, 4096));
  auto [health, status] =
      Curl(n, {"https://localhost:" + std::to_string(n.node.port() + 1) + "/health"});
  EXPECT_EQ(health, 200);
  EXPECT_THAT(status, HasSubstr("healthy"));

  // Plain HTTP on either port is refused, never served.
  for (int port : {n.node.port(), n.node.port() + 1}) {
    bx::testing::HttpReply r = bx::testing::HttpCall(port, "GET", "/internal/chunk/read/c1");
    EXPECT_EQ(r.status, 400) << port;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(body.substr(0, 64))));
  }
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->Wait(kBound);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_THAT(p->Stdout(), HasSubstr("[INFO] TLS 已开启: API 与健康检查端口只接受 HTTPS"));
}

// Over TLS a chunk is copied through memory, and the bytes copied are the
// ones checked: a byte changed on disk past the part checked before the
// reply's head cuts the reply before the bad block, and the chunk is
// reported damaged.
TEST(NodeTlsTest, ChangedBytesAreNeverServedOverTls) {
  TlsNode n("[storage]\ncapacity = 100000000\n");
  auto p = n.Start();
  const std::string api = "https://localhost:" + std::to_string(n.node.port());
  const std::string body = bx::testing::RandomBytes(3 << 20, 11);
  bx::testing::WriteAll(n.files.Join("body"), body);
  ASSERT_EQ(Curl(n, {"--data-binary", "@" + n.files.Join("body"),
                     api + "/internal/chunk/write?chunk_id=c2&file_id=f1"})
                .first,
            200);
  const std::string data = n.node.dataDir() + "/chunks/c2.dat";
  std::string onDisk = bx::testing::ReadAll(data);
  ASSERT_EQ(onDisk.size(), body.size());
  const size_t bad = (5 << 19) + 7;  // 2.5 MiB in
  onDisk[bad] ^= 1;
  bx::testing::WriteAll(data, onDisk);

  auto [status, got] = Curl(n, {api + "/internal/chunk/read/c2"});
  EXPECT_LT(got.size(), bad);
  EXPECT_TRUE(body.starts_with(got));
  auto [listed, damaged] = Curl(n, {api + "/internal/chunk/damaged"});
  EXPECT_EQ(listed, 200);
  EXPECT_THAT(damaged, HasSubstr("\"chunk_id\":\"c2\",\"reason\":\"checksum_mismatch\""));
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(p->Wait(kBound));
}

// A certificate the node cannot use stops the start with a FATAL naming the
// file and the cause, before the store is opened.
TEST(NodeTlsTest, UnusableCertificateStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(TlsNode&)> spoil;
    std::function<std::string(const TlsNode&)> want;
  };
  const Case cases[] = {
      {"missing", [](TlsNode& n) { std::remove(n.Cert().c_str()); },
       [](const TlsNode& n) {
         return "读取 security.cert_file \"" + n.Cert() + "\" 失败: open " + n.Cert() +
                ": no such file or directory";
       }},
      {"expired",
       [](TlsNode& n) {
         TestCert old = bx::testing::MakeTestCert(n.ca, "old", {"DNS:localhost"}, -48h, -24h);
         bx::testing::WriteAll(n.Cert(), old.CertPem);
         bx::testing::WriteAll(n.Key(), old.KeyPem);
       },
       [](const TlsNode& n) { return "security.cert_file \"" + n.Cert() + "\" 中的证书已过期"; }},
      {"wrong key",
       [](TlsNode& n) {
         TestCert other = bx::testing::MakeTestCert(n.ca, "other", {"DNS:localhost"});
         bx::testing::WriteAll(n.Key(), other.KeyPem);
       },
       [](const TlsNode& n) { return "security.key_file \"" + n.Key() + "\" 与"; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TlsNode n;
    tc.spoil(n);
    auto p = n.node.Start();
    auto st = p->Wait(kBound);
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code, 1);
    const std::string out = p->Stdout();
    EXPECT_THAT(out, HasSubstr("[FATAL] Storage节点初始化失败: 加载 TLS 证书失败: " + tc.want(n)));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("分片存储已初始化")));
  }
}

// SIGHUP: the next connection gets the new certificate while one open across
// the reload goes on; a broken certificate keeps the old one with an ERROR;
// the log file renamed by rotation is let go for a new one at its path.
TEST(NodeTlsTest, SighupReloadsTheCertificateAndReopensTheLog) {
  bx::testing::TempDir logs;
  const std::string log = logs.Join("node.log");
  TlsNode n("[log]\nfile = " + log + "\n");
  auto p = n.Start();
  auto open = n.Connect(n.node.port());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->PeerCommonName(), "first");

  n.WriteCert("second");
  ASSERT_EQ(std::rename(log.c_str(), logs.Join("node.log.1").c_str()), 0);
  ASSERT_TRUE(p->Signal(SIGHUP));
  ASSERT_TRUE(bx::testing::WaitFor(
      [&] { return bx::testing::ReadAll(log).find("TLS 证书已重新加载") != std::string::npos; },
      kBound))
      << bx::testing::ReadAll(logs.Join("node.log.1"));
  EXPECT_THAT(bx::testing::ReadAll(logs.Join("node.log.1")), HasSubstr("收到 SIGHUP"));
  auto fresh = n.Connect(n.node.port());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->PeerCommonName(), "second");
  ASSERT_TRUE(open->Send("GET /health HTTP/1.1\r\nHost: l\r\n\r\n"));
  EXPECT_EQ(open->ReadReply().status, 404);  // served: /health lives on the other port

  bx::testing::WriteAll(n.Key(), "not a key");
  ASSERT_TRUE(p->Signal(SIGHUP));
  ASSERT_TRUE(bx::testing::WaitFor(
      [&] { return bx::testing::ReadAll(log).find("重新加载 TLS 证书失败") != std::string::npos; },
      kBound));
  EXPECT_THAT(bx::testing::ReadAll(log),
              HasSubstr("[ERROR] 重新加载 TLS 证书失败，继续使用原证书: security.key_file \"" +
                        n.Key() + "\""));
  auto still = n.Connect(n.node.port());
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->PeerCommonName(), "second");

  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->Wait(kBound);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace bx
