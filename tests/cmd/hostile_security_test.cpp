// The API listener's security settings against a real node: the bearer
// token and the address allow list hold on every route, including the
// targets of the multiplexer's redirects (which are answered before any
// check), and a wrong token never reaches a log.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"

namespace bx::testing {
namespace {

namespace fs = std::filesystem;

const char kToken[] = "s3cret-T0ken";
const std::string kGood = std::string("Bearer ") + kToken;

struct Route {
  const char* method;
  const char* target;
  const char* body;
};
// Every route of the API listener, with a method it serves.
const Route kRoutes[] = {
    {"POST", "/internal/chunk/write?chunk_id=sec&file_id=f", "data"},
    {"GET", "/internal/chunk/read/sec", ""},
    {"GET", "/internal/chunk/checksum/sec", ""},
    {"POST", "/internal/chunk/replicate", "{}"},
    {"GET", "/internal/status", ""},
    {"DELETE", "/internal/chunk/delete/sec", ""},
};
// Requests the multiplexer redirects before any middleware runs.
const char* kRedirects[] = {
    "/internal/chunk/read",           "/internal//status",      "/internal/chunk/read/../../status",
    "/internal/./chunk/checksum/sec", "/internal/chunk/delete",
};

// Wrong Authorization values, each with a marker that must never be logged.
const std::vector<std::string> kWrong = {
    "Bearer WRONG-marker-1",      "bearer " + std::string(kToken) + "-WRONG-marker-2",
    "Bearer  WRONG-marker-3",     "WRONG-marker-4",
    "Basic V1JPTkctbWFya2VyLTU=", "Bearer " + std::string(kToken) + " WRONG-marker-6",
};

std::string AllLogs(Process& p, const NodeHarness& node) {
  std::string all = p.Stdout() + p.Stderr();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(node.dir().path(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) all += ReadAll(it->path().string());
  }
  return all;
}

TEST(HostileSecurityTest, TokenHoldsOnEveryRouteAndRedirectTargetAndWrongTokensAreNeverLogged) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port(), std::string("[security]\nenable_auth = true\ntoken = ") + kToken +
                                      "\nenable_ip_whitelist = true\nallowed_ips = 127.0.0.1\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  for (const Route& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    HttpReply none = HttpCall(node.port(), r.method, r.target, r.body);
    EXPECT_EQ(none.status, 401);
    EXPECT_NE(none.body.find("[BX0017] 未授权: 无效的认证令牌"), std::string::npos) << none.body;
    for (const std::string& wrong : kWrong) {
      HttpReply bad = HttpCall(node.port(), r.method, r.target, r.body, {{"Authorization", wrong}});
      EXPECT_EQ(bad.status, 401) << wrong;
    }
    HttpReply good = HttpCall(node.port(), r.method, r.target, r.body, {{"Authorization", kGood}});
    EXPECT_EQ(good.status, 200) << good.body;
  }
  // The redirect itself is answered without any check; where it leads is
  // protected like everything else.
  for (const char* target : kRedirects) {
    SCOPED_TRACE(target);
    HttpReply r = HttpCall(node.port(), "GET", target);
    ASSERT_EQ(r.status, 301);
    const std::string loc = r.Get("location");
    ASSERT_FALSE(loc.empty());
    EXPECT_EQ(HttpCall(node.port(), "GET", loc).status, 401) << loc;
    EXPECT_EQ(HttpCall(node.port(), "GET", loc, "", {{"Authorization", kWrong[0]}}).status, 401)
        << loc;
    int authed = HttpCall(node.port(), "GET", loc, "", {{"Authorization", kGood}}).status;
    EXPECT_NE(authed, 401) << loc;
    EXPECT_NE(authed, 403) << loc;
  }
  // The health listener has no security settings.
  EXPECT_EQ(HttpCall(node.port() + 1, "GET", "/health").status, 200);

  // Requests are logged (access log on standard error), their tokens not.
  ASSERT_TRUE(WaitFor([&] { return p->Stderr().find(" - 401 (") != std::string::npos; },
                      std::chrono::seconds(5)));
  std::string logs = AllLogs(*p, node);
  for (int i = 1; i <= 6; ++i) {
    std::string marker = "WRONG-marker-" + std::to_string(i);
    EXPECT_EQ(logs.find(marker), std::string::npos) << marker << " appears in a log";
  }
  EXPECT_EQ(logs.find("V1JPTkctbWFya2VyLTU="), std::string::npos);
}

TEST(HostileSecurityTest, AllowListRefusesEveryRouteAndRedirectTargetEvenWithTheToken) {
  FakeHttpServer master(Always(200));
  // The client is 127.0.0.1; only an address it does not have is listed,
  // and one it has written in another notation.
  NodeHarness node(master.port(), std::string("[security]\nenable_auth = true\ntoken = ") + kToken +
                                      "\nenable_ip_whitelist = true\n"
                                      "allowed_ips = 10.9.8.7, ::ffff:127.0.0.1, 127.0.0.01\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    HttpReply good = HttpCall(node.port(), r.method, r.target, r.body, {{"Authorization", kGood}});
    EXPECT_EQ(good.status, 403);
    EXPECT_NE(good.body.find("IP地址被拒绝"), std::string::npos) << good.body;
    // The token is checked first.
    EXPECT_EQ(HttpCall(node.port(), r.method, r.target, r.body).status, 401);
  }
  for (const char* target : kRedirects) {
    SCOPED_TRACE(target);
    HttpReply r = HttpCall(node.port(), "GET", target);
    ASSERT_EQ(r.status, 301);
    EXPECT_EQ(
        HttpCall(node.port(), "GET", r.Get("location"), "", {{"Authorization", kGood}}).status,
        403);
  }
  // Nothing was written past the refusals.
  EXPECT_FALSE(fs::exists(node.dataDir() + "/chunks/sec.dat"));
  EXPECT_EQ(HttpCall(node.port() + 1, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace bx::testing
