// HttpServer over TLS: the same requests and replies as over plain TCP,
// plain HTTP refused, client certificates, and credentials swapped under
// open connections.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "common/fileutil.h"
#include "net/http_server.h"
#include "net/tls_context.h"
#include "testing/raw_conn.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::net {
namespace {

using namespace std::chrono_literals;
using bx::testing::MakeTestCA;
using bx::testing::MakeTestCert;
using bx::testing::RawConn;
using bx::testing::TestCert;
using bx::testing::TlsClientConfig;
using ::testing::HasSubstr;

// PEM files of one CA and a server certificate it signed, in a folder of
// their own.
struct CertFiles {
  // The CA goes to disk here only. Write touches just the certificate and key, so a test can call
  // it again to put a new pair under the same paths.
  explicit CertFiles(const TestCert& ca, std::string_view cn = "node") {
    server = MakeTestCert(ca, cn, {"DNS:localhost", "IP:127.0.0.1"});
    Write(server);
    bx::testing::WriteAll(CA(), ca.CertPem);
  }
  void Write(const TestCert& c) {
    bx::testing::WriteAll(Cert(), c.CertPem);
    bx::testing::WriteAll(Key(), c.KeyPem);
  }
  std::string Cert() const { return dir.Join("cert.pem"); }
  std::string Key() const { return dir.Join("key.pem"); }
  std::string CA() const { return dir.Join("ca.pem"); }
  // Gives paths, not contents, so whoever loads them sees what the files hold at that moment. The
  // client CA is named only on request, since naming it makes the server demand client
  // certificates.
  TlsFiles Files(bool clientCA = false) const {
    return {.CertFile = Cert(), .KeyFile = Key(), .ClientCAFile = clientCA ? CA() : ""};
  }

  bx::testing::TempDir dir;
  // The pair the constructor made. A later Write replaces the files but leaves this field as it
  // was.
  TestCert server;
};

// Runs an HttpServer on a loopback port for as long as the object lives. The constructor listens
// before it starts Serve on a second thread, so the port is known and clients can connect as soon
// as it returns. Whatever the handler captures by reference must be declared before this object,
// because requests may still run until the destructor has finished.
class TlsServer {
 public:
  TlsServer(Handler handler, std::shared_ptr<TlsCredentials> tls)
      : server_("127.0.0.1:0", std::move(handler),
                ServerOptions{.ReadTimeout = 5s, .WriteTimeout = 5s, .Threads = 2, .Tls = tls}) {
    // Port 0 in the address lets the system pick a free port, and Listen hands back the one it
    // chose. The error text is evaluated only when the check fails.
    auto port = server_.Listen();
    EXPECT_TRUE(port) << port.error().Text();
    port_ = port.value_or(0);
    // The explicit launch policy matters: a deferred task would not run Serve until the destructor
    // waited for it, and no request would be answered.
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~TlsServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 3s);
    // The thread reaches server_ through this, so it must have returned before the members are
    // destroyed.
    serve_.wait();
  }
  // A TLS connection that trusts `ca`; null when the handshake fails.
  std::unique_ptr<RawConn> Connect(const TlsClientConfig& cfg, std::string* why = nullptr) const {
    auto c = RawConn::Connect(port_);
    // Null also covers a refused TCP connection. In that case StartTls is never called and `why`
    // keeps its old value.
    if (c == nullptr || !c->StartTls(cfg, why)) return nullptr;
    return c;
  }
  uint16_t port() const { return port_; }

 private:
  HttpServer server_;
  uint16_t port_ = 0;
  std::future<Error> serve_;
};

// A failed load is recorded as a test failure but yields null instead of stopping the test, so a
// caller that goes on to use the pointer asserts on it itself.
std::shared_ptr<TlsCredentials> Load(const TlsFiles& files) {
  auto creds = TlsCredentials::Load(files);
  EXPECT_TRUE(creds) << creds.error().Text();
  return creds.value_or(nullptr);
}

// No Connection header is sent, so HTTP/1.1 keeps the connection open for the next request. The
// target is copied as it stands and must already be encoded.
std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Bodies in, files and bytes out: every way a handler reads and writes,
// over one kept-alive TLS connection, byte for byte.
TEST(HttpServerTlsTest, RequestsAndRepliesCrossTlsIntact) {
  const TestCert ca = MakeTestCA("test CA");
  CertFiles files(ca);
  bx::testing::TempDir dir;
  // A TLS record carries at most 16384 bytes, so this file needs at least 193 of them: 192 full
  // ones and a last one of 77 bytes. A lost or repeated piece at either end would show.
  const std::string content = bx::testing::RandomBytes(3 * 1024 * 1024 + 77, 5);
  bx::testing::WriteAll(dir.Join("f"), content);
  const std::string path = dir.Join("f");
  TlsServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/echo") {
          std::string body;
          char buf[10000];
          // A read error ends the loop just as the end of the body does. The echo is then short
          // and the comparison with the sent bytes fails. With this buffer the large body takes at
          // least 210 reads.
          for (;;) {
            auto n = r.Body->Read(buf);
            if (!n || *n == 0) break;
            body.append(buf, *n);
          }
          (void)w.Write(body);
          return;
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // std::stoll throws on missing or non-numeric text, so each target other than /echo has to
        // carry both off and n.
        const int64_t off = std::stoll(r.QueryValue("off"));
        const int64_t n = std::stoll(r.QueryValue("n"));
        // Set before any body bytes go out. It tells the client where the reply ends, which lets
        // the same connection carry the next request.
        w.Header().Set("Content-Length", std::to_string(n));
        (void)w.SendFile(fd.get(), off, n, nullptr);
      },
      Load(files.Files()));
  std::string why;
  auto c = srv.Connect({.CAPem = ca.CertPem}, &why);
  ASSERT_NE(c, nullptr) << why;
  EXPECT_EQ(c->PeerCommonName(), "node");

  const std::string body = bx::testing::RandomBytes(2 * 1024 * 1024 + 3, 6);
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // The small range covers bytes 4097 to 8192, so neither end falls on a multiple of 4096. In the
  // chunked body the second size is 6 because the leading space counts, and the chunk of size 0
  // ends the body, giving 11 bytes in all.
  const Case cases[] = {
      {"whole file", Get("/f?off=0&n=" + std::to_string(content.size())), content},
      {"small range", Get("/f?off=4097&n=4096"), content.substr(4097, 4096)},
      {"length body",
       "POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       body},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "6\r\n world\r\n0\r\n\r\n",
       "hello world"},
  };
  // All cases share one connection, so bytes left over from one reply would spoil the next. That
  // is why a failed send or read stops the test.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->ReadReply(false, 10s);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of random
    // bytes.
    EXPECT_TRUE(r.body == tc.want) << r.body.size() << " bytes";
  }
  // Pipelined: two requests in one write, both answered in order.
  ASSERT_TRUE(c->Send(Get("/f?off=1&n=3") + Get("/f?off=5&n=2")));
  // The ranges differ in place and length, 3 bytes and then 2, so swapped replies cannot pass for
  // the right ones.
  EXPECT_EQ(c->ReadReply().body, content.substr(1, 3));
  EXPECT_EQ(c->ReadReply().body, content.substr(5, 2));
}

// A plain-HTTP request on the TLS port never reaches the handler: the
// client is told why and the connection closes. So does a client that
// speaks TLS to no certificate it trusts.
TEST(HttpServerTlsTest, PlainHttpAndUntrustedServersAreRefused) {
  const TestCert ca = MakeTestCA("test CA");
  CertFiles files(ca);
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> served{0};
  TlsServer srv([&](ResponseWriter& w, Request&) { ++served, (void)w.Write("secret"); },
                Load(files.Files()));

  // StartTls is never called on this connection, so the request's bytes reach the TLS port
  // unencrypted.
  RawConn plain(srv.port());
  ASSERT_TRUE(plain.Send(Get("/")));
  // Waiting for the close first means the checks below see everything the server sent, including
  // anything after the 400.
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_THAT(plain.received(), ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(plain.received(), ::testing::Not(HasSubstr("secret")));

  std::string why;
  EXPECT_EQ(srv.Connect({.CAPem = MakeTestCA("other CA").CertPem}, &why), nullptr);
  EXPECT_THAT(why, HasSubstr("certificate verify failed"));
  // Here the CA is the right one and only the name is wrong: the certificate lists localhost and
  // 127.0.0.1.
  EXPECT_EQ(srv.Connect({.CAPem = ca.CertPem, .ServerName = "elsewhere"}, &why), nullptr);
  // Checked last so that it covers the plain request and both failed handshakes.
  EXPECT_EQ(served.load(), 0);
}

// With a client CA, only clients holding a certificate it signed are
// served; the others fail before any request is read.
TEST(HttpServerTlsTest, ClientCertificatesAreRequiredWhenAClientCAIsSet) {
  const TestCert ca = MakeTestCA("test CA");
  const TestCert otherCA = MakeTestCA("other CA");
  CertFiles files(ca);
  std::atomic<int> served{0};
  TlsServer srv([&](ResponseWriter& w, Request&) { ++served, (void)w.Write("ok"); },
                Load(files.Files(/*clientCA=*/true)));
  // Both client certificates carry the same names, so the signing CA is the only thing that can
  // decide between them.
  const TestCert good = MakeTestCert(ca, "master", {"DNS:master"});
  const TestCert foreign = MakeTestCert(otherCA, "master", {"DNS:master"});
  struct Case {
    const char* name;
    TlsClientConfig cfg;
    bool served;
  };
  const Case cases[] = {
      {"no certificate", {.CAPem = ca.CertPem}, false},
      {"another CA's",
       {.CAPem = ca.CertPem, .CertPem = foreign.CertPem, .KeyPem = foreign.KeyPem},
       false},
      {"the CA's", {.CAPem = ca.CertPem, .CertPem = good.CertPem, .KeyPem = good.KeyPem}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter runs on through all the cases, so each one looks at the difference and not the
    // total.
    const int before = served.load();
    auto c = RawConn::Connect(srv.port());
    ASSERT_NE(c, nullptr);
    // TLS 1.3 finishes the client's side before the server has looked at
    // its certificate: the refusal may only show on the first read.
    const bool shook = c->StartTls(tc.cfg);
    // A failure in the handshake, the send or the read all end in a reply that is not ok, so it
    // does not matter at which step the refusal shows.
    auto r = shook && c->Send(Get("/")) ? c->ReadReply() : bx::testing::HttpReply{};
    EXPECT_EQ(r.ok, tc.served);
    // The handler counts before it writes, so once a reply has arrived the count already includes
    // it.
    EXPECT_EQ(served.load() - before, tc.served ? 1 : 0);
    if (tc.served) {
      EXPECT_EQ(r.body, "ok");
    }
  }
}

// Reloaded credentials reach new connections only; a connection open across
// the reload goes on with what it began with, and a broken file changes
// nothing.
TEST(HttpServerTlsTest, ReloadSwapsCredentialsForNewConnectionsOnly) {
  const TestCert ca = MakeTestCA("test CA");
  CertFiles files(ca, "first");
  auto creds = Load(files.Files());
  ASSERT_NE(creds, nullptr);
  // The server and the test share this one object, which is how the Reload calls below reach a
  // server that is already running.
  TlsServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, creds);
  auto before = srv.Connect({.CAPem = ca.CertPem});
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->PeerCommonName(), "first");

  // Overwrites the files at the same paths. Reload takes no arguments and reads again from where
  // the credentials were first loaded.
  files.Write(MakeTestCert(ca, "second", {"DNS:localhost"}));
  ASSERT_FALSE(creds->Reload().Failed());
  auto after = srv.Connect({.CAPem = ca.CertPem});
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->PeerCommonName(), "second");
  for (RawConn* c : {before.get(), after.get()}) {
    ASSERT_TRUE(c->Send(Get("/")));
    EXPECT_EQ(c->ReadReply().body, "ok");
  }

  // Only the key is damaged. The certificate on disk is still the valid second one, so the error
  // has to name the key file.
  bx::testing::WriteAll(files.Key(), "not a key");
  Error err = creds->Reload();
  EXPECT_THAT(err.Text(), HasSubstr(files.Key()));
  auto later = srv.Connect({.CAPem = ca.CertPem});
  ASSERT_NE(later, nullptr);
  // The fallback is the last set that loaded, "second", and not the one the server started with.
  EXPECT_EQ(later->PeerCommonName(), "second");
}

// Every file that cannot serve is refused at load, by name and cause.
TEST(HttpServerTlsTest, UnusableFilesAreRefusedByNameAndCause) {
  const TestCert ca = MakeTestCA("test CA");
  CertFiles files(ca);
  bx::testing::TempDir dir;
  const std::string missing = dir.Join("missing.pem");
  // Valid from 48 hours ago until 24 hours ago. It is stored with its own matching key, so the
  // date is the only thing wrong with the pair.
  const TestCert expired = MakeTestCert(ca, "old", {"DNS:localhost"}, -48h, -24h);
  // Its key is well formed and belongs to a certificate of the same CA, so only the comparison
  // with the certificate in use can reject it.
  const TestCert other = MakeTestCert(ca, "other", {"DNS:localhost"});
  bx::testing::WriteAll(dir.Join("expired.pem"), expired.CertPem);
  bx::testing::WriteAll(dir.Join("expired.key"), expired.KeyPem);
  bx::testing::WriteAll(dir.Join("other.key"), other.KeyPem);
  bx::testing::WriteAll(dir.Join("garbage.pem"), "-----BEGIN CERTIFICATE-----\nxx\n");
  struct Case {
    const char* name;
    TlsFiles files;
    std::string want;  // part of the error's text
  };
  // Each case spoils one setting and keeps the others usable, so the error can only come from that
  // one. The last case passes a key file as the client CA: readable PEM, but with no certificate
  // in it.
  const Case cases[] = {
      {"no certificate configured", {.KeyFile = files.Key()}, "security.cert_file 未配置"},
      {"missing certificate",
       {.CertFile = missing, .KeyFile = files.Key()},
       "读取 security.cert_file \"" + missing + "\" 失败: open " + missing +
           ": no such file or directory"},
      {"certificate is a directory",
       {.CertFile = dir.path(), .KeyFile = files.Key()},
       "security.cert_file \"" + dir.path() + "\""},
      {"not a certificate",
       {.CertFile = dir.Join("garbage.pem"), .KeyFile = files.Key()},
       "security.cert_file \"" + dir.Join("garbage.pem") + "\" 不是有效的 PEM 证书"},
      {"expired certificate",
       {.CertFile = dir.Join("expired.pem"), .KeyFile = dir.Join("expired.key")},
       "证书已过期"},
      {"key of another certificate",
       {.CertFile = files.Cert(), .KeyFile = dir.Join("other.key")},
       "security.key_file \"" + dir.Join("other.key") + "\" 与 security.cert_file \"" +
           files.Cert() + "\" 中的证书不匹配"},
      {"missing client CA",
       {.CertFile = files.Cert(), .KeyFile = files.Key(), .ClientCAFile = missing},
       "读取 security.client_ca_file \"" + missing + "\" 失败"},
      {"client CA without certificates",
       {.CertFile = files.Cert(), .KeyFile = files.Key(), .ClientCAFile = files.Key()},
       "security.client_ca_file \"" + files.Key() + "\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto creds = TlsCredentials::Load(tc.files);
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().Text(), HasSubstr(tc.want));
  }
  // The untouched files do load, client CA included, which shows that the refusals above come from
  // the file each case swapped in.
  EXPECT_TRUE(TlsCredentials::Load(files.Files(/*clientCA=*/true)));
}

}  // namespace
}  // namespace bx::net
