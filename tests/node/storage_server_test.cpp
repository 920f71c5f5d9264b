// The whole node in process against a fake master over HTTPS: with
// storage.master_tls on, registration and heartbeats go out over TLS and
// trust the master only through storage.master_ca_file.
#include "node/storage_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/node_options.h"
#include "testing/fake_http_server.h"
#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::node {
namespace {

using bx::testing::FakeHttpServer;
using bx::testing::HttpCall;
using bx::testing::MakeTestCA;
using bx::testing::MakeTestCert;
using bx::testing::TempDir;
using bx::testing::TestCert;
using bx::testing::WaitFor;
using namespace std::chrono_literals;

// A node on loopback ports of its own, with its data in `dir`, reporting
// to a master on `masterPort`.
config::Config NodeConfig(const std::string& id, const TempDir& dir, int masterPort) {
  config::Config cfg = config::DefaultConfig();
  cfg.Node.ID = id;
  cfg.Node.ListenHost = "127.0.0.1";
  cfg.Node.ListenPort = bx::testing::FreePortPair();
  cfg.Node.DataDir = dir.Join("data");
  cfg.Node.LogDir = "";
  cfg.Storage.ChunkDir = "";
  cfg.Storage.MasterHost = "127.0.0.1";
  cfg.Storage.MasterPort = masterPort;
  return cfg;
}

TEST(StorageServerTest, BothPortsAcceptOnceStartReturns) {
  // Scripts and the master take a /health answer for a node that serves:
  // the API port must not refuse connections then, nor once Start is back.
  FakeHttpServer master(bx::testing::Always(200));
  TempDir dir;
  const config::Config cfg = NodeConfig("node-ports", dir, master.port());
  const config::NodeOptions options = config::ResolveNodeOptions(cfg);
  StorageServer server(options);
  ASSERT_FALSE(server.Init().Failed());
  server.Start();
  const int status = HttpCall(cfg.Node.ListenPort, "GET", "/internal/status").status;
  const int health = HttpCall(cfg.Node.ListenPort + 1, "GET", "/health").status;
  server.Stop();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(health, 200);
}

TEST(StorageServerTest, TheMasterLinkUsesTlsAndTrustsOnlyTheConfiguredCA) {
  const TestCert ca = MakeTestCA("master CA");
  const TestCert other_ca = MakeTestCA("other CA");
  struct Case {
    std::string name;
    const TestCert& master_ca;
    bool reached;
  };
  const Case cases[] = {
      {"master certificate from the configured CA", ca, true},
      {"master certificate from another CA", other_ca, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bx::testing::WriteAll(dir.Join("ca.pem"), ca.CertPem);
    FakeHttpServer master(bx::testing::Always(200),
                          MakeTestCert(c.master_ca, "master", {"IP:127.0.0.1"}));
    config::Config cfg = NodeConfig("node-tls", dir, master.port());
    cfg.Storage.MasterTLS = true;
    cfg.Storage.MasterCAFile = dir.Join("ca.pem");
    cfg.Storage.HeartbeatInterval = 1;
    const config::NodeOptions options = config::ResolveNodeOptions(cfg);
    ASSERT_EQ(options.MasterURL, master.base_url());

    StorageServer server(options);
    ASSERT_FALSE(server.Init().Failed());
    server.Start();
    // A heartbeat's outcome is in once it either succeeded or was counted
    // as failed.
    const bool heartbeat_done = WaitFor(
        [&] {
          NodeStatus::HeartbeatState h = server.Metrics()->Status().Heartbeat;
          return h.LastOk || h.Failed >= 1;
        },
        10s);
    const NodeStatus::HeartbeatState state = server.Metrics()->Status().Heartbeat;
    server.Stop();
    ASSERT_TRUE(heartbeat_done);

    EXPECT_EQ(state.Registered, c.reached);
    EXPECT_EQ(state.LastOk, c.reached);
    const std::vector<FakeHttpServer::Request> requests = master.requests();
    if (c.reached) {
      ASSERT_GE(requests.size(), 2u);
      EXPECT_EQ(requests[0].target, "/internal/node/register");
      EXPECT_EQ(requests[1].target, "/internal/node/heartbeat");
      EXPECT_NE(requests[1].body.find("\"node_id\":\"node-tls\""), std::string::npos);
      // Every request came over a handshake of its own.
      EXPECT_EQ(master.handshakes(), static_cast<int>(requests.size()));
    } else {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(master.handshakes(), 0);
    }
  }
}

}  // namespace
}  // namespace bx::node
