// The HTTP server under concurrent load (also run under ThreadSanitizer):
// many keep-alive clients pipelining requests with bodies, next to clients
// that give up half-way, and a graceful shutdown while requests are in
// flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "testing/raw_conn.h"
#include "testing/test_util.h"

namespace bx::net {
namespace {

using namespace std::chrono_literals;
using bx::testing::RawConn;

// Clients and handler hash with this same function, so equal bodies give equal numbers. The loop
// takes each byte as unsigned char, so that one of 0x80 or more does not spread its sign into the
// upper bits; the product wraps modulo 2^64.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Reads the whole body and answers "<path> <size> <fnv>", so a reply proves
// which request it belongs to and that the body arrived intact.
Handler EchoDigest(std::atomic<int>& served, std::atomic<int>* entered = nullptr) {
  // Both counters are held by reference or pointer and must outlive the server. A request counts
  // as entered before its body is read and as served before its reply is written, so a client that
  // has its reply is already counted.
  return [&served, entered](ResponseWriter& w, Request& r) {
    if (entered) ++*entered;
    std::string body;
    char buf[8192];
    for (;;) {
      auto n = r.Body->Read(buf);
      // An error ends the loop just as the end of the body does, so a request cut off half-way
      // still gets a digest and is counted as served.
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    if (r.Path == "/slow") std::this_thread::sleep_for(300ms);
    ++served;
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.Path + " " + std::to_string(body.size()) + " " + std::to_string(Fnv1a(body)));
  };
}

// Encodes the body in at most three chunks: 10 bytes give a piece of 10 / 3 + 1 = 4 and chunks of
// 4, 4 and 2. The + 1 keeps the step above zero, and an empty body yields only the closing "0"
// chunk.
std::string Chunked(std::string_view body) {
  std::string out;
  size_t piece = body.size() / 3 + 1;
  for (size_t off = 0; off < body.size(); off += piece) {
    std::string_view part = body.substr(off, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpServerLoadTest, PipelinedKeepAliveClientsEachGetTheirOwnIntactReplies) {
  std::atomic<int> served{0};
  HttpServer server("127.0.0.1:0", EchoDigest(served),
                    {.ReadTimeout = 10s, .WriteTimeout = 10s, .IdleTimeout = 10s, .Threads = 4});
  auto port = server.Listen();
  ASSERT_TRUE(port) << port.error().Text();
  // Serve blocks until the server is shut down and then returns the server-closed error, which is
  // its normal end; hence a thread of its own.
  std::thread serving([&] { EXPECT_TRUE(IsServerClosed(server.Serve())); });

  constexpr int kClients = 8;
  constexpr int kBatches = 10;
  constexpr int kPipeline = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A fixed seed for each client, so the sizes, bytes and framing it sends are the same in
      // every run.
      std::mt19937 rng(static_cast<uint32_t>(c) + 1);
      auto conn = RawConn::Connect(*port);
      if (!conn) {
        ++failures;
        return;
      }
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::string> expected;
        std::string batch;
        for (int k = 0; k < kPipeline; ++k) {
          std::string path =
              "/c" + std::to_string(c) + "/" + std::to_string(b) + "/" + std::to_string(k);
          // Sizes run from 0 to 19999, so empty bodies and ones longer than the handler's
          // 8192-byte buffer can both occur.
          std::string body(rng() % 20000, '\0');
          for (char& ch : body) ch = static_cast<char>(rng());
          batch += "POST " + path + " HTTP/1.1\r\nHost: t\r\n";
          if (rng() % 2) {
            batch += "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body);
          } else {
            batch += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          }
          expected.push_back(path + " " + std::to_string(body.size()) + " " +
                             std::to_string(Fnv1a(body)));
        }
        // All four requests go out before any reply is read; the replies must then come in the
        // order of the requests.
        if (!conn->Send(batch)) {
          ++failures;
          return;
        }
        for (const std::string& want : expected) {
          auto r = conn->ReadReply(false, 20s);
          if (!r.ok || r.status != 200 || r.body != want) {
            // The client stops at its first wrong reply: what follows on this connection may be
            // out of step and would only repeat the failure.
            ++failures;
            ADD_FAILURE() << "client " << c << ": wanted " << want << ", got "
                          << (r.ok ? r.body : std::string("no reply"));
            return;
          }
        }
      }
    });
  }
  // Clients that give up in the middle of a request, all along.
  std::vector<std::thread> vandals;
  for (int v = 0; v < 2; ++v) {
    vandals.emplace_back([&, v] {
      std::mt19937 rng(static_cast<uint32_t>(v) + 100);
      while (!stop) {
        auto conn = RawConn::Connect(*port);
        if (!conn) continue;
        std::string req = "POST /vandal HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(rng() % 5000, 'v');
        // The cut may fall anywhere, from nothing sent to one byte short of the string. Even the
        // longest string carries under 5000 of the 100000 bytes announced, so none of these
        // requests is ever complete.
        conn->Send(req.substr(0, rng() % req.size()));
        if (rng() % 2) conn->Reset();
      }
    });
  }
  // The steady clients are joined before stop is set, so the broken connections go on for as long
  // as there are replies to check.
  for (std::thread& t : clients) t.join();
  stop = true;
  for (std::thread& t : vandals) t.join();
  EXPECT_EQ(failures.load(), 0);
  // At least 8 * 10 * 4 = 320, not exactly, because the handler also counts the abandoned requests
  // that got as far as calling it.
  EXPECT_GE(served.load(), kClients * kBatches * kPipeline);

  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 10s).Failed());
  serving.join();
}

TEST(HttpServerLoadTest, ShutdownLetsRequestsInFlightFinish) {
  std::atomic<int> served{0};
  std::atomic<int> entered{0};
  // A thread per request: the handlers below block theirs while they sleep.
  HttpServer server("127.0.0.1:0", EchoDigest(served, &entered),
                    {.ReadTimeout = 10s, .Threads = 8});
  auto port = server.Listen();
  ASSERT_TRUE(port) << port.error().Text();
  std::thread serving([&] { EXPECT_TRUE(IsServerClosed(server.Serve())); });

  constexpr int kClients = 6;
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      auto conn = RawConn::Connect(*port);
      if (!conn || !conn->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n")) return;
      auto r = conn->ReadReply(false, 20s);
      // No body was sent, so the reply has size 0; the digest after it is left unchecked.
      if (r.ok && r.status == 200 && r.body.starts_with("/slow 0 ")) ++complete;
    });
  }
  // Shutdown may begin only when all six handlers are running. A request not yet taken up would
  // not be in flight and might be dropped, and the count below would fall short.
  ASSERT_TRUE(bx::testing::WaitFor([&] { return entered.load() == kClients; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.Shutdown(t0 + 15s).Failed());
  for (std::thread& t : clients) t.join();
  serving.join();
  EXPECT_EQ(complete.load(), kClients);
  EXPECT_EQ(served.load(), kClients);
  // Nothing is accepted any more.
  EXPECT_EQ(RawConn::Connect(*port), nullptr);
}

}  // namespace
}  // namespace bx::net
