// The heartbeat sender against a fake master: what it sends, when, what it
// logs when the master fails, and how it stops.
#include "node/heartbeat_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "testing/fake_http.h"
#include "testing/fake_http_server.h"
#include "testing/test_util.h"

namespace bx::node {
namespace {

using bx::testing::CaptureFd;
using bx::testing::FakeHttpServer;
using bx::testing::StringReader;
using bx::testing::TempDir;
using bx::testing::WaitFor;
using namespace std::chrono_literals;

// "[LEVEL] message" of every heartbeat line the global logger wrote, in
// order; time prefix and source location cut off.
std::vector<std::string> HeartbeatLines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::string& message : bx::testing::LogMessages(log)) {
    if (message.find("心跳") != std::string::npos) lines.push_back(std::move(message));
  }
  return lines;
}

class HeartbeatSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = storage::NewChunkStore(dir_.path(), 1000);
    ASSERT_FALSE(store_->Init().Failed());
    for (const char* id : {"c1", "c2"}) {
      StringReader body(std::string(100, 'x'));
      ASSERT_TRUE(store_->WriteChunk(id, "f1", 0, body));
    }
  }

  TempDir dir_;
  std::shared_ptr<storage::ChunkStore> store_;
};

TEST_F(HeartbeatSenderTest, SendsItsFiguresOneIntervalAfterStart) {
  FakeHttpServer master([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply{200, R"({"code":200,"success":true})"};
  });
  std::string log;
  bool arrived = false;
  std::chrono::steady_clock::duration after{};
  HeartbeatSender sender("n1", master.base_url(), store_, 1s);
  {
    CaptureFd out(1);
    const auto start = std::chrono::steady_clock::now();
    sender.Start();
    sender.Start();  // already running: no second task, no second line
    arrived = WaitFor([&] { return !master.requests().empty(); }, 10s);
    after = std::chrono::steady_clock::now() - start;
    sender.Stop();
    log = out.Text();
  }
  ASSERT_TRUE(arrived) << log;
  EXPECT_GE(after, 1s);

  const FakeHttpServer::Request req = master.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/internal/node/heartbeat");
  EXPECT_NE(req.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req.head;
  EXPECT_EQ(req.head.find("Authorization"), std::string::npos) << req.head;
  EXPECT_EQ(req.body,
            "{\"node_id\":\"n1\",\"used_space\":200,\"available_space\":800,"
            "\"chunk_count\":2,\"status\":\"active\"}");
  EXPECT_TRUE(WaitFor([&] { return sender.Sent() >= 1; }, 10s));
  EXPECT_EQ(sender.Failed(), 0u);
  EXPECT_TRUE(sender.LastSucceeded());
  EXPECT_NE(sender.LastSuccess().time_since_epoch().count(), 0);
  EXPECT_EQ(HeartbeatLines(log),
            std::vector<std::string>{
                Format("[INFO] 心跳发送器已启动，间隔: 1s，Master: %s", master.base_url())});
}

// Failures in a row are counted until a reply of any status comes, a 200
// whose body is no envelope included.
TEST_F(HeartbeatSenderTest, LogsFailuresInARowAndResetsOnAnyReply) {
  const FakeHttpServer::Reply kNoReply = FakeHttpServer::Reply::Raw("garbage\r\n\r\n");
  const std::vector<FakeHttpServer::Reply> script = {
      kNoReply, kNoReply, kNoReply,          kNoReply, kNoReply,
      {500},    kNoReply, {200, "not json"}, kNoReply, {200}};
  std::atomic<size_t> next{0};
  FakeHttpServer master([&](const FakeHttpServer::Request&) {
    size_t n = next++;
    return n < script.size() ? script[n] : FakeHttpServer::Reply{200};
  });
  std::string log;
  bool sent = false;
  uint64_t failed = 0;
  {
    CaptureFd out(1);
    HeartbeatSender sender("n1", master.base_url(), store_, 50ms);
    sender.Start();
    sent = WaitFor([&] { return sender.Sent() >= script.size(); }, 20s);
    sender.Stop();
    failed = sender.Failed();
    log = out.Text();
  }
  ASSERT_TRUE(sent) << log;
  EXPECT_EQ(failed, 8u);  // every reply but the two 200s
  const std::string noReply = "Post \"" + master.base_url() + "/internal/node/heartbeat\": ";
  const std::vector<std::string> want = {
      "[WARN] 发送心跳失败 (1/3): " + noReply,     "[WARN] 发送心跳失败 (2/3): " + noReply,
      "[WARN] 发送心跳失败 (3/3): " + noReply,     "[ERROR] 发送心跳连续失败 4 次: " + noReply,
      "[ERROR] 发送心跳连续失败 5 次: " + noReply, "[WARN] 心跳响应异常: 500",
      "[WARN] 发送心跳失败 (1/3): " + noReply,     "[WARN] 发送心跳失败 (1/3): " + noReply,
  };
  std::vector<std::string> lines = HeartbeatLines(log);
  // The start line, then one line per scripted reply but the two 200s.
  ASSERT_EQ(lines.size(), want.size() + 1) << log;
  EXPECT_TRUE(lines[0].starts_with("[INFO] 心跳发送器已启动")) << lines[0];
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i + 1].starts_with(want[i])) << lines[i + 1] << "\nwanted: " << want[i];
  }
}

// Stop ends the wait at once; a sender serves once, so starting it again
// logs its line but sends nothing more. An interval longer than the clock
// can count (the largest one the configuration takes) still starts the
// sender, and its line names the interval as configured.
TEST_F(HeartbeatSenderTest, StopsPromptlyAndServesOnce) {
  FakeHttpServer master(bx::testing::Always(200));
  for (const std::chrono::seconds interval :
       {std::chrono::seconds(1h), std::chrono::seconds::max()}) {
    SCOPED_TRACE(interval.count());
    std::string startLog;
    auto idle = std::make_unique<HeartbeatSender>("n1", master.base_url(), store_, interval);
    {
      CaptureFd out(1);
      idle->Start();
      startLog = out.Text();
    }
    const auto stop = std::chrono::steady_clock::now();
    idle->Stop();
    idle->Stop();
    idle.reset();  // waits for the task, which was mid-wait
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
    EXPECT_TRUE(master.requests().empty());
    EXPECT_EQ(HeartbeatLines(startLog), std::vector<std::string>{Format(
                                            "[INFO] 心跳发送器已启动，间隔: %ss，Master: %s",
                                            std::to_string(interval.count()), master.base_url())});
  }

  std::string log;
  uint64_t sentBefore = 0;
  uint64_t sentAfter = 0;
  {
    CaptureFd out(1);
    HeartbeatSender sender("n1", master.base_url(), store_, 50ms);
    sender.Start();
    (void)WaitFor([&] { return sender.Sent() >= 1; }, 10s);
    sender.Stop();
    std::this_thread::sleep_for(200ms);  // a tick already due may still send
    sentBefore = sender.Sent();
    sender.Start();
    std::this_thread::sleep_for(300ms);
    sentAfter = sender.Sent();
    log = out.Text();
  }
  EXPECT_GE(sentBefore, 1u) << log;
  EXPECT_EQ(sentAfter, sentBefore);
  const std::string line =
      Format("[INFO] 心跳发送器已启动，间隔: 0s，Master: %s", master.base_url());
  std::vector<std::string> lines = HeartbeatLines(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2) << log;
}

}  // namespace
}  // namespace bx::node
