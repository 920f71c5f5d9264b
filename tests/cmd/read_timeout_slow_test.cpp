// An upload that trickles in runs into the node's 30-second read time-out.
// The write fails; its 500 must still reach the client before the
// connection closes. The read time-out cannot be configured, so this test
// waits it out.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/raw_conn.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReadTimeoutTest, TrickledUploadGetsItsErrorReplyBeforeTheConnectionCloses) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  RawConn c(node.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      c.Send("POST /internal/chunk/write?chunk_id=slow&file_id=f&index=0 HTTP/1.1\r\n"
             "Host: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"));
  // One byte a second, far too slow for 1000 bytes in 30 seconds, until the
  // node answers (bounded well past the time-out).
  bool closed = false;
  for (auto end = Clock::now() + 90s; c.received().empty() && !closed && Clock::now() < end;) {
    if (!c.Send("x")) break;
    closed = c.WaitClosed(1s);
  }
  if (!closed) closed = c.WaitClosed(10s);
  EXPECT_TRUE(closed);
  const std::string& got = c.received();
  ASSERT_EQ(StatusOf(got), 500) << got;
  const std::string local = "127.0.0.1:" + std::to_string(node.port());
  const std::string remote = "127.0.0.1:" + std::to_string(c.LocalPort());
  const std::string cause = "read tcp " + local + "->" + remote + ": i/o timeout";
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  // The reply escapes '>' as JSON does for HTML.
  EXPECT_EQ(body, "{\"code\":500,\"success\":false,\"error\":\"写入分片数据失败: read tcp " +
                      local + "-\\u003e" + remote + ": i/o timeout\"}\n")
      << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(p->Stdout().find("[ERROR] 分片写入失败: 写入分片数据失败: " + cause), std::string::npos)
      << p->Stdout();

  // Nothing of the cut upload was kept: the id is free for a whole write.
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/slow").status, 404);
  EXPECT_EQ(HttpCall(node.port(), "POST", "/internal/chunk/write?chunk_id=slow&file_id=f&index=0",
                     "whole")
                .status,
            200);
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->Wait(40s);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace bx::testing
