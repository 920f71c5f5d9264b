// Hostile values inside well-formed requests: chunk identifiers that try to
// leave the store, overlong identifiers, and Range values at the edges of
// 64-bit integers. Each is refused or answered as the API's rules say, and
// no file outside the chunk root is touched.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/http_call.h"
#include "testing/node_harness.h"

namespace bx::testing {
namespace {

namespace fs = std::filesystem;

// Every regular file under `dir` with its size and modification time,
// skipping the store's own folders and the log folder.
std::map<std::string, std::pair<uintmax_t, int64_t>> Snapshot(
    const std::string& dir, const std::vector<std::string>& skip) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    std::string p = it->path().string();
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || p == s;
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    struct stat st {};
    ::stat(p.c_str(), &st);
    out[p] = {static_cast<uintmax_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST(HostileInputTest, IdentifiersThatClimbOutOfTheStoreTouchNothingOutside) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  // Bait where a climbing identifier would land: beside the chunk root and
  // beside its folders, under every name the store derives from an id.
  for (const std::string& where : {node.dir().path(), node.dataDir()}) {
    fs::create_directories(where);
    for (const char* name : {"victim.dat", "victim.json", "victim.sha256", "victim.dat.tmp"}) {
      WriteAll(where + "/" + name, "bait");
    }
  }
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  const std::string root = node.dataDir();
  const std::vector<std::string> storeDirs = {root + "/chunks", root + "/meta", root + "/checksums",
                                              node.dir().Join("logs")};
  const auto before = Snapshot(node.dir().path(), storeDirs);

  const std::string w = "/internal/chunk/write?file_id=f&chunk_id=";
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* bodyHas;  // "" = not checked
  };
  const std::string overlong(300, 'o');
  const Case cases[] = {
      // Writes: the store refuses separators and NUL before touching anything.
      {"POST", w + "../../victim", 500, "[BX0010]"},
      {"POST", w + "..%2F..%2Fvictim", 500, "[BX0010]"},
      {"POST", w + "..%5C..%5Cvictim", 500, "[BX0010]"},
      {"POST", w + "%2Ftmp%2Fvictim", 500, "[BX0010]"},
      {"POST", w + "victim%00.json", 500, "[BX0010]"},
      {"POST", w + "victim%00", 500, "[BX0010]"},
      // Too long for its file names: refused before any file is made, and
      // no path of the server's in the reply.
      {"POST", w + overlong, 500, "[BX0010]"},
      {"POST", w + std::string(100000, 'L'), 500, "[BX0010]"},
      // Deletes by path: separators arrive decoded and are refused; dot
      // segments are cleaned away by the multiplexer's redirect first.
      {"DELETE", "/internal/chunk/delete/..%2F..%2Fvictim", 301, ""},
      {"DELETE", "/internal/chunk/delete/%2e%2e/%2e%2e/victim", 301, ""},
      {"DELETE", "/internal/chunk/delete/a%2Fb", 500, "[BX0010]"},
      {"DELETE", "/internal/chunk/delete/..%5C..%5Cvictim", 500, "[BX0010]"},
      {"DELETE", "/internal/chunk/delete/victim%00", 500, "[BX0010]"},
      {"DELETE", "/internal/chunk/delete/" + overlong, 200, "deleted"},
      // Reads and checksums only look identifiers up in the index.
      {"GET", "/internal/chunk/read/..%5C..%5Cvictim", 404, "[BX0005]"},
      {"GET", "/internal/chunk/read/a%2F..%2F..%2Fvictim", 301, ""},
      {"GET", "/internal/chunk/read/victim%00", 404, "[BX0005]"},
      {"GET", "/internal/chunk/read/" + overlong, 404, "[BX0005]"},
      {"GET", "/internal/chunk/checksum/..%5Cvictim", 404, "[BX0005]"},
      {"GET", "/internal/chunk/read/%2e%2e%5Cvictim", 404, "[BX0005]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 80));
    HttpReply r =
        HttpCall(node.port(), c.method, c.target, c.method == std::string("POST") ? "x" : "");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (*c.bodyHas) {
      EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body.substr(0, 200);
    }
    EXPECT_EQ(r.body.find(root), std::string::npos) << r.body.substr(0, 200);
    if (r.status == 301) {
      // The cleaned target stays inside /internal or leaves the API.
      std::string loc = r.Get("location");
      EXPECT_EQ(loc.find(".."), std::string::npos) << loc;
      HttpReply f = HttpCall(node.port(), c.method, loc);
      EXPECT_TRUE(f.status == 404 || f.status == 301 || f.status == 200) << loc << " " << f.status;
    }
  }
  // A plain identifier named like the bait only ever names files inside the
  // store.
  ASSERT_EQ(HttpCall(node.port(), "POST", w + "victim", "inside").status, 200);
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/victim").body, "inside");
  ASSERT_EQ(HttpCall(node.port(), "DELETE", "/internal/chunk/delete/victim").status, 200);
  // "." and ".." could be stored but never named in a request path again.
  for (const char* id : {".", ".."}) {
    HttpReply r = HttpCall(node.port(), "POST", w + id, "dots");
    EXPECT_EQ(r.status, 500) << id;
    EXPECT_NE(r.body.find("[BX0010]"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(fs::exists(root + "/chunks/...dat"));

  EXPECT_EQ(Snapshot(node.dir().path(), storeDirs), before);
  // The store's folders hold only flat files it named itself.
  for (const std::string& d : {root + "/chunks", root + "/meta", root + "/checksums"}) {
    for (const auto& e : fs::directory_iterator(d)) {
      EXPECT_TRUE(e.is_regular_file()) << e.path();
    }
  }
  EXPECT_TRUE(p->Running());
}

TEST(HostileInputTest, RangeValuesAtTheEdgesOf64BitIntegers) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port());
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(
      HttpCall(node.port(), "POST", "/internal/chunk/write?chunk_id=r&file_id=f", data).status,
      200);

  const std::string kMax = "9223372036854775807";
  const std::string kOver = "9223372036854775808";
  struct Case {
    std::string range;
    int status;
    std::string body;          // 206: the bytes; otherwise text the body holds
    std::string contentRange;  // 206 only
  };
  const Case cases[] = {
      {"bytes=0-" + kMax, 206, data, "bytes 0-999/1000"},
      {"bytes=990-" + kMax, 206, data.substr(990), "bytes 990-999/1000"},
      // Starting past the end: nothing to send, still 206.
      {"bytes=" + kMax + "-" + kMax, 206, "", "bytes " + kMax + "-9223372036854775806/" + kMax},
      {"bytes=9223372036854775806-" + kMax, 206, "",
       "bytes 9223372036854775806-9223372036854775805/9223372036854775806"},
      {"bytes=1000-1000", 206, "", "bytes 1000-999/1000"},
      // Open ranges resolve against the size: nothing left is a store error.
      {"bytes=" + kMax + "-", 500, "偏移量超出文件大小", ""},
      {"bytes=1000-", 500, "偏移量超出文件大小", ""},
      // An end below the start reads to the end; so does a length that wraps.
      {"bytes=5-0", 206, data.substr(5), "bytes 5-999/1000"},
      {"bytes=" + kMax + "-0", 500, "偏移量超出文件大小", ""},
      {"bytes=0-" + kMax.substr(0, 18), 206, data, "bytes 0-999/1000"},
      {"bytes=+5-+9", 206, data.substr(5, 5), "bytes 5-9/10"},
      {"bytes=" + kOver + "-", 400, "无效的Range起始位置", ""},
      {"bytes=0-" + kOver, 400, "无效的Range结束位置", ""},
      {"bytes=99999999999999999999999999-1", 400, "无效的Range起始位置", ""},
      {"bytes=-9223372036854775808-", 400, "无效的Range格式", ""},
      {"bytes=-500", 400, "无效的Range起始位置", ""},
      {"bytes=0-1,5-9", 400, "无效的Range格式", ""},
      {"bytes= 1-2", 400, "无效的Range起始位置", ""},
      {"Bytes=1-2", 400, "无效的Range头", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpReply r = HttpCall(node.port(), "GET", "/internal/chunk/read/r", "", {{"Range", c.range}});
    ASSERT_TRUE(r.ok) << "no complete reply";
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Get("content-length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.Get("content-range"), c.contentRange);
    } else {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    }
  }
  // Node still up and the chunk unharmed.
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/r").body, data);
  EXPECT_TRUE(p->Running());
}

}  // namespace
}  // namespace bx::testing
