// Clients that try to exhaust the node: more connections than it allows,
// range reads that are never read, request heads that never end, chunked
// bodies past the size limit. The node bounds what each costs and keeps
// serving everyone else.
#include <algorithm>
#include <cstdio>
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

// The status of the reply that comes first on `c` within `timeout`; 0 when
// none does. The connection stays open.
int FirstReplyStatus(RawConn& c, std::chrono::milliseconds timeout) {
  return StatusOf(c.ReadUntil("\r\n", timeout).value_or(""));
}

TEST(HostileLoadTest, ConnectionsPastTheCeilingAreClosedAndCountedWhileOthersAreServed) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port(), "[node]\nmax_connections = 8\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  const std::string status = "GET /internal/status HTTP/1.1\r\nHost: n\r\n\r\n";
  std::vector<RawConn> held;
  for (int i = 0; i < 8; ++i) {
    held.emplace_back(node.port());
    ASSERT_TRUE(held.back().Send(status)) << i;
  }
  // Each of the eight is answered and kept open.
  for (auto& c : held) {
    ASSERT_EQ(FirstReplyStatus(c, 5s), 200);
    ASSERT_FALSE(c.PeerClosed());
  }
  for (int i = 0; i < 3; ++i) {
    RawConn extra(node.port());
    ASSERT_TRUE(extra.ok());
    (void)extra.Send(status);
    EXPECT_TRUE(extra.WaitClosed(5s)) << i;
    EXPECT_EQ(extra.received(), "") << i;
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return p->Stdout().find(
                   "http: connection refused: connection limit of 8 reached (1 "
                   "refused so far)") != std::string::npos;
      },
      5s))
      << p->Stdout();
  // At most one line a second, however many are refused.
  size_t lines = 0;
  for (size_t at = 0; (at = p->Stdout().find("http: connection refused", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_LE(lines, 2u);

  // One leaves; its place is taken by a newcomer.
  held.pop_back();
  EXPECT_TRUE(WaitFor(
      [&] { return HttpCall(node.port(), "GET", "/internal/status", "", {}, 1s).status == 200; },
      10s));
  EXPECT_TRUE(p->Running());
}

// Sixteen clients ask for the whole of a 64 MiB chunk as a range and never
// read: the reply streams from the file, so the node holds a bounded buffer
// per request, not the range. Its own memory is what counts: the chunk's
// pages, which the node may lock in memory once checked, are the page
// cache's and count once, however many read them.
TEST(HostileLoadTest, StalledRangeReadsDoNotHoldTheirRangesInMemory) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port(), "[storage]\ncapacity = 1000000000\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  const std::string body = RandomBytes(64 << 20, 7);
  ASSERT_EQ(
      HttpCall(node.port(), "POST", "/internal/chunk/write?chunk_id=big&file_id=f", body, {}, 60s)
          .status,
      200);
  std::this_thread::sleep_for(500ms);
  const long idle = ProcStatusKib(p->pid(), "RssAnon");
  ASSERT_GT(idle, 0);

  std::vector<RawConn> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.emplace_back(node.port());
    ASSERT_TRUE(stalled.back().Send(
        "GET /internal/chunk/read/big HTTP/1.1\r\nHost: n\r\nRange: bytes=0-\r\n\r\n"));
  }
  // Give the node time to fill every socket it can; watch its size.
  long peak = idle;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, ProcStatusKib(p->pid(), "RssAnon"));
  }
  EXPECT_LT(peak - idle, 32 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // The node still serves others meanwhile.
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/status").status, 200);
}

// Request heads that never end share one budget: past it, the newcomer is
// answered 431 and closed, and ordinary requests are served all along.
TEST(HostileLoadTest, UnfinishedHeadsAreBoundedInTotal) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  // 1,000,000 bytes of header each, within the per-request limit of 1 MiB;
  // a hundred of them pass the total of 64 MiB.
  std::string head = "GET /internal/status HTTP/1.1\r\n";
  while (head.size() < 1'000'000 - 1000) head += "X-Pad: " + std::string(990, 'v') + "\r\n";
  constexpr int kConns = 100;
  std::vector<RawConn> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.emplace_back(node.port());
    ASSERT_TRUE(conns.back().ok()) << i;
    (void)conns.back().Send(head);
  }
  // Each is either refused (431) or held; wait until enough are refused.
  std::vector<int> status(kConns, 0);
  int refused = 0;
  WaitFor(
      [&] {
        for (int i = 0; i < kConns; ++i) {
          if (status[i] == 0) status[i] = FirstReplyStatus(conns[i], 1ms);
        }
        refused = static_cast<int>(std::count(status.begin(), status.end(), 431));
        return refused >= kConns - 68;
      },
      30s);
  const int held = static_cast<int>(std::count(status.begin(), status.end(), 0));
  EXPECT_GE(refused, kConns - 68) << held << " held";
  EXPECT_GE(held, 50) << refused << " refused";
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/status").status, 200);
  EXPECT_TRUE(p->Running());
}

// A chunked body past storage.max_request_size is refused like one with a
// declared length: 413 and the limit in the message; nothing is stored.
TEST(HostileLoadTest, ChunkedBodyPastTheSizeLimitIs413) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port(), "[storage]\nmax_request_size = 1024\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  auto chunked = [](const std::string& id, size_t n) {
    std::string piece(n, 'x');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return "POST /internal/chunk/write?chunk_id=" + id +
           "&file_id=f HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\nConnection: "
           "close\r\n\r\n" +
           size + piece + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* id;
    size_t bytes;
    int status;
  };
  for (const Case& c : {Case{"at-limit", 1024, 200}, Case{"past-limit", 1025, 413},
                        Case{"far-past", 200000, 413}}) {
    SCOPED_TRACE(c.id);
    RawConn conn(node.port());
    (void)conn.Send(chunked(c.id, c.bytes));
    (void)conn.WaitClosed(10s);
    const std::string& got = conn.received();
    EXPECT_EQ(StatusOf(got), c.status) << got.substr(0, 300);
    if (c.status == 413) {
      EXPECT_NE(got.find("请求过大，最大允许 1024 字节"), std::string::npos) << got;
      EXPECT_EQ(HttpCall(node.port(), "GET", std::string("/internal/chunk/read/") + c.id).status,
                404);
    }
  }
}

}  // namespace
}  // namespace bx::testing
