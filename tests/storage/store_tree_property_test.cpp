// Random store trees: a valid store written through the store's own
// operations, then a random handful of what a crash, a disk or a careless
// hand can leave in its folders. Whatever the tree, the store opens, indexes
// only whole chunks, serves nothing but their bytes, keeps every file's
// bytes inside the store, leaves everything outside it alone, and a second
// open finds nothing more to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/checksum.h"
#include "storage/chunk_store.h"
#include "storage/chunk_store_internal.h"
#include "storage/chunk_store_test_util.h"
#include "testing/test_util.h"
#include "testing/tree_snapshot.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using bx::testing::CaptureFd;
using bx::testing::ReadAll;
using bx::testing::TempDir;
using bx::testing::WriteAll;
using storetest::StringReader;

using bx::testing::SnapshotTree;
using bx::testing::Tree;
using bx::testing::TreeDiff;

// The chunk's bytes as a whole read and as a range read serve them;
// nullopt when the store refuses it.
std::optional<std::string> ReadWhole(ChunkStore& store, const std::string& id) {
  Result<ChunkFile> file = store.ReadChunk(id);
  if (!file) return std::nullopt;
  std::string out(static_cast<size_t>(file->Size), '\0');
  if (::pread(file->Fd(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
    return std::nullopt;
  }
  return out;
}

// Opens a store over `root`, failing the test (and ending the process, since
// the start cannot be taken back from a blocked system call) when the start
// does not end within a minute.
std::shared_ptr<ChunkStore> MustOpen(const std::string& root, bool useRing, std::string* log) {
  auto store = NewChunkStore(root, 0, {.SyncWrites = false, .UseIoUring = useRing});
  std::promise<Error> started;
  std::future<Error> init = started.get_future();
  Error err;
  {
    CaptureFd out(1);
    std::thread starter([&] { started.set_value(store->Init()); });
    if (init.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "the start over %s did not end\n", root.c_str());
      std::abort();
    }
    starter.join();
    err = init.get();
    // The checksum files' repair after a full load, part of the start here.
    if (!err.Failed()) Internals(*store).awaitChecksumRepair();
    *log = out.Text();
  }
  EXPECT_FALSE(err.Failed()) << err.Text() << "\n" << *log;
  return err.Failed() ? nullptr : store;
}

struct Index {
  std::map<std::string, std::string> checksums;  // id -> recorded checksum
  bool operator==(const Index&) const = default;
};

Index IndexOf(ChunkStore& store) {
  Index out;
  Result<std::vector<ChunkMetaPtr>> list = store.ListChunks();
  for (const ChunkMetaPtr& m : *list) out.checksums[m->ChunkID] = m->Checksum;
  return out;
}

// One random case: the chunks written, what was done to the tree, and what
// is known to have been destroyed on purpose.
class TreeCase {
 public:
  TreeCase(uint32_t seed, const std::string& dir) : rng_(seed), dir_(dir), root_(dir + "/store") {}

  // Writes a store of a few chunks (some deleted again), optionally stopped
  // cleanly, then applies one to five mutations.
  void Build() {
    {
      auto store = NewChunkStore(root_, 0, {.SyncWrites = false});
      CaptureFd out(1);
      ASSERT_FALSE(store->Init().Failed());
      const int n = 3 + Pick(6);
      for (int i = 0; i < n; ++i) {
        const std::string id = "c" + std::to_string(i);
        const size_t size = Pick(4) == 0 ? 0 : 1 + Pick(5000);
        std::string body = bx::testing::RandomBytes(size, rng_());
        StringReader reader(body);
        ASSERT_TRUE(store->WriteChunk(id, "f", i, reader));
        model_[id] = std::move(body);
      }
      for (int d = Pick(3); d > 0; --d) {
        const std::string id = "c" + std::to_string(Pick(n));
        ASSERT_FALSE(store->DeleteChunk(id).Failed());
        model_.erase(id);
      }
      if (Pick(2) == 0) {
        ASSERT_FALSE(store->SaveCleanStopIndex().Failed());
      }
    }
    fs::create_directories(dir_ + "/outside");
    WriteAll(dir_ + "/outside/file", "outside bytes");
    for (int m = 1 + Pick(5); m > 0; --m) Mutate();
  }

  const std::string& root() const { return root_; }
  const std::map<std::string, std::string>& model() const { return model_; }
  const std::set<std::string>& touched() const { return touched_; }
  const std::string& history() const { return history_; }
  std::string outside() const { return dir_ + "/outside"; }

 private:
  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string Folder(int k) const {
    static const char* kFolders[] = {"chunks", "meta", "checksums"};
    return root_ + "/" + kFolders[k];
  }
  // A chunk id, most often one of the model's (stored or deleted).
  std::string SomeID() {
    if (Pick(5) == 0) return "x" + std::to_string(Pick(4));
    return "c" + std::to_string(Pick(8));
  }
  // Replaces whatever is at `path` with a thing of a random kind.
  void PutStranger(const std::string& path) {
    fs::remove_all(path);
    switch (Pick(6)) {
      case 0:
        fs::create_directories(path);
        WriteAll(path + "/inside", "inside " + path);
        note("folder at " + path);
        break;
      case 1:
        ::mkfifo(path.c_str(), 0600);
        note("pipe at " + path);
        break;
      case 2:
        ::mknod(path.c_str(), S_IFSOCK | 0600, 0);
        note("socket at " + path);
        break;
      case 3:
        fs::create_symlink("/dev/zero", path);
        note("link to /dev/zero at " + path);
        break;
      case 4:
        fs::create_symlink(outside() + "/file", path);
        note("link out of the store at " + path);
        break;
      default:
        fs::create_symlink(root_ + "/meta/c" + std::to_string(Pick(8)) + ".json", path);
        note("link to a record at " + path);
        break;
    }
  }
  void note(const std::string& what) { history_ += "  " + what + "\n"; }

  void Mutate() {
    const std::string id = SomeID();
    const std::string data = root_ + "/chunks/" + id + ".dat";
    const std::string record = root_ + "/meta/" + id + ".json";
    touched_.insert(id);
    switch (Pick(12)) {
      case 0:  // data of another length (a pipe or a link in its place stays)
        if (fs::is_regular_file(fs::symlink_status(data))) {
          fs::resize_file(data, Pick(2) == 0 ? 0 : fs::file_size(data) + 1 + Pick(100));
          note("resized " + data);
        }
        break;
      case 1:  // data gone, or something else in its place
        if (Pick(3) == 0) {
          fs::remove_all(data);
          note("removed " + data);
        } else if (Pick(2) == 0 && fs::is_regular_file(fs::symlink_status(data))) {
          // Other bytes of the very size, one link away.
          const std::string decoy = outside() + "/decoy-" + id;
          WriteAll(decoy, std::string(fs::file_size(data), 'D'));
          fs::remove(data);
          fs::create_symlink(decoy, data);
          note("link to other bytes of its size at " + data);
        } else {
          PutStranger(data);
        }
        break;
      case 2:  // a record that is not one
        if (!fs::is_regular_file(fs::symlink_status(record))) fs::remove_all(record);
        switch (Pick(4)) {
          case 0:
            WriteAll(record, bx::testing::RandomBytes(Pick(300), rng_()));
            break;
          case 1:
            WriteAll(record, std::string(2 << 20, ' ') + "{}");
            break;
          case 2:
            WriteAll(record, R"({"chunk_id":"a/b","size":1})");
            break;
          default:
            WriteAll(record, R"({"chunk_id":"c\u00001","size":1})");
            break;
        }
        note("bad record at " + record);
        break;
      case 3:  // something else in a record's place
        PutStranger(record);
        break;
      case 4:  // a record under another name, or a second one
        if (fs::is_regular_file(fs::symlink_status(record))) {
          const std::string other = root_ + "/meta/" + (Pick(2) == 0 ? "a" : "z") + id + ".json";
          if (Pick(2) == 0) {
            fs::rename(record, other);
            note("moved " + record + " to " + other);
          } else {
            fs::copy_file(record, other, fs::copy_options::overwrite_existing);
            note("copied " + record + " to " + other);
          }
        }
        break;
      case 5: {  // two records swap names
        const std::string id2 = SomeID();
        const std::string record2 = root_ + "/meta/" + id2 + ".json";
        touched_.insert(id2);
        if (id2 != id && fs::is_regular_file(fs::symlink_status(record)) &&
            fs::is_regular_file(fs::symlink_status(record2))) {
          fs::rename(record, record + ".swap");
          fs::rename(record2, record);
          fs::rename(record + ".swap", record2);
          note("swapped " + record + " and " + record2);
        }
        break;
      }
      case 6:  // checksum file gone or something else
        if (Pick(2) == 0) {
          fs::remove_all(root_ + "/checksums/" + id + ".sha256");
        } else {
          PutStranger(root_ + "/checksums/" + id + ".sha256");
        }
        break;
      case 7: {  // leftover temporaries of every kind
        const std::string tmp = Folder(static_cast<int>(Pick(3))) + "/" + id + ".part.tmp";
        if (Pick(2) == 0) {
          fs::remove_all(tmp);
          WriteAll(tmp, "partial");
          note("temporary file " + tmp);
        } else {
          PutStranger(tmp);
        }
        break;
      }
      case 8:  // orphan data, or a stranger under a data file's name
        if (Pick(2) == 0) {
          fs::remove_all(root_ + "/chunks/o" + id + ".dat");
          WriteAll(root_ + "/chunks/o" + id + ".dat", "orphan " + id);
          note("orphan data o" + id);
        } else {
          PutStranger(root_ + "/chunks/o" + id + ".dat");
        }
        break;
      case 9:  // earlier quarantined files under the names recovery will use
        for (const auto& [sub, name] : {std::pair{"meta", id + ".json"},
                                        {"chunks", id + ".dat"},
                                        {"checksums", id + ".sha256"}}) {
          const std::string folder = root_ + "/quarantine/" + sub;
          for (const std::string& d : {root_ + "/quarantine", folder}) {
            const fs::file_status st = fs::symlink_status(d);
            if (fs::exists(st) && !fs::is_directory(st)) fs::remove_all(d);
          }
          fs::create_directories(folder);
          WriteAll(root_ + "/quarantine/" + sub + "/" + name, "earlier " + name);
          WriteAll(root_ + "/quarantine/" + sub + "/" + name + ".1", "earlier " + name + ".1");
        }
        note("earlier quarantine for " + id);
        break;
      case 10:  // a quarantine that is not a folder of the store
        fs::remove_all(root_ + "/quarantine");
        if (Pick(2) == 0) {
          fs::create_directory_symlink(outside(), root_ + "/quarantine");
          note("quarantine is a link out of the store");
        } else {
          fs::create_directories(root_ + "/quarantine");
          WriteAll(root_ + "/quarantine/" + std::string(Pick(2) == 0 ? "meta" : "chunks"), "file");
          note("a quarantine folder is a file");
        }
        break;
      default:  // a record of the right form for a chunk whose data is elsewhere
        fs::remove_all(root_ + "/meta/" + id + "-other.json");
        WriteAll(root_ + "/meta/" + id + "-other.json",
                 R"({"chunk_id":")" + id + R"(","size":3,"checksum":"00"})");
        note("foreign record for " + id);
        break;
    }
  }

  std::mt19937 rng_;
  std::string dir_;
  std::string root_;
  std::map<std::string, std::string> model_;  // id -> bytes, as acknowledged
  std::set<std::string> touched_;             // ids a mutation may have hit
  std::string history_;
};

// Every regular file's bytes, by digest, counted; temporaries left out (the
// only files recovery may remove).
std::multiset<std::string> KeptBytes(const Tree& tree) {
  std::multiset<std::string> out;
  for (const auto& [path, e] : tree) {
    if (e.kind == 'f' && !path.ends_with(".tmp") && path != "clean-stop.index") {
      out.insert(e.data);
    }
  }
  return out;
}

TEST(StoreTreePropertyTest, EveryTreeOpensAndServesOnlyWholeChunks) {
  const char* env = std::getenv("BX_TREE_SEED");
  const uint32_t first = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10))
                                        : static_cast<uint32_t>(std::random_device()());
  const int rounds = env != nullptr ? 1 : 150;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t seed = first + static_cast<uint32_t>(round);
    TempDir dir;
    TreeCase c(seed, dir.path());
    c.Build();
    if (::testing::Test::HasFatalFailure()) return;
    SCOPED_TRACE("BX_TREE_SEED=" + std::to_string(seed) + " reproduces this tree:\n" + c.history());
    const Tree before = SnapshotTree(c.root());
    const Tree outsideBefore = SnapshotTree(c.outside());

    // Every start is sound. One that trusted a clean stop's index read no
    // record, so edits made in place since are first seen by the start after
    // it; from a start that read every record on, nothing changes.
    std::string log;
    std::shared_ptr<ChunkStore> store;
    bool fullLoad = false;
    for (int start = 0; !fullLoad && start < 2; ++start) {
      store.reset();
      store = MustOpen(c.root(), (seed + start) % 2 == 0, &log);
      ASSERT_NE(store, nullptr);
      fullLoad = !store->LoadedFromCleanStopIndex();
      const Tree after = SnapshotTree(c.root());

      // Only the model's chunks are indexed, and each serves its own bytes
      // or is refused; a chunk nothing touched is indexed and whole.
      for (const auto& [id, sum] : IndexOf(*store).checksums) {
        ASSERT_TRUE(c.model().contains(id)) << id << " was never stored or was deleted\n" << log;
        const std::string& body = c.model().at(id);
        if (std::optional<std::string> bytes = ReadWhole(*store, id)) {
          EXPECT_EQ(*bytes, body) << id;
        }
        if (Result<std::string> range = store->ReadChunkRange(id, 0, 0)) {
          EXPECT_EQ(*range, body) << id;
        }
      }
      for (const auto& [id, body] : c.model()) {
        if (c.touched().contains(id)) continue;
        EXPECT_EQ(ReadWhole(*store, id), body) << id << " untouched but not served\n" << log;
      }

      // Nothing but temporaries is removed: every file's bytes are still in
      // the store, and nothing outside it changed.
      const std::multiset<std::string> kept = KeptBytes(after);
      for (const std::string& digest : KeptBytes(before)) {
        EXPECT_TRUE(kept.contains(digest)) << "bytes " << digest << " were lost\n" << log;
      }
      EXPECT_EQ(TreeDiff(outsideBefore, SnapshotTree(c.outside())), "") << log;
      for (const auto& [path, e] : after) {
        EXPECT_FALSE(fullLoad && path.ends_with(".tmp") && e.kind == 'f' &&
                     !path.starts_with("quarantine/"))
            << path << " left behind\n"
            << log;
      }
    }
    ASSERT_TRUE(fullLoad);

    // A further start finds nothing to do and comes to the same index.
    const Index index = IndexOf(*store);
    const Tree after = SnapshotTree(c.root());
    store.reset();
    auto again = MustOpen(c.root(), seed % 2 != 0, &log);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(IndexOf(*again), index);
    EXPECT_EQ(TreeDiff(after, SnapshotTree(c.root())), "") << log;
    // (Where quarantine/ cannot take what should go there, every start
    // says so again.)
    if (log.find("隔离文件失败") == std::string::npos) {
      EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace bx::storage
