// JSON strings holding an escaped surrogate without its partner (\ud800
// alone) are grammatical: each such escape reads as U+FFFD, wherever the
// node reads JSON (request bodies, its metadata files, the master's replies).
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFFFD = "\xEF\xBF\xBD";

void StopNode(Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM));
  auto st = p.Wait(40s);
  ASSERT_TRUE(st && st->exited) << p.Stdout();
  EXPECT_EQ(st->code, 0);
}

TEST(LoneSurrogateTest, ReplicateBodiesDecodeUnpairedEscapesAsReplacementCharacters) {
  struct Case {
    std::string body;
    int status;
    std::string logged;  // the task as logged; "" for a refused body
  };
  const Case cases[] = {
      {R"({"chunk_id":"a\ud800b","source_node_id":"s","target_node_id":"t"})", 200,
       "chunk=a" + kFFFD + "b, source=s, target=t"},
      {R"({"chunk_id":"\udc00\ud800","source_node_id":"\ud800\u0041"})", 200,
       "chunk=" + kFFFD + kFFFD + ", source=" + kFFFD + "A, target="},
      {R"({"chunk_id":"\ud83d\ude00\udfff","target_node_id":"\\ud800"})", 200,
       "chunk=😀" + kFFFD + ", source=, target=\\ud800"},
      {R"({"CHUNK_ID":"\uDBFF","x\ud800":"ignored"})", 200,
       "chunk=" + kFFFD + ", source=, target="},
      // Still refused: a broken escape, a wrong type, trailing data.
      {R"({"chunk_id":"\ud800\u12"})", 400, ""},
      {R"({"chunk_id":["\ud800"]})", 400, ""},
      {R"({"chunk_id":"\ud800"} {})", 400, ""},
  };
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = HttpCall(node.port(), "POST", "/internal/chunk/replicate", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body,
                "{\"code\":200,\"success\":true,\"data\":{\"success\":true,\"message\":"
                "\"复制任务已接收\"}}\n");
      EXPECT_TRUE(WaitFor(
          [&] {
            return p->Stdout().find("[INFO] 收到复制任务: " + c.logged + " (") != std::string::npos;
          },
          5s))
          << p->Stdout();
    } else {
      EXPECT_EQ(r.body, "{\"code\":400,\"success\":false,\"error\":\"请求参数错误\"}\n");
    }
  }
  StopNode(*p);
}

TEST(LoneSurrogateTest, MetadataFilesAndHeartbeatRepliesWithUnpairedEscapesAreRead) {
  // Every other heartbeat reply is cut short, so that the log shows what an
  // unreadable reply looks like; the others carry lone surrogates.
  std::atomic<int> heartbeats{0};
  FakeHttpServer master([&](const FakeHttpServer::Request& r) {
    if (r.target != "/internal/node/heartbeat") return FakeHttpServer::Reply{200};
    if (++heartbeats % 2 == 1) return FakeHttpServer::Reply{200, R"({"code":200,"success":)"};
    return FakeHttpServer::Reply{
        200, R"({"code":200,"success":true,"message":"\udc00 ok \ud800","data":{"k":"\ud800"}})"};
  });
  NodeHarness node(master.port());
  const std::string data = "chunk bytes";
  {
    auto p = node.Start();
    ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
    ASSERT_EQ(
        HttpCall(node.port(), "POST", "/internal/chunk/write?chunk_id=c1&file_id=f1&index=0", data)
            .status,
        200);
    StopNode(*p);
  }
  // The record as another writer might have left it.
  const std::string metaPath = node.dataDir() + "/meta/c1.json";
  std::string meta = ReadAll(metaPath);
  const size_t at = meta.find(R"("file_id": "f1")");
  ASSERT_NE(at, std::string::npos) << meta;
  meta.replace(at, 15, R"("file_id": "f1\udfff\ud800")");
  WriteAll(metaPath, meta);

  heartbeats = 0;
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  HttpReply r = HttpCall(node.port(), "GET", "/internal/chunk/read/c1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_FALSE(std::filesystem::exists(node.dataDir() + "/quarantine/c1.json"));
  EXPECT_EQ(ReadAll(metaPath), meta);  // read, never rewritten

  ASSERT_TRUE(WaitFor([&] { return heartbeats >= 4; }, 20s)) << p->Stdout();
  StopNode(*p);
  const std::string out = p->Stdout();
  EXPECT_NE(out.find("已加载 1 个分片元数据"), std::string::npos) << out;
  EXPECT_EQ(out.find("解析分片元数据失败"), std::string::npos) << out;
  // Only the cut replies fail to parse.
  const std::string failed = "[DEBUG] 解析心跳响应失败: ";
  size_t seen = 0;
  for (size_t pos = out.find(failed); pos != std::string::npos; pos = out.find(failed, pos + 1)) {
    ++seen;
    EXPECT_EQ(out.compare(pos + failed.size(), 28, "unexpected end of JSON input"), 0)
        << out.substr(pos, 200);
  }
  EXPECT_GE(seen, 1u) << out;
}

}  // namespace
}  // namespace bx::testing
