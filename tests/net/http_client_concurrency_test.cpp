// One HttpClient shared by several threads, as the registrar and the
// heartbeat sender share theirs; over TLS the threads also share the
// client's one TLS context, made by whichever call comes first.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "testing/fake_http_server.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::net {
namespace {

using bx::testing::FakeHttpServer;

// Each request names its thread and call in the target, and the server echoes method, target and
// body. A reply that reached the wrong thread, or was mixed with another, cannot equal what that
// thread expects.
TEST(HttpClientConcurrencyTest, ParallelCallsEachGetTheirOwnReply) {
  bx::testing::TempDir dir;
  const bx::testing::TestCert ca = bx::testing::MakeTestCA("test CA");
  bx::testing::WriteAll(dir.Join("ca.pem"), ca.CertPem);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeHttpServer server(
        [](const FakeHttpServer::Request& req) {
          return FakeHttpServer::Reply(200, req.method + " " + req.target + " " + req.body);
        },
        tls ? std::optional(bx::testing::MakeTestCert(ca, "server", {"IP:127.0.0.1"}))
            : std::nullopt);
    HttpClient client(std::chrono::seconds(10), TlsClientOptions{.CAFile = dir.Join("ca.pem")});
    constexpr int kThreads = 4;
    constexpr int kCalls = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
          Result<HttpResponse> res =
              i % 2 == 0 ? client.Get(server.base_url() + target)
                         : client.Post(server.base_url() + target, "application/json", "{}");
          // For thread 2 this gives "GET /t2/0 " at i = 0, with a trailing space because a GET has
          // no body, and "POST /t2/1 {}" at i = 1.
          std::string want = (i % 2 == 0 ? "GET " : "POST ") + target + (i % 2 == 0 ? " " : " {}");
          // The worker threads only count matches; res is tested first because a failed result
          // holds no response.
          if (res && res->Status == 200 && res->Body == want) ++good;
        }
      });
    }
    // All threads must be joined before the counters are compared, or calls still running would be
    // left out of the 4 * 8 = 32.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kCalls);
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kCalls));
    // One handshake for each call: the calls share the TLS context, not a connection.
    EXPECT_EQ(server.handshakes(), tls ? kThreads * kCalls : 0);
  }
}

}  // namespace
}  // namespace bx::net
