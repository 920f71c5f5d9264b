// The registrar against a fake master: the request it sends, what counts as
// registered, and the local unregistering.
#include "node/node_registrar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/format.h"
#include "testing/fake_http_server.h"
#include "testing/test_util.h"

namespace bx::node {
namespace {

using bx::testing::CaptureFd;
using bx::testing::FakeHttpServer;
using bx::testing::LoopbackSocket;

// The " (" added to the needle has to follow the message directly, so a longer message that merely
// begins the same way is not counted: looking for "...: n1" does not match a line about "n10".
int CountLines(const std::string& log, const std::string& levelAndMessage) {
  int n = 0;
  const std::string needle = levelAndMessage + " (";
  for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(NodeRegistrarTest, SendsOneRegistrationWithTheReachableHost) {
  struct Case {
    std::string listenHost;
    std::string sentHost;
  };
  // A master cannot connect to the wildcard address, so loopback is sent in its place. A specific
  // host goes out unchanged, and so does an empty one.
  const Case cases[] = {{"0.0.0.0", "127.0.0.1"}, {"10.0.0.5", "10.0.0.5"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("listen host '" + c.listenHost + "'");
    FakeHttpServer master(bx::testing::Always(200));
    NodeRegistrar registrar("n1", c.listenHost, 9100, master.base_url(), 1073741824);
    EXPECT_FALSE(registrar.IsRegistered());
    std::string log;
    Error err;
    {
      // The capture covers Register alone. gtest reports failures on stdout, the very descriptor
      // being captured, so the assertions wait until the block has ended.
      CaptureFd out(1);
      err = registrar.Register();
      log = out.Text();
    }
    ASSERT_FALSE(err.Failed()) << err.Text();
    EXPECT_TRUE(registrar.IsRegistered());
    EXPECT_EQ(CountLines(log, Format("[INFO] 节点注册成功: n1 -> %s", master.base_url())), 1)
        << log;

    // Must hold before front() below, which is undefined on an empty list. It also shows that a
    // single Register call sends a single request.
    ASSERT_EQ(master.requests().size(), 1u);
    const FakeHttpServer::Request req = master.requests().front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/internal/node/register");
    EXPECT_NE(req.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
        << req.head;
    EXPECT_EQ(req.head.find("Authorization"), std::string::npos) << req.head;
    // The constructor was given neither tags nor a version: the registrar fills in "1.0.0" itself,
    // and the unset tags leave no key in the body.
    EXPECT_EQ(req.body, "{\"node_id\":\"n1\",\"host\":\"" + c.sentHost +
                            "\",\"port\":9100,\"capacity\":1073741824,\"version\":\"1.0.0\"}");
  }
}

TEST(NodeRegistrarTest, OnlyA200Registers) {
  // 201 is a success in HTTP terms, which makes it the sharper test: the registrar compares with
  // 200 and does not accept the whole 2xx range.
  FakeHttpServer refusing(bx::testing::Always(201));
  NodeRegistrar refused("n1", "0.0.0.0", 9100, refusing.base_url(), 1);
  Error err = refused.Register();
  ASSERT_TRUE(err.Failed());
  EXPECT_EQ(err.Text(), "注册请求被拒绝: 201");
  EXPECT_FALSE(refused.IsRegistered());

  LoopbackSocket closed(false);  // bound, never accepting: the connect is refused
  const std::string url = Format("http://127.0.0.1:%d", closed.port());
  NodeRegistrar unreachable("n1", "0.0.0.0", 9100, url, 1);
  err = unreachable.Register();
  ASSERT_TRUE(err.Failed());
  EXPECT_TRUE(
      err.Text().starts_with("发送注册请求失败: Post \"" + url + "/internal/node/register\": "))
      << err.Text();
  EXPECT_FALSE(unreachable.IsRegistered());

  // A failed second registration leaves an earlier success in place.
  std::atomic<int> status{200};
  // The handler reads `status` afresh for each request, so storing 500 between the two calls
  // changes the second reply. It is atomic because the server answers while the test thread is
  // blocked in Register.
  FakeHttpServer flaky(
      [&](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{status}; });
  NodeRegistrar registrar("n1", "0.0.0.0", 9100, flaky.base_url(), 1);
  ASSERT_FALSE(registrar.Register().Failed());
  status = 500;
  EXPECT_TRUE(registrar.Register().Failed());
  EXPECT_TRUE(registrar.IsRegistered());
  EXPECT_EQ(flaky.requests().size(), 2u);
}

TEST(NodeRegistrarTest, UnregisterIsLocalAndLogsOnlyWhenRegistered) {
  FakeHttpServer master(bx::testing::Always(200));
  NodeRegistrar registrar("n1", "0.0.0.0", 9100, master.base_url(), 1);
  std::string log;
  Error err;
  {
    CaptureFd out(1);
    registrar.Unregister();  // not registered: nothing to say
    err = registrar.Register();
    registrar.Unregister();
    registrar.Unregister();
    log = out.Text();
  }
  ASSERT_FALSE(err.Failed()) << err.Text();
  EXPECT_FALSE(registrar.IsRegistered());
  // Three Unregister calls, one line: the first finds nothing registered, the second clears the
  // registration and logs, and the third finds it already cleared.
  EXPECT_EQ(CountLines(log, "[INFO] 节点已从Master注销: n1"), 1) << log;
  EXPECT_EQ(master.requests().size(), 1u);  // the registration only
}

}  // namespace
}  // namespace bx::node
