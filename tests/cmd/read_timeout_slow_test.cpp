// An upload that trickles in runs into the node's 30-second read time-out.
// The write fails; its 500 must still reach the client before the
// connection closes. The read time-out cannot be configured, so this test
// waits it out.
#include <sys/socket.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "testing/node_harness.h"
#include "testing/raw_http.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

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
  RawRead got;
  for (auto end = Clock::now() + 90s; got.data.empty() && !got.closed && Clock::now() < end;) {
    if (!c.Send("x")) break;
    got = c.ReadUntilClosed(1s);
  }
  if (!got.closed) {
    RawRead rest = c.ReadUntilClosed(10s);
    got.data += rest.data;
    got.closed = rest.closed;
  }
  EXPECT_TRUE(got.closed);
  ASSERT_EQ(StatusOf(got.data), 500) << got.data;
  const std::string local = "127.0.0.1:" + std::to_string(node.port());
  const std::string remote = "127.0.0.1:" + std::to_string(LocalPort(c.fd()));
  const std::string cause = "read tcp " + local + "->" + remote + ": i/o timeout";
  const std::string body = got.data.substr(got.data.find("\r\n\r\n") + 4);
  // The reply escapes '>' as JSON does for HTML.
  EXPECT_EQ(body, "{\"code\":500,\"success\":false,\"error\":\"写入分片数据失败: read tcp " +
                      local + "-\\u003e" + remote + ": i/o timeout\"}\n")
      << got.data;
  EXPECT_NE(got.data.find("\r\nConnection: close\r\n"), std::string::npos) << got.data;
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
