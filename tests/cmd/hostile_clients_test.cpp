// Clients that attack the node's HTTP layer: connections that never finish
// their header, malformed and oversized requests, broken chunked bodies and
// plain random bytes. The node must keep serving others, refuse what is
// broken, and give back every descriptor it took.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/proc_usage.h"
#include "testing/raw_conn.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Descriptors of a node at rest, after it has served a few requests.
int SettledFds(Process& p, int port) {
  // The pause lets the connections of these calls wind down first. A baseline that still counted
  // them would be too high, and the later checks against it would let as many leaked descriptors
  // pass.
  for (int i = 0; i < 3; ++i) HttpCall(port, "GET", "/internal/status");
  std::this_thread::sleep_for(200ms);
  return CountOpenFds(p.pid());
}

// One thread drives all the slow connections in rounds, one byte each per round, and slips a
// normal request in between rounds. It records when each connection is found closed, then checks
// the earliest and latest of those times.
TEST(HostileClientsTest, SlowHeaderConnectionsAreHeldWithoutBlockingOthersThenTimedOut) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  const int baseFds = SettledFds(*p, node.port());

  // 200 connections that send their header one byte at a time and never
  // finish it. The node's read time-out is 30 s from the accept.
  constexpr int kSlow = 200;
  // These 51 bytes stop inside the X-Drip value, with no line end, so every byte sent after them
  // only lengthens that value. At no more than ten bytes a second the header stays at a few
  // hundred bytes, so it is time and not size that ends the connection.
  const std::string header = "GET /internal/status HTTP/1.1\r\nHost: slow\r\nX-Drip: ";
  std::vector<RawConn> slow;
  const auto opened = Clock::now();
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(node.port());
    ASSERT_TRUE(slow.back().ok()) << i;
  }
  // Zero doubles as the mark for a connection still open; the loop skips an entry once it holds a
  // real duration.
  std::vector<Clock::duration> closedAfter(kSlow, Clock::duration::zero());
  std::vector<size_t> pos(kSlow, 0);
  int normalServed = 0;
  Clock::duration slowestNormal{};
  auto nextNormal = Clock::now();
  int open = kSlow;
  while (open > 0 && Clock::now() - opened < 50s) {
    for (int i = 0; i < kSlow; ++i) {
      if (closedAfter[i] != Clock::duration::zero()) continue;
      // The header value then grows forever; it never ends.
      char next = pos[i] < header.size() ? header[pos[i]] : 'z';
      // Either sign counts as closed: the peer's close has been seen, or a send fails. The order
      // matters, as nothing is sent once the close is known.
      if (slow[i].PeerClosed() || !slow[i].Send(std::string_view(&next, 1))) {
        closedAfter[i] = Clock::now() - opened;
        --open;
        continue;
      }
      ++pos[i];
    }
    // A normal client every second is served promptly all along.
    if (Clock::now() >= nextNormal && Clock::now() - opened < 28s) {
      // Normal requests stop at 28 s, before the slow connections are due to expire, so each one
      // is measured while they are still held.
      auto t0 = Clock::now();
      HttpReply r = HttpCall(node.port(), "GET", "/internal/status", "", {}, 5s);
      ASSERT_EQ(r.status, 200) << "normal client not served while slow connections are open";
      slowestNormal = std::max(slowestNormal, Clock::now() - t0);
      ++normalServed;
      // Counted from the end of the reply, so requests are at least a second apart and a slow
      // reply lowers the total. With the round's pause added, about 25 fit into 28 s, and the
      // check for 20 leaves some slack.
      nextNormal = Clock::now() + 1s;
    }
    std::this_thread::sleep_for(100ms);
  }
  // This must hold before the minimum is taken: a connection still open has a zero entry, which
  // would pass for the earliest close.
  ASSERT_EQ(open, 0) << "slow connections still open 50 s after they were opened";
  auto [first, last] = std::minmax_element(closedAfter.begin(), closedAfter.end());
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Held for the whole read time-out, then closed by it.
  EXPECT_GE(*first, 29s);
  // Times run from before the first connect and are noted only when a round reaches the
  // connection, so they tend to read late. The upper bound leaves room for that.
  EXPECT_LE(*last, 45s);
  EXPECT_GE(normalServed, 20);
  std::printf(
      "slow headers: %d connections held, closed after %lld..%lld ms; %d normal requests "
      "served meanwhile, slowest %lld ms\n",
      kSlow, static_cast<long long>(duration_cast<milliseconds>(*first).count()),
      static_cast<long long>(duration_cast<milliseconds>(*last).count()), normalServed,
      static_cast<long long>(duration_cast<milliseconds>(slowestNormal).count()));
  slow.clear();
  EXPECT_TRUE(WaitFdsAtMost(p->pid(), baseFds, 20s))
      << CountOpenFds(p->pid()) << " descriptors open, " << baseFds << " at start";
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/status").status, 200);
}

TEST(HostileClientsTest, MalformedAndOversizedRequestsAreRefusedAndTheNodeCarriesOn) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  const int baseFds = SettledFds(*p, node.port());

  // Ends after the request line, so a case can add its own header lines. Every upload case uses
  // the identifier "bad", which lets one read after the loop cover them all.
  const std::string write = "POST /internal/chunk/write?chunk_id=bad&file_id=f HTTP/1.1\r\n";
  // The blank line is included here, so whatever a case appends is already body.
  const std::string chunked = write + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Two literals need their odd form. The binary line passes its length, 8, because it starts with
  // a NUL that would otherwise end the string at once; the control-byte target is split because
  // the "a" of "atus" would be read as another hex digit of the escape.
  const Case cases[] = {
      {"header line of 2 MiB",
       "GET /internal/status HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"40,000 header lines",
       "GET /internal/status HTTP/1.1\r\n" +
           [] {
             std::string s;
             // Each line is under 30 bytes, but together they come to about 1.1 million, so this
             // case is large by its total and not by any single line.
             for (int i = 0; i < 40000; ++i)
               s += "X-H" + std::to_string(i) + ": vvvvvvvvvvvvvvvv\r\n";
             return s;
           }() +
           "\r\n",
       431},
      {"target of 2 MiB",
       "GET /internal/chunk/read/" + std::string(2 << 20, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"no version", "GET /internal/status\r\n\r\n", 400},
      {"no method", " /internal/status HTTP/1.1\r\n\r\n", 400},
      {"bad method token", "G@T /internal/status HTTP/1.1\r\n\r\n", 400},
      {"control byte in target",
       "GET /internal/st\x7f"
       "atus HTTP/1.1\r\n\r\n",
       400},
      {"binary request line", std::string("\x00\x01\x02\xff\r\n\r\n", 8), 400},
      {"header without colon", "GET /internal/status HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"blank before colon", "GET /internal/status HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"HTTP/2.0 line", "GET /internal/status HTTP/2.0\r\n\r\n", 505},
      {"unknown protocol", "GET /internal/status HTTQ/1.1\r\n\r\n", 505},
      {"two different lengths", write + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"negative length", write + "Content-Length: -3\r\n\r\nabc", 400},
      {"length with letters", write + "Content-Length: 3x\r\n\r\nabc", 400},
      {"length and chunked",
       write + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"unknown transfer coding", write + "Transfer-Encoding: gzip\r\n\r\nabc", 501},
      // Broken chunked bodies reach the write handler, whose read fails:
      // the client's fault.
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk without its CRLF", chunked + "3\r\nabcXY0\r\n\r\n", 400},
      {"chunk size overflows", chunked + "fffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk longer than announced", chunked + "2\r\nabcdef\r\n0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(node.port());
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request);  // the node may close before taking it all
    // Ends only the sending side: the node sees that no more input will come, and its reply can
    // still be read.
    conn.HalfClose();
    EXPECT_TRUE(conn.WaitClosed(15s)) << "connection left open";
    const std::string& got = conn.received();
    EXPECT_EQ(StatusOf(got), c.status) << got.substr(0, 200);
    // The name decides this check: a case whose name starts with "chunk" must also carry the write
    // handler's error text. Keep that in mind when naming a case; "length and chunked" does not
    // match.
    if (std::string_view(c.name).starts_with("chunk")) {
      EXPECT_NE(got.find("写入分片数据失败: malformed chunked encoding"), std::string::npos)
          << got.substr(0, 400);
    }
    // The node answers the next normal request.
    ASSERT_EQ(HttpCall(node.port(), "GET", "/internal/status").status, 200);
  }
  // Nothing of the refused uploads was kept; the identifier is free.
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/bad").status, 404);
  // Has to follow the read above, since this write creates the identifier that the read expects to
  // be absent.
  EXPECT_EQ(
      HttpCall(node.port(), "POST", "/internal/chunk/write?chunk_id=bad&file_id=f", "ok").status,
      200);
  EXPECT_TRUE(WaitFdsAtMost(p->pid(), baseFds, 20s))
      << CountOpenFds(p->pid()) << " descriptors open, " << baseFds << " at start";
  EXPECT_TRUE(p->Running());
}

TEST(HostileClientsTest, TenThousandRandomRequestsLeaveTheNodeServingWithItsDescriptors) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  const int baseFds = SettledFds(*p, node.port());

  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;
  // Each start puts the random bytes in a different place: among the header lines of a read or a
  // write, inside a Range value, or where the first chunk size belongs.
  const char* starts[] = {"GET /internal/status HTTP/1.1\r\n",
                          "POST /internal/chunk/write?chunk_id=r&file_id=f HTTP/1.1\r\n",
                          "GET /internal/chunk/read/r HTTP/1.1\r\nRange: bytes=",
                          "POST /internal/chunk/write?chunk_id=r&file_id=f HTTP/1.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"};
  // The threads only count; the main thread judges the totals after joining them.
  std::atomic<int> sent{0}, answered{0}, hung{0}, refusedConnect{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, 1 for thread 0 and 7920 for thread 1, give each thread the same choices and
      // bytes on every run, though the interleaving of threads still varies.
      std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1);
      for (int i = 0; i < kPerThread; ++i) {
        std::string req;
        // A quarter start like a real request, to get past the first line.
        if (rng() % 4 == 0) req = starts[rng() % std::size(starts)];
        size_t n = 1 + rng() % 2048;
        for (size_t k = 0; k < n; ++k) req.push_back(static_cast<char>(rng()));
        RawConn c(node.port());
        if (!c.ok()) {
          ++refusedConnect;
          continue;
        }
        // The result is ignored because the node may close early, so the count below is of
        // requests attempted, not of those delivered whole.
        c.Send(req);
        ++sent;
        // Values 2 and 3 both reach the default, so about half the clients wait for the node and a
        // quarter each reset or close.
        switch (rng() % 4) {
          case 0:  // vanish with a reset
            c.Reset();
            break;
          case 1:  // vanish quietly
            c.Close();
            break;
          default: {  // finish and wait for the node to close
            c.HalfClose();
            if (!c.WaitClosed(15s)) ++hung;
            // Only reported at the end, not checked. Clients that reset or close never get here,
            // so the figure stays well below the number sent.
            if (StatusOf(c.received()) != 0) ++answered;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(refusedConnect.load(), 0);
  EXPECT_EQ(hung.load(), 0) << "connections the node never closed after the client finished";
  ASSERT_TRUE(p->Running()) << p->Stderr().substr(0, 4000);
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/status").status, 200);
  // Half the clients left without waiting for a reply, so a descriptor kept for any of them would
  // show here. The wait allows for the node closing its side a little later.
  EXPECT_TRUE(WaitFdsAtMost(p->pid(), baseFds, 30s))
      << CountOpenFds(p->pid()) << " descriptors open, " << baseFds << " at start";
  std::printf(
      "random bytes: %d requests sent, %d answered with a status line, node at %d "
      "descriptors (%d at start)\n",
      sent.load(), answered.load(), CountOpenFds(p->pid()), baseFds);
}

}  // namespace
}  // namespace bx::testing
