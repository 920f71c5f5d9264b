// The node end to end: the real executable, a fake master inside the test,
// real HTTP over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/raw_conn.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;

// A fake master that answers every request with `status`.
std::vector<FakeHttpServer::Request> RequestsTo(const FakeHttpServer& master,
                                                const std::string& target) {
  // The result is a snapshot copy in arrival order, so index 0 is the first request to that
  // target. Targets must match exactly: a request with a query string would not count.
  std::vector<FakeHttpServer::Request> out;
  for (const auto& r : master.requests()) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

// Position of `needle` in the output, npos when absent.
size_t Pos(const std::string& out, const std::string& needle) {
  // Returns the first occurrence only, so callers can compare positions but cannot tell how often
  // a line was printed.
  return out.find(needle);
}

// Polls the process's standard output until the text shows up, reading it afresh on each try. It
// returns false once the timeout has passed, and the caller decides whether that is fatal.
bool WaitOutput(Process& p, const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return p.Stdout().find(needle) != std::string::npos; }, timeout);
}

TEST(NodeEndToEndTest, RegistersAndHeartbeatsWithExactBodies) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  // Waiting for a second heartbeat proves that the loop repeats. It also gives a stray second
  // registration time to show up before the count below is checked.
  ASSERT_TRUE(
      WaitFor([&] { return RequestsTo(master, "/internal/node/heartbeat").size() >= 2; }, 10s))
      << p->Stdout();

  auto reg = RequestsTo(master, "/internal/node/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].method, "POST");
  // The whole body is compared, so key order, the absence of spaces and the port being a number
  // rather than a string are all part of the contract with the master.
  EXPECT_EQ(reg[0].body, "{\"node_id\":\"node-e2e\",\"host\":\"127.0.0.1\",\"port\":" +
                             std::to_string(node.port()) +
                             ",\"capacity\":1000000,\"version\":\"1.0.0\"}");
  EXPECT_NE(reg[0].head.find("Content-Type: application/json\r\n"), std::string::npos)
      << reg[0].head;
  auto hb = RequestsTo(master, "/internal/node/heartbeat");
  // An empty store reports its full capacity as available: 1000000 - 0 used = 1000000.
  EXPECT_EQ(hb[0].body,
            "{\"node_id\":\"node-e2e\",\"used_space\":0,\"available_space\":1000000,"
            "\"chunk_count\":0,\"status\":\"active\"}");
  // The health probe of the start-up check came first.
  EXPECT_EQ(master.requests().front().target, "/health");

  std::string out = p->Stdout();
  EXPECT_NE(Pos(out, "节点注册成功: node-e2e -> http://127.0.0.1:" + std::to_string(master.port())),
            std::string::npos);
  EXPECT_NE(Pos(out, "心跳发送器已启动，间隔: 1s，Master: http://127.0.0.1:"), std::string::npos);
}

// Intervals as long as the configuration takes, far past what the steady
// clock can count, still start the loops: the heartbeat's start line names
// the configured value, the node registers and serves, no heartbeat comes
// in its lifetime, and a stop ends the long waits at once.
TEST(NodeEndToEndTest, IntervalsBeyondTheClockStillStartTheLoops) {
  // This is 9223372036854775807 seconds. A steady clock that counts nanoseconds in 64 bits reaches
  // only about 9.2 billion seconds, so computing "now + interval" directly would overflow.
  const std::string longest = std::to_string(std::numeric_limits<int64_t>::max());
  struct Case {
    std::string name;
    // Extra configuration text handed to the harness. The environment case sets its long intervals
    // through `env` instead, so both ways of configuring are covered.
    std::string ini;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"file",
       "[storage]\nheartbeat_interval = " + longest + "\nscan_interval = " + longest + "\n",
       {}},
      // A heartbeat interval of 0 defers to the report interval.
      {"environment",
       "[storage]\nheartbeat_interval = 0\n",
       {"BX_STORAGE_REPORT_INTERVAL=" + longest, "BX_STORAGE_SCAN_INTERVAL=" + longest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer master(Always(200));
    NodeHarness node(master.port(), c.ini);
    auto p = node.Start({}, c.env);
    ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
    // The text runs on to " (" after the port, so both the interval and the port must be printed
    // in full and not merely as a prefix of something longer.
    const std::string started = "[INFO] 心跳发送器已启动，间隔: " + longest +
                                "s，Master: http://127.0.0.1:" + std::to_string(master.port()) +
                                " (";
    EXPECT_TRUE(WaitOutput(*p, started, 10s)) << p->Stdout();
    EXPECT_TRUE(WaitOutput(*p, "[INFO] 磁盘扫描器已启动 (", 10s)) << p->Stdout();
    // Both start lines have been seen by now, so the loops are running when the requests are
    // counted.
    EXPECT_EQ(RequestsTo(master, "/internal/node/register").size(), 1u);
    EXPECT_TRUE(RequestsTo(master, "/internal/node/heartbeat").empty());

    ASSERT_TRUE(p->Signal(SIGTERM));
    // The bound is what tests the wake-up: a loop that slept out its interval would never let the
    // process end.
    auto st = p->Wait(40s);
    ASSERT_TRUE(st && st->exited) << p->Stdout();
    EXPECT_EQ(st->code, 0);
    EXPECT_NE(Pos(p->Stdout(), "Brindlebox Storage 节点已停止"), std::string::npos);
    // Checked again after the exit because stopping must not send a last heartbeat either.
    EXPECT_TRUE(RequestsTo(master, "/internal/node/heartbeat").empty());
  }
}

// Writes a chunk in one process, stops it with SIGTERM and reads the chunk back from a second
// process started by the same harness, which keeps the data folder and the ports.
TEST(NodeEndToEndTest, ChunkRoundTripSurvivesRestart) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  const std::string data(1000, 'x');
  // Declared outside the block so that the first process's answer can be compared with the
  // second's.
  std::string checksum;
  {
    auto p = node.Start();
    ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
    HttpReply w =
        HttpCall(node.port(), "POST", "/internal/chunk/write?chunk_id=c1&file_id=f1&index=3", data);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find("\"chunk_id\":\"c1\",\"file_id\":\"f1\",\"index\":3,\"size\":1000"),
              std::string::npos)
        << w.body;
    HttpReply c = HttpCall(node.port(), "GET", "/internal/chunk/checksum/c1");
    ASSERT_EQ(c.status, 200);
    checksum = c.body;
    HttpReply s = HttpCall(node.port(), "GET", "/internal/status");
    // The numbers follow from the single write: 1000 bytes used leave 1000000 - 1000 = 999000
    // available. The trailing newline is part of the expected body.
    EXPECT_EQ(s.body,
              "{\"code\":200,\"success\":true,\"data\":{\"avail_space\":999000,\"chunk_count\":1,"
              "\"used_space\":1000}}\n");
    // Access-log line on standard error.
    EXPECT_TRUE(WaitFor(
        [&] { return p->Stderr().find("[GET] /internal/status 127.0.0.1:") != std::string::npos; },
        5s))
        << p->Stderr();
    ASSERT_TRUE(p->Signal(SIGTERM));
    auto st = p->Wait(40s);
    // A clean exit is required before the restart: the second process needs the same ports and
    // must find what the first one left on disk.
    ASSERT_TRUE(st && st->exited && st->code == 0) << p->Stdout();
  }
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  // The start-up line shows that the chunk was found on disk, before any request asks for it.
  EXPECT_NE(p->Stdout().find("已加载 1 个分片元数据"), std::string::npos) << p->Stdout();
  HttpReply r = HttpCall(node.port(), "GET", "/internal/chunk/read/c1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.Get("x-chunk-id"), "c1");
  HttpReply range =
      HttpCall(node.port(), "GET", "/internal/chunk/read/c1", "", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range are inclusive, so 100-199 means 199 - 100 + 1 = 100 bytes.
  EXPECT_EQ(range.body.size(), 100u);
  EXPECT_EQ(range.Get("content-range"), "bytes 100-199/200");
  // The full reply is compared, so the checksum and whatever else the reply carries must be
  // unchanged by the restart.
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/checksum/c1").body, checksum);
  HttpReply d = HttpCall(node.port(), "DELETE", "/internal/chunk/delete/c1");
  EXPECT_EQ(
      d.body,
      "{\"code\":200,\"success\":true,\"data\":{\"chunk_id\":\"c1\",\"status\":\"deleted\"}}\n");
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/c1").status, 404);
  // The 404 above shows only that the node no longer serves the chunk; this shows that its data
  // file has gone too.
  EXPECT_FALSE(std::filesystem::exists(node.dataDir() + "/chunks/c1.dat"));
}

TEST(NodeEndToEndTest, HealthListenerIsSeparateFromTheAPI) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The health listener sits on the port after the API port, here and in the other tests that
    // use `port + 1`. It gives the same answer whatever the method.
    HttpReply h = HttpCall(node.port() + 1, method, "/health");
    EXPECT_EQ(h.status, 200) << method;
    EXPECT_EQ(h.body, "{\"service\":\"brindlebox-storage\",\"status\":\"healthy\"}\n");
    EXPECT_EQ(h.Get("content-type"), "application/json; charset=utf-8");
    EXPECT_FALSE(h.Has("x-frame-options"));
  }
  HttpReply onAPI = HttpCall(node.port(), "GET", "/health");
  EXPECT_EQ(onAPI.status, 404);
  EXPECT_EQ(onAPI.body, "404 page not found\n");
  // The separation holds both ways: API routes are unknown on the health port.
  EXPECT_EQ(HttpCall(node.port() + 1, "GET", "/internal/status").status, 404);
  // The health listener writes no access-log line.
  EXPECT_EQ(p->Stderr().find("/health"), std::string::npos) << p->Stderr();
}

TEST(NodeEndToEndTest, ShutdownLinesInOrderForBothSignals) {
  for (int signo : {SIGTERM, SIGINT}) {
    FakeHttpServer master(Always(200));
    NodeHarness node(master.port());
    auto p = node.Start();
    ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
    // Before the handlers are installed, either signal would kill the process by default, and
    // `exited` below would be false.
    ASSERT_TRUE(p->WaitSignalsCaught({SIGINT, SIGTERM}, 10s));
    ASSERT_TRUE(p->Signal(signo));
    auto st = p->Wait(40s);
    ASSERT_TRUE(st && st->exited) << p->Stdout();
    EXPECT_EQ(st->code, 0);
    std::string out = p->Stdout();
    // The names the node prints for the two signals: SIGTERM is "terminated", SIGINT is
    // "interrupt".
    std::string name = signo == SIGTERM ? "terminated" : "interrupt";
    const std::vector<std::string> lines = {"Brindlebox Storage 节点启动中...",
                                            "Running startup checks...",
                                            "All startup checks passed!",
                                            "正在初始化Storage节点...",
                                            "分片存储已初始化: ",
                                            "Storage节点初始化完成",
                                            "节点注册成功: ",
                                            "Brindlebox Storage 节点启动完成",
                                            "监听地址: 127.0.0.1:" + std::to_string(node.port()),
                                            "收到信号 " + name + "，正在优雅关闭...",
                                            "正在停止Storage节点...",
                                            "节点已从Master注销: node-e2e",
                                            "Storage节点已停止",
                                            "Brindlebox Storage 节点已停止"};
    size_t at = 0;
    for (const std::string& line : lines) {
      // Each search starts where the previous line was found, so a line that was printed only
      // earlier counts as missing. Other output may come in between.
      size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
      // This is the start of the match, not its end. That works because no entry is contained in
      // the one before it; a new entry must keep to this.
      at = found;
    }
  }
}

TEST(NodeEndToEndTest, SecondSignalDuringShutdownIsAbsorbed) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  ASSERT_TRUE(p->WaitSignalsCaught({SIGINT, SIGTERM}, 10s));

  // An upload in progress holds the graceful shutdown open.
  RawConn upload(node.port());
  ASSERT_TRUE(upload.ok());
  // The head promises 100 bytes but only 10 follow, so the handler stays waiting for the other 90.
  ASSERT_TRUE(
      upload.Send("POST /internal/chunk/write?chunk_id=slow&file_id=f HTTP/1.1\r\nHost: x\r\n"
                  "Content-Length: 100\r\n\r\n0123456789"));
  // Gives the node time to accept the connection and enter the handler. A signal that came sooner
  // might find no request to wait for.
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(p->Signal(SIGTERM));
  // The second signal must land while the shutdown is under way, so the test first waits for the
  // line that announces it.
  ASSERT_TRUE(WaitOutput(*p, "正在停止Storage节点...", 10s)) << p->Stdout();
  ASSERT_TRUE(p->Signal(SIGINT));
  // A signal that was not absorbed would end the process within this pause. Without it, the check
  // below could pass too early.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p->Running()) << "the second signal ended the process";
  EXPECT_FALSE(p->Wait(10ms).has_value());

  upload.Close();  // the upload fails, the request ends, the shutdown completes
  auto st = p->Wait(40s);
  ASSERT_TRUE(st && st->exited) << p->Stdout();
  EXPECT_EQ(st->code, 0);
  EXPECT_NE(p->Stdout().find("Brindlebox Storage 节点已停止"), std::string::npos);
}

TEST(NodeEndToEndTest, RefusedRegistrationOnlyWarns) {
  FakeHttpServer master([](const FakeHttpServer::Request& r) {
    // Only registration is refused. The start-up health probe and the heartbeats still get 200, so
    // the warning can come from nothing else.
    return FakeHttpServer::Reply{r.target == "/internal/node/register" ? 500 : 200};
  });
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  EXPECT_NE(p->Stdout().find("[WARN] 注册到Master失败，将在心跳中重试: 注册请求被拒绝: 500"),
            std::string::npos)
      << p->Stdout();
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/status").status, 200);
  // Heartbeats go out all the same, and nothing registers again.
  ASSERT_TRUE(
      WaitFor([&] { return !RequestsTo(master, "/internal/node/heartbeat").empty(); }, 10s));
  EXPECT_EQ(RequestsTo(master, "/internal/node/register").size(), 1u);
}

TEST(NodeEndToEndTest, HeartbeatFailuresAreCountedWhenTheMasterIsGone) {
  // Held by pointer so that the test can destroy the master while the node is still running.
  auto master = std::make_unique<FakeHttpServer>(Always(200));
  NodeHarness node(master->port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  // One heartbeat must get through first, so the failures counted below follow a working
  // connection.
  ASSERT_TRUE(
      WaitFor([&] { return !RequestsTo(*master, "/internal/node/heartbeat").empty(); }, 10s));
  master.reset();  // connections are refused from now on
  // Once the fifth failure is printed, the four before it are already in the output, so a single
  // snapshot is enough.
  ASSERT_TRUE(WaitOutput(*p, "发送心跳连续失败 5 次: ", 20s)) << p->Stdout();
  std::string out = p->Stdout();
  size_t w1 = out.find("[WARN] 发送心跳失败 (1/3): ");
  size_t w2 = out.find("[WARN] 发送心跳失败 (2/3): ");
  size_t w3 = out.find("[WARN] 发送心跳失败 (3/3): ");
  size_t e4 = out.find("[ERROR] 发送心跳连续失败 4 次: ");
  size_t e5 = out.find("[ERROR] 发送心跳连续失败 5 次: ");
  ASSERT_NE(w1, std::string::npos) << out;
  // A line that was not found is npos, the largest size_t, so a missing second warning fails the
  // next comparison, where it stands on the left. Failures 1 to 3 are warnings; from the fourth on
  // they are errors.
  EXPECT_LT(w1, w2);
  EXPECT_LT(w2, w3);
  EXPECT_LT(w3, e4);
  EXPECT_LT(e4, e5);
  EXPECT_EQ(out.find("(4/3)"), std::string::npos);
}

TEST(NodeEndToEndTest, APIPortTakenAfterTheChecksLeavesHealthRunning) {
  int port = FreePortPair();
  // Holds -1 before the probe, the listening descriptor once the port is taken, or -2 when taking
  // it failed. It is atomic because the master's handler sets it while the test body is waiting.
  std::atomic<int> blocker{-1};
  // The master's health probe is the last start-up check: take the API port
  // while answering it.
  FakeHttpServer master([&](const FakeHttpServer::Request& r) {
    if (r.target == "/health" && blocker < 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 1) != 0) {
        ::close(fd);
        fd = -2;
      }
      // Stored before the reply is returned, so the port is already held when the node learns that
      // its last check passed.
      blocker = fd;
    }
    return FakeHttpServer::Reply{200};
  });
  NodeHarness node(master.port());
  // The port is given on the command line because the handler above has to know it before the
  // harness exists.
  auto p = node.Start({"-port", std::to_string(port)});
  ASSERT_TRUE(
      WaitFor([&] { return HttpCall(port + 1, "GET", "/health", "", {}, 2s).status == 200; }, 20s))
      << p->Stdout();
  // Shows that the handler really took the port; otherwise the error expected below would have no
  // cause.
  ASSERT_GE(blocker, 0);
  ASSERT_TRUE(WaitOutput(*p, "[ERROR] Storage服务错误: ", 10s)) << p->Stdout();
  std::string out = p->Stdout();
  // The start line is printed before the failure to listen is reported. If it were missing, its
  // position would be npos and the comparison would fail.
  EXPECT_LT(out.find("[INFO] Storage服务已启动: 127.0.0.1:" + std::to_string(port)),
            out.find("[ERROR] Storage服务错误: "));
  EXPECT_TRUE(p->Running());
  ::close(blocker);
}

}  // namespace
}  // namespace bx::testing
