// The blocking HTTP client against a local raw-socket server, over plain
// HTTP and over TLS.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "testing/fake_http.h"
#include "testing/fake_http_server.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::net {
namespace {

using bx::testing::FakeHttpServer;
using bx::testing::LoopbackServer;
using bx::testing::LoopbackSocket;
using bx::testing::MakeTestCA;
using bx::testing::MakeTestCert;
using bx::testing::TempDir;
using bx::testing::TestCert;
using namespace std::chrono_literals;

TEST(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  FakeHttpServer server([](const FakeHttpServer::Request& req) {
    // The target is compared whole, so the 200 proves that path and query reached the server
    // unchanged.
    return FakeHttpServer::Reply::Status(req.target == "/a/b?x=1" ? 200 : 404, "hello");
  });
  HttpClient client(2s);
  Result<HttpResponse> res = client.Get(server.base_url() + "/a/b?x=1");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "hello");
  EXPECT_EQ(res->Header.Get("content-type"), "text/plain");

  // An address without a path must still ask for "/". The handler answers that with 404, which is
  // a result like any other status and not an error.
  Result<HttpResponse> root = client.Get(server.base_url());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Status, 404);
  auto requests = server.requests();
  // The size is asserted, not merely expected, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/");
  // The leading line break ties the match to the start of a header line, and the port has to be
  // part of the Host value.
  EXPECT_NE(requests[1].head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
      << requests[1].head;
}

// A time-out too long for the clock's nanoseconds lets the request finish
// instead of wrapping into one already passed.
TEST(HttpClientTest, TimeOutsBeyondTheClockNeverFire) {
  FakeHttpServer server(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Status(200, "hello"); });
  // The ordinary 2s goes first as a control. The longest count of milliseconds cannot be turned
  // into nanoseconds in 64 bits: it would have to be multiplied by 1,000,000.
  for (const std::chrono::milliseconds timeout :
       {std::chrono::milliseconds(2s), std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(timeout.count());
    HttpClient client(timeout);
    Result<HttpResponse> res = client.Get(server.base_url() + "/health");
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, "hello");
  }
}

// Checks the request as the server received it: method, target, body and the content type given by
// the caller. The reply itself is just the default one.
TEST(HttpClientTest, PostSendsTheBodyWithItsContentType) {
  FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{}; });
  HttpClient client(2s);
  std::string body = R"({"node_id":"storage-1"})";
  Result<HttpResponse> res =
      client.Post(server.base_url() + "/internal/node/register", "application/json", body);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/internal/node/register");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
}

TEST(HttpClientTest, GetStatusDoesNotWaitForTheBody) {
  // Announces 100 bytes and sends 2: a full read would run into the deadline.
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply::Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nab");
  });
  HttpClient client(1s);
  // The status comes back although 98 of the announced 100 bytes never arrive, and Body stays
  // empty even though "ab" was sent.
  Result<HttpResponse> status = client.GetStatus(server.base_url() + "/health");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Status, 404);
  EXPECT_EQ(status->Body, "");
  // The same reply read in full has to be an error; a body of 2 bytes must not pass for one of
  // 100.
  Result<HttpResponse> full = client.Get(server.base_url() + "/health");
  ASSERT_FALSE(full);

  // Nor does the body's announced size matter.
  FakeHttpServer huge([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n");
  });
  Result<HttpResponse> huge_status = client.GetStatus(huge.base_url() + "/health");
  ASSERT_TRUE(huge_status) << huge_status.error().Text();
  EXPECT_EQ(huge_status->Status, 200);
  // The server sends no byte of this body, so the refusal can only come from the announced length.
  // The limit in the message is 4 * 1024 * 1024 = 4194304.
  Result<HttpResponse> huge_full = client.Get(huge.base_url() + "/health");
  ASSERT_FALSE(huge_full);
  EXPECT_NE(huge_full.error().Text().find("response body exceeds 4194304 bytes"), std::string::npos)
      << huge_full.error().Text();
}

// Addresses that cannot be used are reported as errors that begin with the method and the quoted
// address, as given by the caller, followed by the step that failed.
TEST(HttpClientTest, ErrorsSayWhatFailed) {
  HttpClient client(500ms);
  struct Case {
    std::string url;
    std::string error;
  };
  // Each error is a prefix. Those that end in ": " leave the rest of the wording open, and the
  // last one stops before the resolver's own text. Port 70000 is refused for being above 65535,
  // and names under .invalid are reserved so that they never resolve.
  const Case cases[] = {
      {"127.0.0.1:9000/health", "Get \"127.0.0.1:9000/health\": malformed address: "},
      {"ftp://127.0.0.1/", "Get \"ftp://127.0.0.1/\": malformed address: unsupported protocol"},
      {"http:///x", "Get \"http:///x\": malformed address: missing host"},
      {"http://h:abc/", "Get \"http://h:abc/\": malformed address: invalid port"},
      {"http://h:70000/", "Get \"http://h:70000/\": malformed address: invalid port"},
      {"http://a b/", "Get \"http://a b/\": malformed address: "},
      {"http://[::1/", "Get \"http://[::1/\": malformed address: "},
      {"http://no-such-host.invalid:1/",
       "Get \"http://no-such-host.invalid:1/\": dial tcp: lookup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<HttpResponse> res = client.Get(c.url);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Text().starts_with(c.error)) << res.error().Text();
  }
}

// Three ways for a reply to fail after the connection was made: nothing comes, too much comes, or
// what comes is not HTTP. Each has its own error text.
TEST(HttpClientTest, SilentOversizedAndBrokenReplies) {
  HttpClient client(300ms);
  FakeHttpServer silent(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Silent(); });
  Result<HttpResponse> timeout = client.Get(silent.base_url() + "/health");
  ASSERT_FALSE(timeout);
  // The message gives the configured time-out and the phase it struck in, here the wait for the
  // reply's head.
  EXPECT_NE(timeout.error().Text().find("request timed out after 300ms (Client.Timeout exceeded "
                                        "while awaiting headers)"),
            std::string::npos)
      << timeout.error().Text();

  FakeHttpServer big([](const FakeHttpServer::Request&) {
    // One byte over the limit is the smallest body that has to be refused.
    return FakeHttpServer::Reply::Status(200, std::string(HttpClient::kMaxBodyBytes + 1, 'b'));
  });
  // This call gets a client with a longer time-out: moving 4 MiB might take more than 300ms, and
  // the error would then be about time instead of size.
  Result<HttpResponse> oversized = HttpClient(5s).Get(big.base_url());
  ASSERT_FALSE(oversized);
  EXPECT_NE(oversized.error().Text().find("response body exceeds 4194304 bytes"), std::string::npos)
      << oversized.error().Text();

  FakeHttpServer garbage([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply::Raw("SPDY/9 what\r\n\r\n");
  });
  Result<HttpResponse> broken = client.Get(garbage.base_url());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().Text().starts_with("Get \"" + garbage.base_url() + "\": read response: "))
      << broken.error().Text();
}

// A CA whose certificate is the only one in the client's CA file, and the
// leaf certificates the fake servers of these tests present.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  // The CA's certificate has to be on disk before a client is made with this path, and the members
  // it needs are all built by the time SetUp runs.
  void SetUp() override { bx::testing::WriteAll(ca_file_, ca_.CertPem); }

  // A server whose certificate `ca` made for `names`, answering 200 "hello".
  static FakeHttpServer Server(const TestCert& ca, const std::vector<std::string>& names,
                               std::chrono::seconds not_before = -1h,
                               std::chrono::seconds not_after = 24h) {
    // The two validity bounds are offsets from the present: by default the certificate became
    // valid an hour ago and lasts for another day.
    return FakeHttpServer(
        [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Status(200, "hello"); },
        MakeTestCert(ca, "server", names, not_before, not_after));
  }

  // The order of these members matters: ca_file_ is built from dir_, so dir_ has to be declared
  // first.
  TempDir dir_;
  const TestCert ca_ = MakeTestCA("test CA");
  const std::string ca_file_ = dir_.Join("ca.pem");
};

// What the client makes of a server's certificate. A refused one gets no
// request: the certificate is checked before anything is sent.
TEST_F(HttpClientTlsTest, TheCertificateMustChainToTheCAFileAndNameTheHost) {
  const TestCert other_ca = MakeTestCA("other CA");
  struct Case {
    std::string name;
    // A reference, so the CA objects must outlive the table; both are declared before it.
    const TestCert& ca;
    std::vector<std::string> names;
    std::string host;   // of the address
    std::string error;  // "" when the call succeeds
    // Only the expired case gives its own value; the others take a certificate that is good for
    // another day.
    std::chrono::seconds not_after = 24h;
  };
  const Case cases[] = {
      {"IP address", ca_, {"IP:127.0.0.1"}, "127.0.0.1", ""},
      {"DNS name", ca_, {"DNS:localhost"}, "localhost", ""},
      {"among several names", ca_, {"DNS:other.example", "IP:127.0.0.1"}, "127.0.0.1", ""},
      {"another CA",
       other_ca,
       {"IP:127.0.0.1"},
       "127.0.0.1",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"another DNS name",
       ca_,
       {"DNS:other.example"},
       "localhost",
       "tls: failed to verify certificate: hostname mismatch: the certificate is not valid "
       "for localhost"},
      {"another IP address",
       ca_,
       {"DNS:other.example", "IP:127.0.0.2"},
       "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch: the certificate is not valid "
       "for 127.0.0.1"},
      // An address is matched against IP entries only, never a DNS entry
      // that happens to spell it.
      {"IP address as DNS name",
       ca_,
       {"DNS:127.0.0.1"},
       "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch"},
      {"expired",
       ca_,
       {"IP:127.0.0.1"},
       "127.0.0.1",
       "tls: failed to verify certificate: certificate has expired",
       -1h},
  };
  // One client goes through all the cases, so a certificate accepted earlier must not help a later
  // bad one to pass.
  HttpClient client(5s, TlsClientOptions{.CAFile = ca_file_});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is placed 24 hours before the end, so the period is never reversed. The expired
    // case, with an end of -1h, is valid from -25h to -1h; the others start now.
    FakeHttpServer server = Server(c.ca, c.names, c.not_after - 24h, c.not_after);
    const std::string url = Format("https://%s:%d/health", c.host, server.port());
    Result<HttpResponse> res = client.Get(url);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->Status, 200);
      EXPECT_EQ(res->Body, "hello");
      ASSERT_EQ(server.requests().size(), 1u);
      // The name goes out as SNI; an address does not.
      EXPECT_EQ(server.requests()[0].sni, c.host == "localhost" ? "localhost" : "");
      EXPECT_NE(server.requests()[0].head.find(Format("\r\nHost: %s:%d", c.host, server.port())),
                std::string::npos);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().Text().starts_with("Get \"" + url + "\": " + c.error))
          << res.error().Text();
      // The refusal must come before the request is sent, so the server has recorded none.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// Without a CA file the system's store decides: a private CA is unknown to
// it until SSL_CERT_FILE, which OpenSSL's default locations honour, names it.
TEST_F(HttpClientTlsTest, WithoutACAFileTheSystemStoreDecides) {
  FakeHttpServer server = Server(ca_, {"IP:127.0.0.1"});
  // A client made just for this call. The trust store is loaded once per client, so the changed
  // variable below needs a new client to take effect.
  Result<HttpResponse> unknown = HttpClient(5s).Get(server.base_url());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("tls: failed to verify certificate: "), std::string::npos)
      << unknown.error().Text();

  const char* saved = ::getenv("SSL_CERT_FILE");
  // The value is copied into a string because the pointer from getenv may no longer hold once
  // setenv has run.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  Result<HttpResponse> known = HttpClient(5s).Get(server.base_url());
  // The environment is put back before the result is asserted. A failed ASSERT returns from the
  // test at once and would leave the variable set for the tests that follow in this process.
  if (before) {
    ::setenv("SSL_CERT_FILE", before->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(known->Status, 200);
}

// The CA file is read once per client: a client keeps working when the
// file goes, and one that could not load it says why on every https call
// while plain http goes on as before.
TEST_F(HttpClientTlsTest, TheCAFileIsLoadedOnceAndItsFailuresAreValues) {
  FakeHttpServer tls_server = Server(ca_, {"IP:127.0.0.1"});
  FakeHttpServer plain_server(bx::testing::Always(204));
  HttpClient loaded(5s, TlsClientOptions{.CAFile = ca_file_});
  // Asking for the error before the file is removed shows that the loading succeeded while the
  // file was still there.
  EXPECT_FALSE(loaded.TlsError().Failed()) << loaded.TlsError().Text();
  std::filesystem::remove(ca_file_);
  Result<HttpResponse> after_removal = loaded.Get(tls_server.base_url());
  ASSERT_TRUE(after_removal) << after_removal.error().Text();
  EXPECT_EQ(after_removal->Status, 200);

  std::string damaged = ca_.CertPem;
  // The search finds the end of the BEGIN line, and 10 characters further on lies inside the first
  // line of base64. As "!" is not a base64 character, the block keeps its markers but cannot be
  // decoded.
  damaged.replace(damaged.find('\n') + 10, 8, "!!!!!!!!");
  bx::testing::WriteAll(dir_.Join("key.pem"), ca_.KeyPem);
  bx::testing::WriteAll(dir_.Join("damaged.pem"), damaged);
  struct Case {
    std::string file;
    std::string error;
  };
  // In order: the file removed above, a directory, a PEM file with only a key in it, and a
  // certificate block that cannot be decoded. For the last one just the start of the message is
  // fixed.
  const Case cases[] = {
      {ca_file_, Format("tls: cannot load CA file %s: open %s: no such file or directory", ca_file_,
                        ca_file_)},
      {dir_.path(),
       Format("tls: cannot load CA file %s: read %s: is a directory", dir_.path(), dir_.path())},
      {dir_.Join("key.pem"),
       Format("tls: cannot load CA file %s: no PEM certificate in it", dir_.Join("key.pem"))},
      {dir_.Join("damaged.pem"), Format("tls: cannot load CA file %s: ", dir_.Join("damaged.pem"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HttpClient client(5s, TlsClientOptions{.CAFile = c.file});
    // Making the client does not throw or abort on a bad file; the failure is kept and can be
    // asked for.
    ASSERT_TRUE(client.TlsError().Failed());
    EXPECT_TRUE(client.TlsError().Text().starts_with(c.error)) << client.TlsError().Text();
    Result<HttpResponse> res = client.Get(tls_server.base_url());
    ASSERT_FALSE(res);
    // The call repeats the stored error behind its usual prefix of method and address, word for
    // word.
    EXPECT_EQ(res.error().Text(),
              "Get \"" + tls_server.base_url() + "\": " + client.TlsError().Text());
    // The same client can still make plain calls, since the CA file matters to https alone.
    Result<HttpResponse> plain = client.Get(plain_server.base_url());
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(plain->Status, 204);
  }
  // The one request is that of the client which had loaded its file in time; the four that failed
  // to load theirs sent none.
  EXPECT_EQ(tls_server.requests().size(), 1u);
}

// Neither a server that answers a handshake in plain HTTP nor one that
// never answers it holds the call past its time-out.
TEST_F(HttpClientTlsTest, HandshakesThatCannotSucceedEndInTime) {
  LoopbackServer plain([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  HttpClient client(2s, TlsClientOptions{.CAFile = ca_file_});
  const std::string plain_url = Format("https://127.0.0.1:%d/health", plain.port());
  auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> res = client.Get(plain_url);
  // The call must end sooner than its time-out: the plain answer to the handshake is itself the
  // failure, so there is nothing left to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("Get \"" + plain_url + "\": tls: handshake failed: "))
      << res.error().Text();
  // The message also names the likely cause, a server that speaks no TLS on that port.
  EXPECT_NE(res.error().Text().find("plain HTTP"), std::string::npos) << res.error().Text();

  LoopbackSocket mute(/*listening=*/true);  // the kernel accepts; nobody reads
  const std::string mute_url = Format("https://127.0.0.1:%d/health", mute.port());
  // The connection itself succeeds, so the 300ms run out in the handshake, and the error has to
  // name that phase instead of the connecting or the wait for headers.
  HttpClient quick(300ms, TlsClientOptions{.CAFile = ca_file_});
  start = std::chrono::steady_clock::now();
  res = quick.Get(mute_url);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Get \"" + mute_url +
                                    "\": request timed out after 300ms (Client.Timeout exceeded "
                                    "while doing the TLS handshake)");
  // The lower bound shows that the call waited its full time-out; the upper one is wide, to leave
  // room for a slow machine.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
}

}  // namespace
}  // namespace bx::net
