// Faults under the real node process: a full disk, kill -9 in the middle of
// concurrent uploads, clients that vanish half-way through an upload. What
// was acknowledged must survive whole; what was not must leave nothing
// behind that blocks or corrupts a later write.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/raw_conn.h"

namespace bx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string WriteTarget(const std::string& id) {
  return "/internal/chunk/write?chunk_id=" + id + "&file_id=f&index=0";
}

// Files whose name ends in ".tmp" anywhere under `dir`.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

std::string StatusBody(int port) {
  return HttpCall(port, "GET", "/internal/status").body;
}

std::string ChunkCountField(int count) {
  return "\"chunk_count\":" + std::to_string(count) + ",";
}

// A tmpfs mounted for the life of the object; `ok()` is false (with the
// reason in `error()`) when mounting is not allowed here.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FaultInjectionTest, DiskFullFailsCleanlyAndRecoversWhenSpaceIsFreed) {
  FakeHttpServer master(Always(200));
  TempDir outer;
  const std::string root = outer.Join("small");
  TmpfsMount tmpfs(root, "size=1m,mode=0755");
  if (!tmpfs.ok()) {
    GTEST_SKIP() << "cannot mount a tmpfs for the chunk root (" << tmpfs.error()
                 << "); the disk-full test needs root with CAP_SYS_ADMIN";
  }
  // No capacity limit: the disk itself is what runs out.
  NodeHarness node(master.port(), "[storage]\nchunk_dir = " + root + "\ncapacity = 0\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  // 200 KiB chunks on a 1 MiB disk: a handful fit, then one does not.
  std::vector<std::pair<std::string, std::string>> stored;
  std::string failedID;
  std::string failedData;
  for (int i = 0; i < 10 && failedID.empty(); ++i) {
    std::string id = "full-" + std::to_string(i);
    std::string data = RandomBytes(200 * 1024, static_cast<uint32_t>(i));
    HttpReply w = HttpCall(node.port(), "POST", WriteTarget(id), data);
    if (w.status == 200) {
      stored.emplace_back(id, data);
      continue;
    }
    EXPECT_EQ(w.status, 500) << w.body;
    EXPECT_NE(w.body.find("写入分片数据失败"), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("no space left on device"), std::string::npos) << w.body;
    failedID = id;
    failedData = data;
  }
  ASSERT_FALSE(failedID.empty()) << "the disk never filled up";
  ASSERT_GE(stored.size(), 2u);

  // The failed upload left nothing: no temporary file, no index entry.
  EXPECT_TRUE(TempFiles(root).empty());
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/" + failedID).status, 404);
  EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/checksum/" + failedID).status, 404);
  EXPECT_NE(StatusBody(node.port()).find(ChunkCountField(static_cast<int>(stored.size()))),
            std::string::npos);

  // Reads, range reads and deletes keep working on the full disk.
  for (const auto& [id, data] : stored) {
    HttpReply r = HttpCall(node.port(), "GET", "/internal/chunk/read/" + id);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_TRUE(r.body == data) << id;
  }
  HttpReply range = HttpCall(node.port(), "GET", "/internal/chunk/read/" + stored[0].first, "",
                             {{"Range", "bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, stored[0].second.substr(10, 10));
  EXPECT_EQ(HttpCall(node.port(), "DELETE", "/internal/chunk/delete/" + stored[0].first).status,
            200);

  // With space freed, the chunk that did not fit goes in and reads back.
  HttpReply again = HttpCall(node.port(), "POST", WriteTarget(failedID), failedData);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(Sha256Hex(failedData)), std::string::npos);
  HttpReply back = HttpCall(node.port(), "GET", "/internal/chunk/read/" + failedID);
  EXPECT_TRUE(back.body == failedData);
  EXPECT_TRUE(TempFiles(root).empty());
  EXPECT_TRUE(p->Running());
  std::printf(
      "disk full: %zu chunks of 200 KiB fit on a 1 MiB tmpfs, the next was refused and "
      "went in once one was deleted\n",
      stored.size());
}

// Sends a POST whose body trickles in over `pieces` writes, then reads the
// reply until the server closes. Returns the raw reply ("" when the
// connection broke first).
std::string TrickleUpload(int port, const std::string& id, const std::string& data, int pieces,
                          std::chrono::milliseconds pause, std::atomic<bool>& connected) {
  RawConn c(port);
  if (!c.ok()) return "";
  connected = true;
  std::string head = "POST " + WriteTarget(id) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                     "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n";
  if (!c.Send(head)) return "";
  size_t piece = (data.size() + pieces - 1) / pieces;
  for (size_t off = 0; off < data.size(); off += piece) {
    if (!c.Send(std::string_view(data).substr(off, piece))) return "";
    std::this_thread::sleep_for(pause);
  }
  (void)c.WaitClosed(30s);
  return c.received();
}

TEST(FaultInjectionTest, KillNineDuringFiftyUploadsKeepsEveryAcknowledgedChunk) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port(), "[storage]\ncapacity = 0\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();

  constexpr int kUploads = 50;
  struct Upload {
    std::string id;
    std::string data;
    std::atomic<bool> connected{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> acked{false};
  };
  std::vector<Upload> uploads(kUploads);
  std::atomic<int> ackCount{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    uploads[i].id = "crash-" + std::to_string(i);
    uploads[i].data = RandomBytes(256 * 1024 + static_cast<size_t>(i), 1000u + i);
  }
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      Upload& u = uploads[i];
      // Staggered starts and a trickled body keep uploads in flight when
      // the node dies.
      std::this_thread::sleep_for(std::chrono::milliseconds(15 * i));
      std::string reply = TrickleUpload(node.port(), u.id, u.data, 8, 20ms, u.connected);
      // Acknowledged: 200 and the checksum of everything sent.
      if (StatusOf(reply) == 200 && reply.find(Sha256Hex(u.data)) != std::string::npos) {
        u.acked = true;
        ++ackCount;
      }
      u.finished = true;
    });
  }
  bool enough = WaitFor([&] { return ackCount.load() >= 15; }, 60s);
  int inFlight = 0;
  for (const Upload& u : uploads) inFlight += u.connected && !u.finished;
  ASSERT_TRUE(p->Signal(SIGKILL));
  auto st = p->Wait(20s);
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(enough) << p->Stdout();
  ASSERT_TRUE(st.has_value() && !st->exited && st->signal == SIGKILL);
  EXPECT_GT(inFlight, 0) << "no upload was in flight when the node was killed";

  auto p2 = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p2->Stdout();
  int indexed = 0;
  int acked = 0;
  std::vector<std::string> absent;
  for (const Upload& u : uploads) {
    HttpReply r = HttpCall(node.port(), "GET", "/internal/chunk/read/" + u.id, "", {}, 30s);
    if (u.acked) {
      ++acked;
      ASSERT_EQ(r.status, 200) << u.id << " was acknowledged and is gone";
      EXPECT_TRUE(r.body == u.data) << u.id << " reads back different bytes";
      HttpReply c = HttpCall(node.port(), "GET", "/internal/chunk/checksum/" + u.id);
      EXPECT_NE(c.body.find(Sha256Hex(u.data)), std::string::npos) << c.body;
    } else {
      // Not acknowledged: absent, or (the reply was lost with the process)
      // complete. Never a truncated chunk.
      EXPECT_TRUE(r.status == 404 || (r.status == 200 && r.body == u.data))
          << u.id << ": status " << r.status << ", " << r.body.size() << " bytes";
    }
    if (r.status == 200) {
      ++indexed;
    } else {
      absent.push_back(u.id);
    }
  }
  EXPECT_NE(StatusBody(node.port()).find(ChunkCountField(indexed)), std::string::npos);
  // Nothing half-written blocks the identifiers that did not make it.
  for (const std::string& id : absent) {
    const Upload& u = uploads[std::stoi(id.substr(6))];
    HttpReply w = HttpCall(node.port(), "POST", WriteTarget(id), u.data, {}, 30s);
    EXPECT_EQ(w.status, 200) << id << ": " << w.body;
  }
  std::printf(
      "kill -9: %d of %d uploads acknowledged, %d in flight at the kill, %d indexed after "
      "restart, %zu rewritten\n",
      acked, kUploads, inFlight, indexed, absent.size());
}

TEST(FaultInjectionTest, ClientVanishingMidUploadLeavesNoTraceAndFreesTheID) {
  FakeHttpServer master(Always(200));
  NodeHarness node(master.port(), "[storage]\ncapacity = 0\n");
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  const std::string chunks = node.dataDir() + "/chunks";
  const std::string data = RandomBytes(1 << 20, 7);

  struct Case {
    const char* name;
    bool chunked;
    bool reset;
  };
  for (Case c : {Case{"fin", false, false}, Case{"reset", false, true},
                 Case{"chunked-fin", true, false}, Case{"chunked-reset", true, true}}) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("gone-") + c.name;
    RawConn conn(node.port());
    ASSERT_TRUE(conn.ok());
    std::string head = "POST " + WriteTarget(id) + " HTTP/1.1\r\nHost: t\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    std::string part = data.substr(0, 300 * 1024);
    if (c.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      part = size + part + "\r\n";
    }
    ASSERT_TRUE(conn.Send(head + part));
    // The upload is under way: its temporary file exists.
    ASSERT_TRUE(WaitFor([&] { return !TempFiles(chunks).empty(); }, 10s));
    if (c.reset) {
      conn.Reset();
    } else {
      conn.Close();
    }
    EXPECT_TRUE(WaitFor([&] { return TempFiles(chunks).empty(); }, 10s))
        << "temporary file left behind";
    EXPECT_EQ(HttpCall(node.port(), "GET", "/internal/chunk/read/" + id).status, 404);
    // No reservation left: the same identifier is writable right away.
    HttpReply w = HttpCall(node.port(), "POST", WriteTarget(id), data);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(HttpCall(node.port(), "GET", "/internal/chunk/read/" + id).body == data);
  }
  EXPECT_NE(StatusBody(node.port()).find(ChunkCountField(4)), std::string::npos);
  EXPECT_TRUE(p->Running());
}

}  // namespace
}  // namespace bx::testing
