// TLS connections served on every loop at once while the credentials are
// reloaded underneath them (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "net/tls_context.h"
#include "testing/raw_conn.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::net {
namespace {

using namespace std::chrono_literals;

// Six client threads post random bodies to an echo handler over TLS while another thread keeps
// reloading the credentials object the server was given. Each client checks its own replies and
// adds matches to a shared atomic counter. The final count therefore exposes a failed handshake, a
// dropped connection or a mixed-up reply.
TEST(HttpServerTlsConcurrencyTest, ClientsOnEveryLoopWhileCredentialsReload) {
  const auto ca = testing::MakeTestCA("test CA");
  const auto leaf = testing::MakeTestCert(ca, "node", {"DNS:localhost"});
  testing::TempDir dir;
  testing::WriteAll(dir.Join("cert.pem"), leaf.CertPem);
  testing::WriteAll(dir.Join("key.pem"), leaf.KeyPem);
  auto creds =
      TlsCredentials::Load({.CertFile = dir.Join("cert.pem"), .KeyFile = dir.Join("key.pem")});
  ASSERT_TRUE(creds) << creds.error().Text();
  HttpServer server(
      "127.0.0.1:0",
      [](ResponseWriter& w, Request& r) {
        std::string body;
        char buf[4096];
        // A read error ends the loop just like end of body, so the echo comes back short and the
        // client's comparison fails.
        for (;;) {
          auto n = r.Body->Read(buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
        (void)w.Write(body + r.Path);
      },
      ServerOptions{.ReadTimeout = 10s, .WriteTimeout = 10s, .Threads = 2, .Tls = *creds});
  auto port = server.Listen();
  ASSERT_TRUE(port);
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  constexpr int kClients = 6;
  constexpr int kRequests = 15;
  std::atomic<int> good{0};
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    while (!done.load()) {
      // The files on disk stay the same, so clients can keep trusting the one CA throughout.
      EXPECT_FALSE((*creds)->Reload().Failed());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      testing::RawConn c(*port);
      if (!c.StartTls({.CAPem = ca.CertPem})) return;
      for (int j = 0; j < kRequests; ++j) {
        // Sizes run from 1000 to 43000 bytes, so later bodies exceed the handler's 4096-byte
        // buffer. Seeds stay distinct because j is below 100: i=2, j=3 gives seed 203 and 10000
        // bytes.
        const std::string body =
            testing::RandomBytes(1000 + 3000 * j, static_cast<uint32_t>(i * 100 + j));
        const std::string path = "/c" + std::to_string(i) + "/" + std::to_string(j);
        if (!c.Send("POST " + path + " HTTP/1.1\r\nHost: l\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body)) {
          return;
        }
        auto r = c.ReadReply(false, 10s);
        if (r.ok && r.body == body + path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Set only after the clients have joined, so reloads continue for as long as requests do.
  done = true;
  reloader.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  (void)server.Shutdown(std::chrono::steady_clock::now() + 3s);
  serving.wait();
}

}  // namespace
}  // namespace bx::net
