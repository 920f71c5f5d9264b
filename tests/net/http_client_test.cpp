// The blocking HTTP client against a local raw-socket server.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/fake_http_server.h"

namespace bx::net {
namespace {

using bx::testing::FakeHttpServer;
using namespace std::chrono_literals;

TEST(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  FakeHttpServer server([](const FakeHttpServer::Request& req) {
    return FakeHttpServer::Reply::Status(req.target == "/a/b?x=1" ? 200 : 404, "hello");
  });
  HttpClient client(2s);
  Result<HttpResponse> res = client.Get(server.base_url() + "/a/b?x=1");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "hello");
  EXPECT_EQ(res->Header.Get("content-type"), "text/plain");

  Result<HttpResponse> root = client.Get(server.base_url());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Status, 404);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/");
  EXPECT_NE(requests[1].head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
      << requests[1].head;
}

// A time-out too long for the clock's nanoseconds lets the request finish
// instead of wrapping into one already passed.
TEST(HttpClientTest, TimeOutsBeyondTheClockNeverFire) {
  FakeHttpServer server(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Status(200, "hello"); });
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
  Result<HttpResponse> status = client.GetStatus(server.base_url() + "/health");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Status, 404);
  EXPECT_EQ(status->Body, "");
  Result<HttpResponse> full = client.Get(server.base_url() + "/health");
  ASSERT_FALSE(full);

  // Nor does the body's announced size matter.
  FakeHttpServer huge([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n");
  });
  Result<HttpResponse> huge_status = client.GetStatus(huge.base_url() + "/health");
  ASSERT_TRUE(huge_status) << huge_status.error().Text();
  EXPECT_EQ(huge_status->Status, 200);
  Result<HttpResponse> huge_full = client.Get(huge.base_url() + "/health");
  ASSERT_FALSE(huge_full);
  EXPECT_NE(huge_full.error().Text().find("response body exceeds 4194304 bytes"), std::string::npos)
      << huge_full.error().Text();
}

TEST(HttpClientTest, ErrorsSayWhatFailed) {
  HttpClient client(500ms);
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:9000/health", "Get \"127.0.0.1:9000/health\": malformed address: "},
      {"https://127.0.0.1/", "Get \"https://127.0.0.1/\": malformed address: unsupported protocol"},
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

TEST(HttpClientTest, SilentOversizedAndBrokenReplies) {
  HttpClient client(300ms);
  FakeHttpServer silent(
      [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply::Silent(); });
  Result<HttpResponse> timeout = client.Get(silent.base_url() + "/health");
  ASSERT_FALSE(timeout);
  EXPECT_NE(timeout.error().Text().find("request timed out after 300ms (Client.Timeout exceeded "
                                        "while awaiting headers)"),
            std::string::npos)
      << timeout.error().Text();

  FakeHttpServer big([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply::Status(200, std::string(HttpClient::kMaxBodyBytes + 1, 'b'));
  });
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

}  // namespace
}  // namespace bx::net
