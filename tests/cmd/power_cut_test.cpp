// A power cut under the real node on a real file system. The chunk root lives
// on an ext4 image attached to a loop device. The loop device writes into the
// image file's page cache, so a plain read of the image file right after the
// last acknowledgement yields what the disk holds at that moment: everything
// the file system has sent to it (the node's flushes included), and nothing
// that still sits in the mounted file system's caches. That is the state a
// cut leaves on a disk that kept every write it had received; a disk that
// also loses or reorders unflushed writes is not modelled. Mounting the copy
// replays the journal, as a reboot would, and a fresh node on it must serve
// every acknowledged chunk and none of the deleted ones.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "testing/http_call.h"
#include "testing/node_harness.h"

namespace bx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr off_t kImageSize = 64 << 20;

// The full path of an executable found on PATH or in the sbin folders, which
// a root shell has but a test's environment may lack; "" when absent.
std::string FindTool(const std::string& name) {
  std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH"); path != nullptr)
    dirs = std::string(path) + ":" + dirs;
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct ToolResult {
  bool ok = false;  // exited with 0
  std::string output;
};

// Runs a system tool to its end (bounded; killed by its id when it hangs).
ToolResult RunTool(const std::string& program, std::vector<std::string> args) {
  ToolResult r;
  SpawnOptions options;
  options.args = std::move(args);
  auto p = Process::Spawn(program, std::move(options));
  auto st = p->Wait(60s);
  if (!st) {
    p->Signal(SIGKILL);
    p->Wait(10s);
  }
  r.ok = st && st->exited && st->code == 0;
  r.output = p->Stdout() + p->Stderr();
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r;
}

// An ext4 image attached to a loop device and mounted on a folder, for the
// life of the object (or until Release). `ok()` is false, with the reason in
// `error()`, when this machine cannot attach or mount it.
class LoopMount {
 public:
  LoopMount(const std::string& image, const std::string& dir) : dir_(dir) {
    if (::access("/dev/loop-control", F_OK) != 0) {
      error_ = "no /dev/loop-control";
      return;
    }
    losetup_ = FindTool("losetup");
    if (losetup_.empty()) {
      error_ = "no losetup";
      return;
    }
    ToolResult attach = RunTool(losetup_, {"--find", "--show", image});
    if (!attach.ok || !attach.output.starts_with("/dev/loop")) {
      error_ = "losetup --find --show failed: " + attach.output;
      return;
    }
    device_ = attach.output;
    fs::create_directories(dir);
    if (::mount(device_.c_str(), dir.c_str(), "ext4", 0, "data=ordered") != 0) {
      error_ = "mounting " + device_ + " failed: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~LoopMount() { Release(); }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

  // The device's counters: bytes written by requests that have completed,
  // and requests under way (whose bytes may already be in the image file).
  struct DeviceStats {
    int64_t written = -1;
    int64_t inFlight = -1;
  };
  DeviceStats Stats() const {
    std::ifstream in("/sys/block/" + fs::path(device_).filename().string() + "/stat");
    int64_t field[9] = {};
    for (int64_t& f : field) in >> f;
    if (!in) return {};
    return {field[6] * 512, field[8]};  // sectors written; I/Os in flight
  }

  // Unmounts and detaches. A clean unmount is retried for a while (a process
  // that just ended may still hold files) before the mount is detached lazily.
  void Release() {
    if (mounted_) {
      bool gone = WaitFor([&] { return ::umount2(dir_.c_str(), 0) == 0 || errno == EINVAL; }, 10s);
      if (!gone) ::umount2(dir_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    if (!device_.empty()) {
      try {
        ToolResult detach = RunTool(losetup_, {"-d", device_});
        if (!detach.ok) ADD_FAILURE() << "losetup -d " << device_ << ": " << detach.output;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "losetup -d " << device_ << ": " << e.what();
      }
      device_.clear();
    }
  }

 private:
  std::string dir_;
  std::string losetup_;
  std::string device_;
  bool mounted_ = false;
  std::string error_;
};

// Copies a file through ordinary reads, keeping all-zero blocks as holes so
// that the copy of a sparse image stays small. "" on success, else why not.
std::string CopyThroughPageCache(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string err;
  if (in < 0 || out < 0) err = std::string("open: ") + std::strerror(errno);
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  while (err.empty()) {
    ssize_t n = ::pread(in, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = std::string("read: ") + std::strerror(errno);
    if (n <= 0) break;
    bool zero = std::all_of(buf.begin(), buf.begin() + n, [](char c) { return c == 0; });
    if (!zero && ::pwrite(out, buf.data(), static_cast<size_t>(n), off) != n) {
      err = std::string("write: ") + std::strerror(errno);
    }
    off += n;
  }
  if (err.empty() && ::ftruncate(out, off) != 0)
    err = std::string("truncate: ") + std::strerror(errno);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return err;
}

// Regular files under `dir` with their sizes, one a line; "" when none.
std::string ListFiles(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    out += "  " + it->path().string() + " (" + std::to_string(it->file_size()) + " bytes)\n";
  }
  return out;
}

struct Chunk {
  std::string id;
  std::string data;
  bool deleted = false;
};

// What a fresh node found on the disk that the cut left behind.
struct AfterCut {
  std::vector<Chunk> chunks;
  int kept = 0;                          // chunks acknowledged and not deleted
  int64_t keptBytes = 0;                 // their data
  int64_t deviceBytes = 0;               // written to the device from the first upload to the cut
  int64_t inFlight = 0;                  // device requests under way right after the cut
  std::vector<std::string> lost;         // kept chunks not served whole, and what came instead
  std::vector<std::string> resurrected;  // deleted chunks still served
  std::string quarantine;                // files set aside at start-up
  std::string statusBody;
  std::string nodeLog;
};

// Uploads ten chunks at once, deletes two, copies the image right after the
// last acknowledgement, and reads everything back from a node on the copy.
// The node runs with its default configuration, or with sync_writes off when
// `syncWrites` is false. Skips the calling test when loop devices or mounting
// are unavailable.
void RunPowerCut(bool syncWrites, AfterCut& out) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device and mounting need root";
  const std::string mkfs = FindTool("mkfs.ext4");
  if (mkfs.empty()) GTEST_SKIP() << "no mkfs.ext4 here (e2fsprogs)";

  TempDir work;
  const std::string image = work.Join("disk.img");
  const std::string cut = work.Join("cut.img");
  const std::string mnt = work.Join("mnt");
  const std::string root = mnt + "/store";
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, kImageSize), 0) << std::strerror(errno);
    ::close(fd);
  }
  // Inode tables and journal zeroed now, so no background initialisation
  // writes to the device while the image is being copied.
  ToolResult made =
      RunTool(mkfs, {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
  ASSERT_TRUE(made.ok) << made.output;

  FakeHttpServer master(Always(200));
  // Flushing is the default, and it is the default that is put to the test.
  NodeHarness node(master.port(), "[storage]\nchunk_dir = " + root + "\ncapacity = 0\n" +
                                      (syncWrites ? "" : "sync_writes = false\n"));

  std::vector<Chunk>& chunks = out.chunks;
  for (int i = 0; i < 8; ++i) {
    chunks.push_back({"big-" + std::to_string(i), RandomBytes(1 << 20, 100u + i)});
  }
  chunks.push_back({"one-byte", RandomBytes(1, 200)});
  chunks.push_back({"page-and-a-bit", RandomBytes(4097, 201)});
  chunks.push_back({"small-deleted", RandomBytes(1000, 202)});
  chunks[2].deleted = true;
  chunks.back().deleted = true;
  for (const Chunk& c : chunks) {
    if (c.deleted) continue;
    ++out.kept;
    out.keptBytes += static_cast<int64_t>(c.data.size());
  }

  {
    LoopMount disk(image, mnt);
    if (!disk.ok()) {
      GTEST_SKIP() << "cannot attach and mount an ext4 image here (" << disk.error()
                   << "); the power-cut test needs loop devices and root with CAP_SYS_ADMIN";
    }
    // Declared after the mount so that, on an early return, the node ends
    // before the file system is unmounted.
    auto p = node.Start();
    ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
    const int64_t before = disk.Stats().written;

    std::vector<HttpReply> writes(chunks.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < chunks.size(); ++i) {
      clients.emplace_back([&, i] {
        writes[i] =
            HttpCall(node.port(), "POST",
                     "/internal/chunk/write?chunk_id=" + chunks[i].id + "&file_id=f&index=0",
                     chunks[i].data, {}, 30s);
      });
    }
    for (std::thread& t : clients) t.join();
    for (size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(writes[i].status, 200) << chunks[i].id << ": " << writes[i].body;
      ASSERT_NE(writes[i].body.find(Sha256Hex(chunks[i].data)), std::string::npos)
          << writes[i].body;
    }
    std::vector<HttpReply> deletes(chunks.size());
    clients.clear();
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!chunks[i].deleted) continue;
      clients.emplace_back([&, i] {
        deletes[i] =
            HttpCall(node.port(), "DELETE", "/internal/chunk/delete/" + chunks[i].id, "", {}, 30s);
      });
    }
    for (std::thread& t : clients) t.join();

    // The cut: nothing is stopped or synced first.
    const std::string copied = CopyThroughPageCache(image, cut);
    const LoopMount::DeviceStats stats = disk.Stats();
    out.deviceBytes = stats.written - before;
    out.inFlight = stats.inFlight;
    ASSERT_EQ(copied, "");
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (chunks[i].deleted) {
        ASSERT_EQ(deletes[i].status, 200) << deletes[i].body;
      }
    }
    // The chunks really went to the mounted file system.
    ASSERT_TRUE(fs::is_regular_file(root + "/chunks/" + chunks[0].id + ".dat"))
        << ListFiles(mnt) << p->Stdout();

    ASSERT_TRUE(p->Signal(SIGTERM));
    auto st = p->Wait(40s);
    ASSERT_TRUE(st.has_value()) << "the node did not stop on SIGTERM";
    disk.Release();
  }

  LoopMount after(cut, mnt);
  ASSERT_TRUE(after.ok()) << "mounting the copy failed: " << after.error();
  auto p = node.Start();
  ASSERT_TRUE(node.WaitHealthy()) << p->Stdout();
  for (const Chunk& c : chunks) {
    HttpReply r = HttpCall(node.port(), "GET", "/internal/chunk/read/" + c.id, "", {}, 30s);
    if (c.deleted) {
      if (r.status != 404) out.resurrected.push_back(c.id + ": " + std::to_string(r.status));
      continue;
    }
    HttpReply sum = HttpCall(node.port(), "GET", "/internal/chunk/checksum/" + c.id);
    const bool whole = r.status == 200 && r.body == c.data;
    const bool sumOk = sum.body.find(Sha256Hex(c.data)) != std::string::npos;
    std::error_code ec;
    const bool onDisk = fs::file_size(root + "/chunks/" + c.id + ".dat", ec) == c.data.size();
    if (!whole || !sumOk || !onDisk) {
      out.lost.push_back(c.id + ": read " + std::to_string(r.status) +
                         (r.status == 200 && !whole ? " with other bytes" : "") +
                         (sumOk ? "" : ", checksum " + std::to_string(sum.status)) +
                         (onDisk ? "" : ", no data file of its size on the disk"));
    }
  }
  out.quarantine = ListFiles(root + "/quarantine");
  out.statusBody = HttpCall(node.port(), "GET", "/internal/status").body;
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(p->Wait(40s).has_value()) << "the node on the copy did not stop on SIGTERM";
  out.nodeLog = p->Stdout();
}

std::string Lines(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += "  " + item + "\n";
  return s;
}

TEST(PowerCutTest, AcknowledgedChunksAndDeletesSurviveACutOnExt4) {
  AfterCut cut;
  RunPowerCut(/*syncWrites=*/true, cut);
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_TRUE(cut.lost.empty()) << "acknowledged chunks lost in the cut:\n"
                                << Lines(cut.lost) << cut.nodeLog;
  EXPECT_TRUE(cut.resurrected.empty()) << "deleted chunks back after the cut:\n"
                                       << Lines(cut.resurrected) << cut.nodeLog;
  EXPECT_TRUE(cut.quarantine.empty()) << "start-up recovery set files aside:\n"
                                      << cut.quarantine << cut.nodeLog;
  EXPECT_NE(cut.statusBody.find("\"chunk_count\":" + std::to_string(cut.kept) + ","),
            std::string::npos)
      << cut.statusBody;
  std::printf(
      "power cut with the default sync_writes: %lld bytes written to the device for %lld kept\n",
      static_cast<long long>(cut.deviceBytes), static_cast<long long>(cut.keptBytes));
}

// The same cut without flushing shows that the copy really is the disk and
// not the file system's cache, i.e. that the test above can fail. It asserts
// the loss only when, by the time of the copy, the device had received less
// than the kept data and had no request under way: the loss is then certain.
// A sync from elsewhere on the machine may write the data back first, and
// then the run proves nothing.
TEST(PowerCutTest, WithoutSyncWritesTheCutLosesAcknowledgedChunks) {
  AfterCut cut;
  RunPowerCut(/*syncWrites=*/false, cut);
  if (IsSkipped() || HasFatalFailure()) return;
  if (cut.deviceBytes >= cut.keptBytes || cut.inFlight != 0) {
    GTEST_SKIP() << cut.deviceBytes << " bytes written to the device (" << cut.inFlight
                 << " requests under way) for " << cut.keptBytes
                 << " bytes kept: something wrote the cache back (a sync elsewhere on the "
                    "machine?), so this run cannot show a loss";
  }
  EXPECT_FALSE(cut.lost.empty()) << "every chunk survived although only " << cut.deviceBytes
                                 << " of " << cut.keptBytes
                                 << " bytes reached the device: the copy is not what a cut "
                                    "leaves\n"
                                 << cut.nodeLog;
  std::printf(
      "power cut without sync_writes: %lld bytes written to the device for %lld kept; %zu "
      "of %d kept chunks lost:\n%s",
      static_cast<long long>(cut.deviceBytes), static_cast<long long>(cut.keptBytes),
      cut.lost.size(), cut.kept, Lines(cut.lost).c_str());
}

}  // namespace
}  // namespace bx::testing
