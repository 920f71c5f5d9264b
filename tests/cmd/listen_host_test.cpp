// Listen hosts as an operator writes them: a bracketed IPv6 literal serves
// both ports and is registered as written; a host the listeners could not
// use stops the node at its start-up check instead of leaving it running
// without its API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;

bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool Contains(const std::string& s, const std::string& needle) {
  return s.find(needle) != std::string::npos;
}

TEST(ListenHostTest, BracketedIPv6ServesAndRegistersUnbracketedStopsAtTheCheck) {
  struct Case {
    std::string host;     // node.listen_host
    std::string connect;  // where the node answers; "" when it must not start
    std::string cause;    // why the check stops it; %d is the port
  };
  const Case cases[] = {
      {"[::1]", "::1", ""},
      {"127.0.0.1", "127.0.0.1", ""},
      {"localhost", "127.0.0.1", ""},
      {"::1", "", "listen tcp: address ::1:%d: too many colons in address"},
      {"[::1", "", "listen tcp: address [::1:%d: missing ']' in address"},
  };
  const bool ipv6 = HasIpv6Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.connect.find(':') != std::string::npos && !ipv6) continue;  // no ::1 here
    FakeHttpServer master(Always(200));
    NodeHarness node(master.port(), "[node]\nlisten_host = " + c.host + "\n");
    const std::string port = std::to_string(node.port());
    auto p = node.Start();

    if (c.connect.empty()) {
      auto st = p->Wait(20s);
      ASSERT_TRUE(st && st->exited) << p->Stdout();
      EXPECT_EQ(st->code, 1);
      std::string cause = c.cause;
      cause.replace(cause.find("%d"), 2, port);
      const std::string out = p->Stdout();
      EXPECT_TRUE(Contains(out, "[FATAL] 启动检查失败: [BX0001] 配置错误: port " + port +
                                    " is not available: " + cause))
          << out;
      EXPECT_FALSE(Contains(out, "Storage服务已启动")) << out;
      EXPECT_TRUE(master.requests().empty());
      continue;
    }

    ASSERT_TRUE(WaitFor(
        [&] {
          return HttpCallAt(c.connect, node.port() + 1, "GET", "/health", "", {}, 2s).status == 200;
        },
        20s))
        << p->Stdout();
    // The two listeners start on threads of their own: health may answer
    // a moment before the API port is bound.
    EXPECT_TRUE(WaitFor(
        [&] { return HttpCallAt(c.connect, node.port(), "GET", "/internal/status").status == 200; },
        20s));
    // The master is told the host as written: joined with the port it is
    // the address the node answers on.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& r : master.requests()) {
            if (r.target == "/internal/node/register") return true;
          }
          return false;
        },
        10s));
    for (const auto& r : master.requests()) {
      if (r.target != "/internal/node/register") continue;
      EXPECT_TRUE(Contains(r.body, "\"host\":\"" + c.host + "\",\"port\":" + port + ",")) << r.body;
    }
    EXPECT_TRUE(Contains(p->Stdout(), "[INFO] Storage服务已启动: " + c.host + ":" + port));
    EXPECT_FALSE(Contains(p->Stdout(), "Storage服务错误")) << p->Stdout();
    ASSERT_TRUE(p->Signal(SIGTERM));
    auto st = p->Wait(40s);
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code, 0);
  }
}

}  // namespace
}  // namespace bx::testing
