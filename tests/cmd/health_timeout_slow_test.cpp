// The health listener runs under the same time-outs as the API listener: a
// client that never finishes its request cannot hold a connection of it for
// ever. The read time-out cannot be configured, so this test waits it out.
#include <string>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/raw_conn.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;

TEST(HealthTimeoutTest, UnfinishedRequestOnTheHealthPortIsClosedAfterTheReadTimeout) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  RawConn c(node.port() + 1);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // The endpoint answers others meanwhile.
  EXPECT_EQ(HttpCall(node.port() + 1, "GET", "/health").status, 200);
  // 30 seconds of read time-out, bounded well past it.
  EXPECT_TRUE(c.WaitClosed(60s));
  EXPECT_EQ(c.received(), "");
  EXPECT_EQ(HttpCall(node.port() + 1, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace bx::testing
