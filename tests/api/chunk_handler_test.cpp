/*
 * Checks the chunk API's replies over real HTTP: exact status codes, headers and JSON bodies, for
 * good requests, bad requests and damaged data. The HandlerTest fixture keeps one temporary
 * directory and wires store, handler, router and server over it in Start, which a test may call
 * again for another capacity, middleware or store option. Tests send requests through Do or Put,
 * and go to the store directly to confirm its figures or to find a chunk's file and change it
 * behind the store's back. Most are tables of cases run in order on one store, so a case can
 * depend on what earlier ones wrote or deleted.
 */
#include "api/chunk_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/middleware.h"
#include "api/router.h"
#include "common/checksum.h"
#include "storage/block_sums.h"
#include "storage/chunk_store_internal.h"
#include "testing/fake_http.h"
#include "testing/test_util.h"

namespace bx::api {
namespace {

using bx::testing::CaptureFd;
using bx::testing::HttpReply;
using bx::testing::LoopbackServer;
using bx::testing::TempDir;

// The values an index with too many digits is clamped to, used in WriteParsesTheIndexLeniently.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The node's chunk API over a real chunk store in a temporary directory,
// behind the internal router with its standard middlewares, on a loopback
// HTTP server.
class HandlerTest : public ::testing::Test {
 protected:
  // 1 MiB, or 1048576 bytes, the figure StatusReportsTheStoreFigures expects as free space. Tests
  // with larger chunks must call Start with more.
  static constexpr int64_t kCapacity = 1 << 20;

  void SetUp() override { Start({}); }

  // (Re)starts the server with `extra` middlewares after the standard ones.
  void Start(std::vector<api::Middleware> extra, int64_t capacity = kCapacity,
             storage::StoreOptions options = {}) {
    // The old server goes first, because its routes still lead to the handler and store that are
    // replaced below.
    server_.reset();
    store_ = std::make_shared<storage::ChunkStore>(dir_.path(), capacity, options);
    // ASSERT macros return from the function they stand in, so Start and Put have to return void.
    ASSERT_FALSE(store_->Init().Failed());
    api_ = std::make_unique<StorageHTTPHandler>(store_);
    api::Router router = api::BuildInternalRouter();
    // Middlewares and routes must both be on the router before BuildHandler is called below.
    for (auto& m : extra) router.Use(std::move(m));
    api_->RegisterRoutes(router);
    server_ = std::make_unique<LoopbackServer>(router.BuildHandler());
  }

  HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {}) {
    return server_->Do(method, target, body, headers);
  }

  // Writes a chunk and checks that the store took it.
  void Put(const std::string& id, const std::string& data) {
    // The id goes into the query as it is, so callers pass only characters that need no
    // percent-encoding. Writing an id that is still stored fails here, so a test that reuses one
    // deletes it first.
    HttpReply r = Do("POST", "/internal/chunk/write?chunk_id=" + id + "&file_id=f1&index=0", data);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Builds the whole expected error body, key order and final newline included. The text is
  // inserted unescaped, so callers write it as it looks inside JSON: a\b has to be passed with two
  // backslashes.
  static std::string Failure(int code, const std::string& text) {
    return "{\"code\":" + std::to_string(code) + ",\"success\":false,\"error\":\"" + text + "\"}\n";
  }

  // Members are destroyed in reverse order: the server stops first, then the handler and the store
  // go, and the directory is removed last.
  TempDir dir_;
  std::shared_ptr<storage::ChunkStore> store_;
  std::unique_ptr<StorageHTTPHandler> api_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(HandlerTest, MethodsAreCheckedExactly) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Matching is case-sensitive, so "post" and "get" are refused, and HEAD is not taken as GET. The
  // status route accepts any method, even an invented one.
  const Case cases[] = {
      {"GET", "/internal/chunk/write?chunk_id=a&file_id=f", 405},
      {"post", "/internal/chunk/write?chunk_id=a&file_id=f", 405},
      {"HEAD", "/internal/chunk/read/a", 405},
      {"get", "/internal/chunk/read/a", 405},
      {"GET", "/internal/chunk/delete/a", 405},
      {"POST", "/internal/chunk/checksum/a", 405},
      {"GET", "/internal/chunk/replicate", 405},
      {"POST", "/internal/status", 200},
      {"DELETE", "/internal/status", 200},
      {"BREW", "/internal/status", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // A reply to HEAD carries no body on the wire.
    if (c.status == 405 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, Failure(405, "方法不允许"));
    }
  }
  // The refused write requests must not have created a chunk.
  EXPECT_EQ(store_->GetChunkCount(), 0);
}

TEST_F(HandlerTest, WriteReplyCarriesTheStoredRecord) {
  // %2B is a percent-encoded plus sign, so the reply shows the file id decoded, as f+1. A negative
  // index is kept.
  HttpReply r = Do("POST", "/internal/chunk/write?chunk_id=c1&file_id=f%2B1&index=-3", "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
  // Compared as one string, so the order of the keys, the empty stored_at and the closing newline
  // all count. The checksum is the SHA-256 of the five body bytes.
  EXPECT_EQ(r.body,
            "{\"code\":200,\"success\":true,\"data\":{\"chunk_id\":\"c1\",\"file_id\":\"f+1\","
            "\"index\":-3,\"size\":5,\"checksum\":"
            "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\","
            "\"checksum_type\":\"sha256\",\"stored_at\":\"\"}}\n");
}

TEST_F(HandlerTest, LargeUploadWrittenDirectlyComesBackAsSent) {
  // Past its first 8 MiB the body goes to the device a block at a time on
  // helper threads (here from the first such upload on) while the next
  // block arrives; the tail goes through the page cache.
  Start({}, 64 << 20, {.DirectWriteUploads = 1});
  // 8 MiB, then 2 MiB for the direct writes, then a tail of 777 bytes that fills no whole block.
  const std::string data = bx::testing::RandomBytes((8 << 20) + (2 << 20) + 777, 5);
  Put("big", data);
  const std::string file = dir_.path() + "/chunks/big.dat";
  // A file system in memory keeps its files in the page cache itself, so the check would mean
  // nothing there.
  if (!bx::testing::InMemoryFileSystem(file)) {
    // With 4 KiB pages, 2048 to 2560 is the stretch from 8 MiB to 10 MiB, the part written
    // directly. No cached page there shows that it bypassed the cache. This must come before the
    // read below, which may bring the pages in.
    EXPECT_EQ(bx::testing::CachedPages(file, 2048, 2560), 0u);
  }
  HttpReply r = Do("GET", "/internal/chunk/read/big");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == data) << "the chunk read back differs from the upload";
  // The recorded checksum must cover the entire body, across the change from cached to direct
  // writing and back.
  r = Do("GET", "/internal/chunk/checksum/big");
  EXPECT_NE(r.body.find(Sha256Hex(data)), std::string::npos) << r.body;
}

TEST_F(HandlerTest, WriteParsesTheIndexLeniently) {
  struct Case {
    const char* query;  // appended to the write target
    int64_t index;
  };
  // Anything that is not wholly a number becomes 0, so 5x gives 0 and not 5. A number out of range
  // is clamped to the nearest limit, and an encoded plus sign is accepted.
  const Case cases[] = {
      {"&index=abc", 0},
      {"&index=-3", -3},
      {"", 0},
      {"&index=", 0},
      {"&index=%2B12", 12},
      {"&index=5x", 0},
      {"&index=99999999999999999999", kMax},
      {"&index=-99999999999999999999", kMin},
      {"&index=7&index=9", 7},  // the first value counts
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A fresh id for each case, because a second write to the same id is refused.
    std::string id = "idx" + std::to_string(n++);
    HttpReply r = Do("POST", "/internal/chunk/write?chunk_id=" + id + "&file_id=f" + c.query, "x");
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = store_->ListChunks();
    ASSERT_TRUE(list);
    // Without this flag a chunk missing from the listing would pass unnoticed, as the comparison
    // in the loop would never run.
    bool found = false;
    for (const auto& m : *list) {
      if (m->ChunkID == id) {
        found = true;
        EXPECT_EQ(m->Index, c.index);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(HandlerTest, WriteFailures) {
  Put("c1", "data");
  struct Case {
    const char* target;
    int status;
    std::string error;
  };
  // Missing or empty parameters give 400, while refusals by the store give 500 with its error
  // code. The id is decoded before it is judged, so a%2Fb is refused as a/b. The backslash in the
  // last case appears doubled in the reply because JSON escapes it.
  const Case cases[] = {
      {"/internal/chunk/write?file_id=f", 400, "缺少必要参数"},
      {"/internal/chunk/write?chunk_id=c2&file_id=", 400, "缺少必要参数"},
      {"/internal/chunk/write?chunk_id=&file_id=f", 400, "缺少必要参数"},
      {"/internal/chunk/write?chunk_id=c1&file_id=f", 500, "[BX0009] 内部错误: 分片已存在: c1"},
      {"/internal/chunk/write?chunk_id=a%2Fb&file_id=f", 500, "[BX0010] 参数错误: a/b"},
      {"/internal/chunk/write?chunk_id=a%5Cb&file_id=f", 500, "[BX0010] 参数错误: a\\\\b"},
  };
  // Starts after the Put above, so the captured text covers only the requests of this table.
  CaptureFd out(STDOUT_FILENO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Do("POST", c.target, "more");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, Failure(c.status, c.error));
  }
  // Only the first c1 remains; none of the refused writes left a chunk.
  EXPECT_EQ(store_->GetChunkCount(), 1);
  std::string log = out.Text();
  EXPECT_NE(log.find("[ERROR] 分片写入失败: [BX0009] 内部错误: 分片已存在: c1 ("),
            std::string::npos)
      << log;
}

TEST_F(HandlerTest, WholeReadSendsTheIndexedBytes) {
  Put("c1", "0123456789");
  // The id comes from the path alone: the second target's chunk_id=z is ignored and c1 is still
  // sent.
  for (const char* target : {"/internal/chunk/read/c1", "/internal/chunk/read/c1?x=1&chunk_id=z"}) {
    SCOPED_TRACE(target);
    HttpReply r = Do("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Get("Content-Length"), "10");
    EXPECT_EQ(r.Get("X-Chunk-Id"), "c1");
    EXPECT_EQ(r.Get("X-Frame-Options"), "DENY");
  }
}

// A data file that is missing or not of the recorded size is the server's
// fault: 500 naming the chunk, on whole and range reads, until a delete.
TEST_F(HandlerTest, DamagedChunkIsRefusedUntilDeleted) {
  const std::string damaged =
      R"({"code":500,"success":false,"error":"[BX0009] 内部错误: 分片数据已损坏: c1"})"
      "\n";
  // The index records 10 bytes. The file is replaced by one of 16 bytes, then by one of 4, and the
  // empty string stands for removing it.
  for (const std::string& body :
       {std::string("0123456789abcdef"), std::string("0123"), std::string()}) {
    SCOPED_TRACE(body);
    Put("c1", "0123456789");
    if (body.empty()) {
      ::unlink(Internals(*store_).getChunkPath("c1").c_str());
    } else {
      bx::testing::WriteAll(Internals(*store_).getChunkPath("c1"), body);
    }
    HttpReply r = Do("GET", "/internal/chunk/read/c1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, damaged);
    // Bytes 0 to 3 exist even in the 4-byte file, so the refusal comes from the wrong file size
    // and not from the range asked for.
    r = Do("GET", "/internal/chunk/read/c1", "", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, damaged);
    // Deleting must work on a damaged chunk, and even when its file is gone. It also frees the id
    // for the next round's Put.
    EXPECT_EQ(Do("DELETE", "/internal/chunk/delete/c1").status, 200);
    EXPECT_EQ(Do("GET", "/internal/chunk/read/c1").status, 404);
  }
  Put("c1", "again");
  EXPECT_EQ(Do("GET", "/internal/chunk/read/c1").body, "again");
}

// A chunk read often enough is locked in memory and checked whole; its
// whole reads and large ranges are then sent from the locked pages, small
// ranges copied out of them: all byte for byte as stored.
TEST_F(HandlerTest, ChunkLockedInMemoryIsServedAsStored) {
  using namespace std::chrono_literals;
  // The body is a little over 3 MiB, too large for the fixture's usual 1 MiB store.
  Start({}, 16 << 20);
  const std::string body = bx::testing::RandomBytes((3 << 20) + 123, 5);
  Put("c1", body);
  std::this_thread::sleep_for(60ms);  // its file has settled
  // Taken before the first read, so that the drop measured below is due to this chunk alone.
  const int64_t before = Internals(*store_).pinBytesLeft();
  EXPECT_TRUE(Do("GET", "/internal/chunk/read/c1").body == body);
  // The lock may come after the reply, so the test polls for up to five seconds until the budget
  // has fallen by exactly the chunk's 3145851 bytes. Without the wait, the reads below might still
  // be served from the file and prove nothing about locked pages.
  ASSERT_TRUE(bx::testing::WaitFor(
      [&] {
        return before - Internals(*store_).pinBytesLeft() == static_cast<int64_t>(body.size());
      },
      5s));
  for (int i = 0; i < 2; ++i) {
    HttpReply whole = Do("GET", "/internal/chunk/read/c1");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == body) << whole.body.size();
  }
  // The ranges start off page boundaries. The second begins 7 bytes before the 3 MiB mark and
  // takes 130 bytes, ending exactly on the chunk's last byte (7 + 123); the third crosses from the
  // first page into the second.
  for (const auto& [from, n] :
       {std::pair<int64_t, int64_t>{100000, 300000}, {(3 << 20) - 7, 130}, {1, 4096}}) {
    HttpReply r =
        Do("GET", "/internal/chunk/read/c1", "",
           {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + n - 1)}});
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == body.substr(static_cast<size_t>(from), static_cast<size_t>(n))) << from;
  }
}

TEST_F(HandlerTest, SizeLimitReachesTheStoreOnlyForUndeclaredBodies) {
  Start({api::RequestSizeLimitMiddleware(100)});
  const std::map<std::string, std::string> chunked = {{"Transfer-Encoding", "chunked"}};
  // Two chunks of 60 bytes: 120 in all, announced nowhere.
  const std::string over =
      "3c\r\n" + std::string(60, 'a') + "\r\n3c\r\n" + std::string(60, 'b') + "\r\n0\r\n\r\n";
  // Chunk sizes are hexadecimal: 32 means 50 bytes, so this body is 100 bytes, exactly the limit,
  // and must pass. The 3c above means 60.
  const std::string within =
      "32\r\n" + std::string(50, 'a') + "\r\n32\r\n" + std::string(50, 'b') + "\r\n0\r\n\r\n";

  // Refused as a declared length over the limit is.
  HttpReply r = Do("POST", "/internal/chunk/write?chunk_id=big&file_id=f", over, chunked);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Failure(413, "请求过大，最大允许 100 字节"));

  // One byte over the limit, this time with a declared length.
  r = Do("POST", "/internal/chunk/write?chunk_id=big&file_id=f", std::string(101, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Failure(413, "请求过大，最大允许 100 字节"));

  r = Do("POST", "/internal/chunk/write?chunk_id=ok&file_id=f", within, chunked);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Do("POST", "/internal/chunk/write?chunk_id=ok2&file_id=f", std::string(100, 'x'));
  EXPECT_EQ(r.status, 200) << r.body;
  // Only the two accepted uploads of 100 bytes count; the refused ones leave neither a chunk nor
  // used space.
  EXPECT_EQ(store_->GetChunkCount(), 2);
  EXPECT_EQ(store_->GetUsedSpace(), 200);
}

TEST_F(HandlerTest, ReadFailures) {
  Put("c1", "0123456789");
  struct Case {
    const char* target;
    const char* range;  // "" for none
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/internal/chunk/read/", "", 400, "分片ID不能为空"},
      {"/internal/chunk/read/?a=b", "", 400, "分片ID不能为空"},
      {"/internal/chunk/read/nope", "", 404, "[BX0005] 分片不存在: nope"},
      {"/internal/chunk/read/nope", "bytes=0-1", 500, "[BX0005] 分片不存在: nope"},
      {"/internal/chunk/read/a/b", "", 404, "[BX0005] 分片不存在: a/b"},
      {"/internal/chunk/read/C1", "", 404, "[BX0005] 分片不存在: C1"},
      {"/internal/chunk/read/a%2Fb", "", 404, "[BX0005] 分片不存在: a/b"},
      {"/internal/chunk/read/a%5Cb", "", 404, "[BX0005] 分片不存在: a\\\\b"},
      {"/internal/chunk/read/%3Cx%3E", "", 404, "[BX0005] 分片不存在: \\u003cx\\u003e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::map<std::string, std::string> h;
    // An empty range sends no Range header at all, rather than an empty one.
    if (*c.range) h["Range"] = c.range;
    HttpReply r = Do("GET", c.target, "", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, Failure(c.status, c.error));
  }
}

TEST_F(HandlerTest, RangeReadsOfAThousandByteChunk) {
  std::string data(1000, '\0');
  // The letters repeat every 26 bytes, so a range sent from a few bytes off would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Put("big", data);

  struct Case {
    const char* range;
    int status;
    int64_t from;         // first byte sent (206)
    int64_t count;        // bytes sent (206)
    const char* content;  // Content-Range (206) or error text (otherwise)
  };
  // An end before the start is treated as no end: 10-5 sends the 990 bytes from 10 on. An end past
  // the last byte is cut back: 990-5000 sends 10 bytes. The 400 texts tell a wrong unit, a wrong
  // shape, a bad start and a bad end apart, and a suffix range such as -500 counts as a bad start.
  // A start of 1000 parses well and is refused with 500.
  const Case cases[] = {
      {"bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/200"},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/1"},
      {"bytes=10-5", 206, 10, 990, "bytes 10-999/1000"},
      {"bytes=10-9", 206, 10, 990, "bytes 10-999/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=999-", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=0-9223372036854775806", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=+5-+6", 206, 5, 2, "bytes 5-6/7"},
      {"bytes=2000-2100", 206, 2000, 0, "bytes 2000-1999/2000"},
      {"bytes=-500", 400, 0, 0, "无效的Range起始位置"},
      {"bytes= 1-2", 400, 0, 0, "无效的Range起始位置"},
      {"bytes=99999999999999999999-", 400, 0, 0, "无效的Range起始位置"},
      {"bytes=1-x", 400, 0, 0, "无效的Range结束位置"},
      {"bytes=1- 2", 400, 0, 0, "无效的Range结束位置"},
      {"items=0-5", 400, 0, 0, "无效的Range头"},
      {"Bytes=0-5", 400, 0, 0, "无效的Range头"},
      {"bytes=0-5-9", 400, 0, 0, "无效的Range格式"},
      {"bytes=0-1,5-9", 400, 0, 0, "无效的Range格式"},
      {"bytes=5", 400, 0, 0, "无效的Range格式"},
      {"bytes=1000-", 500, 0, 0, "[BX0010] 参数错误: 偏移量超出文件大小"},
      {"bytes=-1-", 400, 0, 0, "无效的Range格式"},  // no way to send a negative start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpReply r = Do("GET", "/internal/chunk/read/big", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 206) {
      // substr throws when its start is past the end of the string, so 2000 is lowered to 1000,
      // where it yields an empty string.
      EXPECT_EQ(r.body, data.substr(static_cast<size_t>(std::min<int64_t>(c.from, 1000)),
                                    static_cast<size_t>(c.count)));
      EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.count));
      EXPECT_EQ(r.Get("Content-Range"), c.content);
      EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
    } else if (c.status == 400) {
      EXPECT_EQ(r.body, Failure(400, c.content));
    } else {
      EXPECT_EQ(r.body, Failure(c.status, c.content));
    }
  }
}

// Ranges are sent from the file whatever their size: the same bytes and
// headers on either side of the server's reply buffer.
TEST_F(HandlerTest, LargeRangesAreSentFromTheFile) {
  // Exactly the fixture's capacity of 1048576 bytes, so the store is full after this write.
  const std::string data = bx::testing::RandomBytes(1 << 20, 3);
  Put("big", data);
  struct Case {
    std::string range;
    int64_t from, count;
  };
  // Range ends are inclusive, so 0-65535 is 65536 bytes. The last case asks beyond the chunk and
  // gets 1048576 - 500000 = 548576 bytes.
  const Case cases[] = {
      {"bytes=0-65535", 0, 65536},
      {"bytes=0-65536", 0, 65537},
      {"bytes=1000-", 1000, (1 << 20) - 1000},
      {"bytes=500000-9999999", 500000, (1 << 20) - 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpReply r = Do("GET", "/internal/chunk/read/big", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.count));
    EXPECT_EQ(r.Get("Content-Range"), "bytes " + std::to_string(c.from) + "-" +
                                          std::to_string(c.from + c.count - 1) + "/" +
                                          std::to_string(c.from + c.count));
    EXPECT_TRUE(r.body == data.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.count)));
  }
}

// Bytes changed on disk never leave in a complete reply: damage in the part
// of a read checked before its head (up to the first file slice) is answered
// with the damaged-chunk error; damage further in cuts the connection before
// the bad block. Either way the chunk is marked.
TEST_F(HandlerTest, ChangedBytesNeverLeaveInACompleteReply) {
  Start({}, 64 << 20);
  const int64_t size = 5 << 20;
  const std::string data = bx::testing::RandomBytes(static_cast<size_t>(size), 9);
  const std::string damaged = Failure(500, "[BX0009] 内部错误: 分片数据已损坏: c");
  struct Case {
    const char* name;
    int64_t flip;
    std::string range;
    int status;
    int64_t from;  // where the body starts in the chunk
    bool cut;      // the head went out before the damage was found
  };
  // For the small range, the changed byte at 3145728 lies 728 bytes after its start. The two cut
  // cases change a byte just past 4 MiB, when the status line has already gone out as 200 or 206
  // and can no longer become an error.
  const std::vector<Case> cases = {
      {"whole read, first slice", 1 << 20, "", 500, 0, false},
      {"whole read, later slice", (4 << 20) + 5, "", 200, 0, true},
      {"small range over it", 3 << 20, "bytes=3145000-3146000", 500, 0, false},
      {"large range, later slice", (4 << 20) + 5, "bytes=1000-", 206, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("c", data);
    const std::string path = Internals(*store_).getChunkPath("c");
    std::string rotten = data;
    // Flips a single bit and leaves the size as it was, so only the checksums can reveal the
    // change; a size check would pass.
    rotten[static_cast<size_t>(c.flip)] ^= 0x10;
    bx::testing::WriteAll(path, rotten);

    std::map<std::string, std::string> headers;
    if (!c.range.empty()) headers["Range"] = c.range;
    // (A cut reply is not a complete one: asked for without Do's check.)
    HttpReply r = bx::testing::HttpCall(server_->port(), "GET", "/internal/chunk/read/c", "",
                                        headers, std::chrono::seconds(5));
    EXPECT_EQ(r.status, c.status);
    if (c.cut) {
      EXPECT_FALSE(r.ok);
      // The head announced the full length before the damage was found, so receiving fewer bytes
      // is how a client can tell that the reply is incomplete.
      EXPECT_GT(std::stoll(r.Get("Content-Length")), static_cast<int64_t>(r.body.size()));
      // What did arrive is the chunk's own bytes, all before the bad block.
      const int64_t badBlock = c.flip / storage::kBlockSize * storage::kBlockSize;
      // The division rounds the changed offset down to the start of its block: with a block size
      // that divides 4 MiB, 4194309 becomes 4194304. The range's start is added because its body
      // begins at byte 1000 of the chunk.
      EXPECT_LE(c.from + static_cast<int64_t>(r.body.size()), badBlock);
      EXPECT_TRUE(r.body == data.substr(static_cast<size_t>(c.from), r.body.size()));
    } else {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.body, damaged);
    }
    // The count is 1 in each case because the delete at the end of the previous one also cleared
    // its mark.
    EXPECT_EQ(
        Do("GET", "/internal/chunk/damaged").body,
        R"({"code":200,"success":true,"data":{"count":1,"chunks":[{"chunk_id":"c","reason":"checksum_mismatch"}]}})"
        "\n");
    // Once marked, the chunk is refused outright, even where the first read had sent part of it
    // under a 200.
    EXPECT_EQ(Do("GET", "/internal/chunk/read/c").body, damaged);
    EXPECT_EQ(Do("DELETE", "/internal/chunk/delete/c").status, 200);
  }
}

TEST_F(HandlerTest, DeleteAndChecksum) {
  Put("c1", "hello");
  HttpReply r = Do("GET", "/internal/chunk/checksum/c1?x=y");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"code\":200,\"success\":true,\"data\":{\"checksum\":"
            "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\","
            "\"chunk_id\":\"c1\"}}\n");

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // The order matters: the first case deletes c1, and the next two expect it gone. Deleting an id
  // that was never stored still succeeds, so a delete can be repeated. Ids with a slash or
  // backslash are refused with 500, as on a write.
  const Case cases[] = {
      {"DELETE", "/internal/chunk/delete/c1", 200,
       "{\"code\":200,\"success\":true,\"data\":{\"chunk_id\":\"c1\",\"status\":\"deleted\"}}\n"},
      {"GET", "/internal/chunk/checksum/c1", 404, Failure(404, "[BX0005] 分片不存在: c1")},
      {"GET", "/internal/chunk/read/c1", 404, Failure(404, "[BX0005] 分片不存在: c1")},
      {"DELETE", "/internal/chunk/delete/never", 200,
       "{\"code\":200,\"success\":true,\"data\":{\"chunk_id\":\"never\",\"status\":\"deleted\"}}"
       "\n"},
      {"DELETE", "/internal/chunk/delete/a%2Fb", 500, Failure(500, "[BX0010] 参数错误: a/b")},
      {"DELETE", "/internal/chunk/delete/a%5Cb", 500, Failure(500, "[BX0010] 参数错误: a\\\\b")},
      {"DELETE", "/internal/chunk/delete/", 400, Failure(400, "分片ID不能为空")},
      {"GET", "/internal/chunk/checksum/", 400, Failure(400, "分片ID不能为空")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply got = Do(c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // The identifier can be written again after its delete.
  Put("c1", "again");
}

TEST_F(HandlerTest, ReplicateOnlyLogsAndAcknowledges) {
  const std::string ack =
      "{\"code\":200,\"success\":true,\"data\":{\"success\":true,\"message\":\"复制任务已接收\"}}"
      "\n";
  struct Case {
    const char* body;
    int status;
    const char* log;  // expected log message, or "" for none
  };
  // An empty object and null both leave the fields empty, and keys match whatever their case. A
  // second value after the first, or a number where a string belongs, is refused. In the raw
  // string, \n is a JSON escape that decodes to a real newline, which the log must show as a
  // backslash and an n.
  const Case cases[] = {
      {"{}", 200, "收到复制任务: chunk=, source=, target="},
      {"null", 200, "收到复制任务: chunk=, source=, target="},
      {R"({"CHUNK_ID":"c9","Source_Node_Id":"n1","target_node_id":"n2"})", 200,
       "收到复制任务: chunk=c9, source=n1, target=n2"},
      {R"({"chunk_id":"a\nforged [ERROR] x"})", 200,
       "收到复制任务: chunk=a\\nforged [ERROR] x, source=, target="},
      {"{", 400, ""},
      {"", 400, ""},
      {"{}{}", 400, ""},
      {R"({"chunk_id":1})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Opened anew for each case, so the line count below covers one request only.
    CaptureFd out(STDOUT_FILENO);
    HttpReply r = Do("POST", "/internal/chunk/replicate", c.body);
    std::string log = out.Text();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, ack);
      EXPECT_NE(log.find(std::string("[INFO] ") + c.log + " ("), std::string::npos) << log;
      // One newline in all: an id that contains a line break must not start a second log line that
      // looks genuine.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    } else {
      EXPECT_EQ(r.body, Failure(400, "请求参数错误"));
      // A refused request writes nothing to the log.
      EXPECT_EQ(log, "");
    }
  }
  // Accepted tasks are only acknowledged; none of them creates a chunk.
  EXPECT_EQ(store_->GetChunkCount(), 0);
}

TEST_F(HandlerTest, StatusReportsTheStoreFigures) {
  HttpReply r = Do("GET", "/internal/status");
  EXPECT_EQ(r.body,
            "{\"code\":200,\"success\":true,\"data\":{\"avail_space\":1048576,\"chunk_count\":0,"
            "\"used_space\":0}}\n");
  Put("a", std::string(1000, 'x'));
  Put("b", std::string(24, 'y'));
  r = Do("GET", "/internal/status");
  EXPECT_EQ(r.status, 200);
  // 1000 + 24 = 1024 bytes used, and 1048576 - 1024 = 1047552 left: only the chunks' data counts
  // against the capacity.
  EXPECT_EQ(r.body,
            "{\"code\":200,\"success\":true,\"data\":{\"avail_space\":1047552,\"chunk_count\":2,"
            "\"used_space\":1024}}\n");
}

TEST_F(HandlerTest, HealthCheckIsABareObject) {
  api::Router health = api::BuildHealthRouter();
  health.Any("/health",
             [this](net::ResponseWriter& w, net::Request& r) { api_->HealthCheck(w, r); });
  // A second server beside the fixture's, using the same handler object. It is local, so it stops
  // before the fixture releases api_.
  LoopbackServer server(health.BuildHandler());
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    HttpReply r = server.Do(method, "/health");
    EXPECT_EQ(r.status, 200);
    // The fields stand at the top level, without the code, success and data wrapper of the other
    // replies.
    EXPECT_EQ(r.body, "{\"service\":\"brindlebox-storage\",\"status\":\"healthy\"}\n");
    EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
    // WholeReadSendsTheIndexedBytes finds this header on the internal router; the health router
    // must not add it.
    EXPECT_FALSE(r.Has("X-Frame-Options"));
  }
}

}  // namespace
}  // namespace bx::api
