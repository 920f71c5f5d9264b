// The node killed (SIGKILL) in the middle of its start-up recovery, and
// started again. Recovery moves files one by one, so a kill leaves any mix
// of moved and unmoved files behind; whatever the mix, the next start must
// come up, index exactly the chunks that were whole, serve their bytes, keep
// every file's bytes inside the data folder, and leave nothing for a third
// start to do. Each store tree is made big enough (thousands of files to set
// aside) that the kill lands while recovery is still moving them.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/raw_conn.h"
#include "testing/tree_snapshot.h"

namespace bx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Under AddressSanitizer on a busy machine a start over thousands of files
// takes a few seconds; these bounds only stop a hung node from hanging the
// test.
constexpr auto kStartBound = 60s;
constexpr auto kExitBound = 40s;

// Log lines of a start: every record read (after the count), and recovery
// done, when it had anything to remove or set aside.
const std::string kLoaded = " 个分片元数据";
const std::string kRecoveryDone = "启动恢复完成: ";

// ---------------------------------------------------------------------------
// Trees as lstat sees them: links and pipes are never followed or opened.

using bx::testing::TreeDiff;
using Entry = bx::testing::TreeEntry;
using Tree = bx::testing::Tree;

// The node's own index of a clean stop is written and removed by design; it
// is no file the store holds for anybody.
constexpr std::string_view kCleanStopIndex = "clean-stop.index";

Tree Snapshot(const std::string& root) {
  Tree out = bx::testing::SnapshotTree(root);
  out.erase(std::string(kCleanStopIndex));
  return out;
}

// What a start may never lose: the bytes of every regular file but the
// temporaries (the only files recovery removes), and every link and pipe,
// wherever in the tree they end up; nullopt for the rest. Folders are left
// out: recovery makes quarantine/ and its folders.
std::optional<std::string> KeptAs(const std::string& path, const Entry& e) {
  if (e.kind == 'd' || (e.kind == 'f' && path.ends_with(".tmp"))) return std::nullopt;
  return std::string(1, e.kind) + " " + e.data;
}

// What `a` keeps and `b` does not, as multisets: each item by a path `a`
// had it under.
std::vector<std::string> Missing(const Tree& a, const Tree& b) {
  std::multiset<std::string> left;
  for (const auto& [path, e] : b) {
    if (std::optional<std::string> key = KeptAs(path, e)) left.insert(std::move(*key));
  }
  std::vector<std::string> out;
  for (const auto& [path, e] : a) {
    std::optional<std::string> key = KeptAs(path, e);
    if (!key) continue;
    if (auto it = left.find(*key); it != left.end()) {
      left.erase(it);
    } else {
      out.push_back(path);
    }
  }
  return out;
}

std::string Lines(const std::vector<std::string>& items, size_t limit = 20) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += "  " + items[i] + "\n";
  if (items.size() > limit) out += "  ... " + std::to_string(items.size() - limit) + " more\n";
  return out;
}

// The end of a node's log: with thousands of files set aside, the whole of
// it would bury a failure's message.
std::string Tail(const std::string& log, size_t lines = 30) {
  size_t at = log.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = log.rfind('\n', at - 1);
  }
  return at == std::string::npos || at == 0 ? log : "...\n" + log.substr(at + 1);
}

// ---------------------------------------------------------------------------
// A store tree arranged by hand next to the chunks a first run uploaded.

// A chunk's record as the node writes it (MarshalIndent with two spaces, no
// time stamp); the first run checks this against the node's own records.
std::string RecordText(const std::string& id, int64_t index, const std::string& data) {
  return "{\n  \"chunk_id\": \"" + id + "\",\n  \"file_id\": \"file-" + id +
         "\",\n  \"index\": " + std::to_string(index) +
         ",\n  \"size\": " + std::to_string(data.size()) + ",\n  \"checksum\": \"" +
         Sha256Hex(data) + "\",\n  \"checksum_type\": \"sha256\",\n  \"stored_at\": \"\"\n}";
}

class Arranger {
 public:
  Arranger(std::string root, std::string outside, uint32_t seed)
      : root_(std::move(root)), outside_(std::move(outside)), seed_(seed) {}

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Outside(const std::string& name) const { return outside_ + "/" + name; }
  static std::string Num(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%05d", i);
    return buf;
  }
  // Bytes of a length up to `max`, other bytes at every call (but for the
  // empty ones).
  std::string Bytes(size_t max) {
    const uint32_t n = ++made_;
    return RandomBytes(static_cast<size_t>((seed_ + n * 2654435761u) % (max + 1)), seed_ + n);
  }

  // A chunk's data and checksum file; returns its record's text, which is
  // left for the caller to place.
  std::string DataOf(const std::string& id, std::string& data) {
    data = Bytes(3000);
    WriteAll(Path("chunks/" + id + ".dat"), data);
    WriteAll(Path("checksums/" + id + ".sha256"), "sha256:" + Sha256Hex(data));
    return RecordText(id, ++index_, data);
  }
  // A whole chunk, its record under `recordName` (its own name when empty).
  // Returns the record's text.
  std::string Whole(const std::string& id, const std::string& recordName = "") {
    std::string data;
    std::string record = DataOf(id, data);
    WriteAll(Path("meta/" + (recordName.empty() ? id + ".json" : recordName)), record);
    whole[id] = std::move(data);
    return record;
  }
  // A data file that no record names, maybe with a checksum file and a
  // block-checksum file (whose content recovery never looks at).
  void Orphan(const std::string& id, bool withChecksum, bool withBlockSums) {
    std::string data = Bytes(200);
    WriteAll(Path("chunks/" + id + ".dat"), data);
    if (withChecksum) WriteAll(Path("checksums/" + id + ".sha256"), "sha256:" + Sha256Hex(data));
    if (withBlockSums) WriteAll(Path("blocksums/" + id + ".crc32c"), Bytes(100));
    Gone(id);
  }
  // A record whose data file is missing, or (`otherSize`) one byte longer
  // than the record says.
  void RecordWithoutData(const std::string& id, bool otherSize) {
    std::string data = Bytes(200);
    WriteAll(Path("meta/" + id + ".json"), RecordText(id, ++index_, data));
    if (otherSize) WriteAll(Path("chunks/" + id + ".dat"), data + "+");
    Gone(id);
  }
  // An identifier never to be indexed; `odd` for the few that are not bulk.
  void Gone(const std::string& id, bool odd = false) {
    gone.insert(id);
    if (odd) oddGone.insert(id);
  }
  void Fifo(const std::string& rel) const {
    ASSERT_EQ(::mkfifo(Path(rel).c_str(), 0600), 0) << rel << ": " << std::strerror(errno);
  }

  std::map<std::string, std::string> whole;  // id -> bytes: to be served
  std::set<std::string> gone;                // ids never to be indexed
  std::set<std::string> oddGone;             // ... of them, those not made in bulk

 private:
  std::string root_;
  std::string outside_;
  uint32_t seed_;
  uint32_t made_ = 0;
  int64_t index_ = 0;
};

// ---------------------------------------------------------------------------
// Shapes of damage. Each adds thousands of things to set aside (so that
// recovery takes a while) around a few odd ones, and names a path whose
// change shows that recovery is under way.

struct Shape {
  const char* name;
  std::function<void(Arranger&)> build;
  // The kill comes once this path (relative to the data folder) exists, or,
  // with `gone`, once it has been moved away.
  std::string watch;
  bool gone;
};

// Orphan data files and records whose data is missing or of another size,
// with leftover temporaries in every folder, and files an earlier recovery
// set aside under the names this one will use. The kill comes a hundred
// orphans in, after every broken record has gone.
void OrphansAndRecordsWithoutData(Arranger& a) {
  for (int i = 0; i < 150; ++i) a.Whole("h" + Arranger::Num(i));
  for (int i = 0; i < 1000; ++i) a.RecordWithoutData("r" + Arranger::Num(i), i % 4 == 0);
  for (int i = 0; i < 1200; ++i) a.Orphan("o" + Arranger::Num(i), i % 2 == 0, i % 3 == 0);
  for (int i = 0; i < 100; ++i) {
    WriteAll(a.Path("checksums/k" + Arranger::Num(i) + ".sha256"),
             "sha256:" + Sha256Hex(a.Bytes(9)));
    a.Gone("k" + Arranger::Num(i));
  }
  for (const char* rel : {"chunks/h00001.dat.tmp", "chunks/zz.dat.tmp", "meta/h00002.json.tmp",
                          "meta/zz.json.tmp", "checksums/h00003.sha256.tmp"}) {
    WriteAll(a.Path(rel), a.Bytes(100));
  }
  for (const char* sub : {"chunks", "meta", "checksums"}) {
    fs::create_directories(a.Path(std::string("quarantine/") + sub));
  }
  for (int i = 0; i < 300; i += 7) {
    for (const std::string& rel : {"quarantine/chunks/o" + Arranger::Num(i) + ".dat",
                                   "quarantine/chunks/o" + Arranger::Num(i) + ".dat.1",
                                   "quarantine/meta/r" + Arranger::Num(i) + ".json",
                                   "quarantine/checksums/o" + Arranger::Num(i) + ".sha256"}) {
      WriteAll(a.Path(rel), a.Bytes(100));
    }
  }
}

// Whole chunks whose records are under other names: moved away, copied to a
// second name that sorts before or after their own, a chain whose renames
// free each other's names only one at a time, a cycle that no rename can
// undo, and a record whose own name a pipe stands on. The kill comes as the
// renames begin, after every duplicate has been set aside.
void RecordsUnderOtherNames(Arranger& a) {
  for (int i = 0; i < 400; ++i) {
    const std::string id = "m" + Arranger::Num(i);
    a.Whole(id, "moved-" + id + ".json");
  }
  for (int i = 0; i < 300; ++i) {
    // "-copy" sorts before ".json", "~copy" after: the later name wins, the
    // other record is set aside.
    const std::string id = "d" + Arranger::Num(i);
    const std::string record = a.Whole(id);
    WriteAll(a.Path("meta/" + id + (i % 2 == 0 ? "-copy.json" : "~copy.json")), record);
  }
  // x1 at x1-away.json, x2 at x1.json, x3 at x2.json: only x3's own name is
  // free at first.
  a.Whole("x1", "x1-away.json");
  a.Whole("x2", "x1.json");
  a.Whole("x3", "x2.json");
  // y1 and y2 each under the other's name.
  a.Whole("y1", "y2.json");
  a.Whole("y2", "y1.json");
  a.Whole("n1", "n1-elsewhere.json");
  a.Fifo("meta/n1.json");
  // Orphans, set aside after the renames: much is left to do at the kill.
  for (int i = 0; i < 800; ++i) a.Orphan("o" + Arranger::Num(i), i % 2 == 0, i % 3 == 0);
}

// Things that are not files under the names of data files and records: a
// folder, pipes and links, one of them leading out of the data folder to a
// record and one to bytes of exactly the recorded size. None may be
// followed, opened or lost. The kill comes at the first set-aside.
void Strangers(Arranger& a) {
  for (int i = 0; i < 100; ++i) a.Whole("h" + Arranger::Num(i));
  for (int i = 0; i < 1000; ++i) a.RecordWithoutData("r" + Arranger::Num(i), i % 4 == 0);
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "o" + Arranger::Num(i);
    if (i == 600) {
      fs::create_directories(a.Path("chunks/" + id + ".dat"));
      WriteAll(a.Path("chunks/" + id + ".dat/inside"), a.Bytes(100));
      a.Gone(id, true);
    } else if (i == 601) {
      a.Fifo("chunks/" + id + ".dat");
      a.Gone(id, true);
    } else if (i == 602) {
      WriteAll(a.Outside("target"), a.Bytes(100));
      fs::create_symlink(a.Outside("target"), a.Path("chunks/" + id + ".dat"));
      a.Gone(id, true);
    } else {
      a.Orphan(id, i % 2 == 0, i % 3 == 0);
    }
  }
  std::string bytes;
  // A pipe as a record, beside the chunk's data and checksum.
  a.DataOf("p1", bytes);
  a.Fifo("meta/p1.json");
  a.Gone("p1", true);
  // A link out of the data folder to a valid record of a chunk whose data
  // is here.
  WriteAll(a.Outside("record-p2.json"), a.DataOf("p2", bytes));
  fs::create_symlink(a.Outside("record-p2.json"), a.Path("meta/p2.json"));
  a.Gone("p2", true);
  // A link in place of a data file, to other bytes of the recorded size.
  WriteAll(a.Path("meta/p3.json"), a.DataOf("p3", bytes));
  WriteAll(a.Outside("data-p3"), std::string(bytes.size(), 'D'));
  fs::remove(a.Path("chunks/p3.dat"));
  fs::create_symlink(a.Outside("data-p3"), a.Path("chunks/p3.dat"));
  a.Gone("p3", true);
  // A folder as a record.
  fs::create_directories(a.Path("meta/p4.json"));
  WriteAll(a.Path("meta/p4.json/inside"), a.Bytes(100));
  a.Gone("p4", true);
  // A link as a record, to another chunk's record in the store.
  fs::create_symlink("h00011.json", a.Path("meta/p5.json"));
  a.Gone("p5", true);
  // Whole chunks with a pipe as their checksum or block-checksum file:
  // still whole.
  fs::remove(a.Path("checksums/h00010.sha256"));
  a.Fifo("checksums/h00010.sha256");
  a.Fifo("blocksums/h00012.crc32c");
}

void PrintTo(const Shape& shape, std::ostream* os) {
  *os << shape.name;
}

const Shape kShapes[] = {
    {"OrphansAndRecordsWithoutData", OrphansAndRecordsWithoutData, "chunks/o00100.dat", true},
    {"RecordsUnderOtherNames", RecordsUnderOtherNames, "meta/moved-m00000.json", true},
    {"Strangers", Strangers, "quarantine", false},
};

// ---------------------------------------------------------------------------
// Talking to the node.

// GETs on one kept-alive connection, opened again when the node closes it.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  HttpReply Get(const std::string& target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_) conn_ = RawConn::Connect(port_);
      if (!conn_) return {};
      if (!conn_->Send("GET " + target + " HTTP/1.1\r\nHost: node\r\n\r\n")) {
        conn_.reset();
        continue;
      }
      HttpReply r = conn_->ReadReply(false, 10s);
      if (!r.ok || !r.keep_alive) conn_.reset();
      if (r.ok) return r;
    }
    return {};
  }

 private:
  int port_;
  std::unique_ptr<RawConn> conn_;
};

// The chunk count the node reports in /internal/status; -1 when absent.
int64_t ChunkCount(int port) {
  HttpReply s = HttpCall(port, "GET", "/internal/status");
  const std::string key = "\"chunk_count\":";
  size_t at = s.body.find(key);
  if (s.status != 200 || at == std::string::npos) return -1;
  return std::strtoll(s.body.c_str() + at + key.size(), nullptr, 10);
}

// What a failure's message shows of a running node: its errors and the end
// of its log, as they are by then.
std::string Report(const Process& p) {
  std::string out = "node errors:\n";
  for (const std::string& m : LogMessages(p.Stdout())) {
    if (m.starts_with("[ERROR]") || m.starts_with("[FATAL]")) out += "  " + m + "\n";
  }
  return out + "standard error:\n" + Tail(p.Stderr(), 10) + "log:\n" + Tail(p.Stdout());
}

// Every whole chunk served byte-exact, and nothing else indexed: the count
// the node reports is theirs. Of the thousands of identifiers set aside in
// bulk a sample is asked for too, and every odd one.
void CheckIndex(int port, const Arranger& a, const Process& p) {
  const auto& whole = a.whole;
  Client c(port);
  std::vector<std::string> wrong;
  for (const auto& [id, data] : whole) {
    HttpReply r = c.Get("/internal/chunk/read/" + id);
    if (r.status != 200 || r.body != data) {
      wrong.push_back(id + ": " + std::to_string(r.status) +
                      (r.status == 200 ? " with other bytes" : ""));
    }
  }
  EXPECT_TRUE(wrong.empty()) << "whole chunks not served:\n" << Lines(wrong) << Report(p);
  wrong.clear();
  size_t n = 0;
  for (const std::string& id : a.gone) {
    if (n++ % 16 != 0 && !a.oddGone.contains(id)) continue;
    HttpReply r = c.Get("/internal/chunk/read/" + id);
    if (r.status != 404) wrong.push_back(id + ": " + std::to_string(r.status));
  }
  EXPECT_TRUE(wrong.empty()) << "chunks that were never whole, not refused as unknown:\n"
                             << Lines(wrong) << Report(p);
  EXPECT_EQ(ChunkCount(port), static_cast<int64_t>(whole.size())) << Report(p);
}

std::vector<std::string> Warnings(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& m : LogMessages(log)) {
    if (m.starts_with("[WARN]")) out.push_back(m);
  }
  return out;
}

// Waits (bounded) until the node answers on its health port and then on its
// API port: the two listeners come up on threads of their own, in no set
// order, so a health answer alone does not mean that the API takes calls.
bool WaitServing(NodeHarness& node) {
  return node.WaitHealthy(kStartBound) &&
         WaitFor([&] { return HttpCall(node.port(), "GET", "/internal/status").status == 200; },
                 kStartBound);
}

// Stops a node by its id and reaps it; the status it ended with.
ExitStatus Stop(Process& p, int signo) {
  p.Signal(signo);
  std::optional<ExitStatus> st = p.Wait(kExitBound);
  EXPECT_TRUE(st) << "the node did not end on signal " << signo;
  return st.value_or(ExitStatus{});
}

// ---------------------------------------------------------------------------

enum class KillAt { kWatchedChange, kRandomDelay };

struct KillReport {
  std::chrono::milliseconds after{0};  // from the spawn
  bool loaded = false;                 // the killed start had read every record
  bool recovered = false;              // ... and had ended its recovery
};

class RecoveryKillTest : public ::testing::TestWithParam<Shape> {
 protected:
  static uint32_t Seed() {
    static const uint32_t seed = [] {
      const char* env = std::getenv("BX_KILL_SEED");
      return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10))
                            : static_cast<uint32_t>(std::random_device()());
    }();
    return seed;
  }

  // Uploads a few chunks through the API and stops the node cleanly, then
  // arranges the shape's tree by hand beside them, kills a start of the node
  // as `when` says, and checks the two starts after it. `watchedAfter` is
  // set by a kill at the watched change and bounds the random delay.
  void Run(KillAt when, uint32_t seed, std::chrono::milliseconds& watchedAfter) {
    const Shape& shape = GetParam();
    FakeHttpServer master(Always(200));
    NodeHarness node(master.port(), "[storage]\ncapacity = 0\n");
    const std::string data = node.dataDir();
    const std::string outside = node.dir().Join("outside");
    fs::create_directories(outside);
    Arranger a(data, outside, seed);
    std::mt19937 rng(seed);

    {
      auto p = node.Start();
      ASSERT_TRUE(WaitServing(node)) << Report(*p);
      for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, size_t{70000}}) {
        const std::string id = "u" + std::to_string(size);
        std::string bytes = RandomBytes(size, seed + static_cast<uint32_t>(size));
        HttpReply w = HttpCall(node.port(), "POST",
                               "/internal/chunk/write?chunk_id=" + id + "&file_id=file-" + id +
                                   "&index=" + std::to_string(size),
                               bytes, {}, 30s);
        ASSERT_EQ(w.status, 200) << w.body;
        // The records made by hand below are the node's own, byte for byte.
        ASSERT_EQ(ReadAll(data + "/meta/" + id + ".json"),
                  RecordText(id, static_cast<int64_t>(size), bytes));
        a.whole[id] = std::move(bytes);
      }
      ASSERT_EQ(Stop(*p, SIGTERM).code, 0) << Tail(p->Stdout());
    }
    shape.build(a);
    if (HasFatalFailure()) return;
    const Tree before = Snapshot(data);
    const Tree outsideBefore = Snapshot(outside);

    // The start to kill.
    KillReport kill;
    {
      const Clock::time_point spawned = Clock::now();
      auto p = node.Start();
      if (when == KillAt::kWatchedChange) {
        const std::string watch = data + "/" + shape.watch;
        auto changed = [&] {
          struct stat st {};
          return (::lstat(watch.c_str(), &st) == 0) != shape.gone;
        };
        // Recovery sets a file aside in well under a millisecond, with
        // thousands to go: looked at this often, the change is seen with
        // most of them still ahead.
        const Clock::time_point deadline = spawned + kStartBound;
        while (!changed() && Clock::now() < deadline && !p->Wait(0ms)) {
          std::this_thread::sleep_for(500us);
        }
        ASSERT_TRUE(changed()) << "no change at " << watch << "\n" << Tail(p->Stdout());
      } else {
        // Between half and one and a half times the moment of the watched
        // kill: before the records are read, while they are, while files
        // move, or once all is done.
        const int64_t at = std::max<int64_t>(watchedAfter.count(), 20);
        std::this_thread::sleep_until(
            spawned + std::chrono::milliseconds(
                          std::uniform_int_distribution<int64_t>(at / 2, at * 3 / 2)(rng)));
      }
      ASSERT_TRUE(p->Signal(SIGKILL)) << "the node ended by itself\n" << Tail(p->Stdout());
      kill.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spawned);
      std::optional<ExitStatus> st = p->Wait(kExitBound);
      ASSERT_TRUE(st && !st->exited && st->signal == SIGKILL);
      const std::string log = p->Stdout();
      kill.loaded = log.find(kLoaded) != std::string::npos;
      kill.recovered = log.find(kRecoveryDone) != std::string::npos;
      if (when == KillAt::kWatchedChange) {
        watchedAfter = kill.after;
        // What this test is about: the kill came while files were moving.
        ASSERT_FALSE(kill.recovered) << "recovery had ended before the kill\n" << Tail(log);
      }
    }
    std::printf("%s, kill %s: after %lld ms, %s\n", shape.name,
                when == KillAt::kWatchedChange ? "at the watched change" : "at a random delay",
                static_cast<long long>(kill.after.count()),
                kill.recovered ? "recovery had ended"
                : kill.loaded  ? "during recovery"
                               : "before every record was read");

    // The second start sets aside what the killed one left, and serves
    // exactly the whole chunks.
    Tree second;
    {
      auto p = node.Start();
      ASSERT_TRUE(WaitServing(node)) << Report(*p);
      const std::string log = p->Stdout();
      if (when == KillAt::kWatchedChange) {
        EXPECT_NE(log.find(kRecoveryDone), std::string::npos)
            << "the killed start left nothing to set aside\n"
            << Tail(log);
      }
      CheckIndex(node.port(), a, *p);
      // A crash rather than a clean stop, so that the third start reads
      // every record again instead of a clean stop's index.
      const ExitStatus st = Stop(*p, SIGKILL);
      EXPECT_TRUE(!st.exited && st.signal == SIGKILL) << "the node had ended by itself\n"
                                                      << Report(*p);
      second = Snapshot(data);
      std::vector<std::string> lost = Missing(before, second);
      EXPECT_TRUE(lost.empty()) << "files whose bytes are gone from the data folder:\n"
                                << Lines(lost) << Tail(log);
      std::vector<std::string> made = Missing(second, before);
      // A whole chunk whose checksum file was set aside gets a new one,
      // written from its record.
      std::erase_if(made, [&](const std::string& path) {
        constexpr std::string_view kDir = "checksums/", kExt = ".sha256";
        if (!path.starts_with(kDir) || !path.ends_with(kExt)) return false;
        const std::string id = path.substr(kDir.size(), path.size() - kDir.size() - kExt.size());
        const std::string chunk = data + "/chunks/" + id + ".dat";
        return fs::is_regular_file(fs::symlink_status(chunk)) &&
               ReadAll(data + "/" + path) == "sha256:" + Sha256Hex(ReadAll(chunk));
      });
      EXPECT_TRUE(made.empty()) << "files that were not there before:\n"
                                << Lines(made) << Tail(log);
      EXPECT_EQ(TreeDiff(outsideBefore, Snapshot(outside)), "") << Tail(log);
      // Left in the store's own folders: the whole chunks' files, each under
      // its own name (the cycle's records under each other's), and nothing
      // else.
      std::vector<std::string> stray;
      for (const auto& [path, e] : second) {
        const fs::path rel(path);
        const std::string dir = rel.parent_path().string();
        const std::string id = rel.stem().string();
        const std::string ext = rel.extension().string();
        const bool own =
            e.kind == 'f' &&
            ((dir == "chunks" && ext == ".dat") || (dir == "meta" && ext == ".json") ||
             (dir == "checksums" && ext == ".sha256") || (dir == "blocksums" && ext == ".crc32c"));
        const bool storeFolder =
            dir == "chunks" || dir == "meta" || dir == "checksums" || dir == "blocksums";
        if (storeFolder && !(own && a.whole.contains(id))) {
          stray.push_back(path);
        }
      }
      EXPECT_TRUE(stray.empty()) << "left in the store's folders:\n" << Lines(stray) << Tail(log);
      for (const auto& [id, bytes] : a.whole) {
        EXPECT_TRUE(second.contains("chunks/" + id + ".dat")) << id;
        EXPECT_TRUE(second.contains("meta/" + id + ".json")) << id;
      }
    }

    // The third start finds nothing more to do.
    {
      auto p = node.Start();
      ASSERT_TRUE(WaitServing(node)) << Report(*p);
      const std::string log = p->Stdout();
      EXPECT_NE(log.find("已加载 " + std::to_string(a.whole.size()) + kLoaded), std::string::npos)
          << Tail(log);
      EXPECT_EQ(log.find(kRecoveryDone), std::string::npos) << Tail(log);
      EXPECT_TRUE(Warnings(log).empty()) << Lines(Warnings(log));
      EXPECT_EQ(TreeDiff(second, Snapshot(data)), "") << Tail(log);
      CheckIndex(node.port(), a, *p);
      ExitStatus st = Stop(*p, SIGTERM);
      EXPECT_TRUE(st.exited && st.code == 0) << Tail(p->Stdout());
    }
  }
};

TEST_P(RecoveryKillTest, StartsCleanAfterAKillDuringRecovery) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("BX_KILL_SEED=" + std::to_string(seed) + " repeats these trees and draws");
  std::chrono::milliseconds watchedAfter{0};
  {
    SCOPED_TRACE("killed at the watched change");
    Run(KillAt::kWatchedChange, seed, watchedAfter);
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("killed at a random delay");
    Run(KillAt::kRandomDelay, seed + 1, watchedAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(RecoveryKill, RecoveryKillTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                           return std::string(shape.param.name);
                         });

}  // namespace
}  // namespace bx::testing
