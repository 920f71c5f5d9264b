#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "chunk_store_test_util.h"
#include "common/app_error.h"
#include "common/checksum.h"
#include "common/rwlock.h"
#include "storage/block_sums.h"
#include "storage/chunk_store.h"
#include "storage/chunk_store_internal.h"
#include "storage/disk_scanner.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bx::testing::TempDir;
using storetest::StringReader;

// Bound on every wait below; reaching it fails the test instead of hanging.
constexpr auto kBound = 20s;

// A one-way gate that readers wait at, with a count of arrivals.
class Gate {
 public:
  // Waits until opened; false when the bound passed first.
  bool Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    if (cv_.wait_for(lock, kBound, [&] { return open_; })) return true;
    timedOut_ = true;
    return false;
  }
  bool WaitArrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool TimedOut() {
    std::lock_guard lock(mu_);
    return timedOut_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
  bool timedOut_ = false;
};

// Serves `head`, stops at the gate until it opens, then serves `tail`: an
// upload whose body stalls half-way.
class GatedReader : public Reader {
 public:
  GatedReader(Gate& gate, std::string head, std::string tail)
      : gate_(gate), head_(std::move(head)), tail_(std::move(tail)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!headDone_) {
      Result<size_t> n = head_.Read(buf);
      if (*n > 0) return n;
      headDone_ = true;
      if (!gate_.Arrive()) return Fail(NewError("gate never opened"));
    }
    return tail_.Read(buf);
  }

 private:
  Gate& gate_;
  StringReader head_;
  StringReader tail_;
  bool headDone_ = false;
};

class ChunkStoreConcurrencyTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChunkStore> Open(int64_t capacity = 0) {
    auto store = NewChunkStore(dir_.Join("store"), capacity);
    Error err = store->Init();
    EXPECT_FALSE(err.Failed()) << err.Text();
    return store;
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Join("store/chunks"))) {
      if (e.path().string().ends_with(".tmp")) out.push_back(e.path().string());
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(ChunkStoreConcurrencyTest, StalledUploadHoldsUpNothingElse) {
  auto store = Open();
  StringReader otherBody("other chunk");
  ASSERT_TRUE(store->WriteChunk("other", "f", 0, otherBody));

  Gate gate;
  const std::string head(300 * 1024, 'h');  // more than one copy buffer
  const std::string tail = "tail";
  Result<ChunkMetaPtr> big = Fail(NewError("not run"));
  std::thread upload([&] {
    GatedReader reader(gate, head, tail);
    big = store->WriteChunk("big", "f", 1, reader);
  });
  ASSERT_TRUE(gate.WaitArrivals(1));

  // Everything below would wait for the upload if it held the store's lock.
  Result<ChunkFile> read = store->ReadChunk("other");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Size, 11);
  EXPECT_EQ(*store->ReadChunkRange("other", 6, 0), "chunk");
  EXPECT_EQ(store->GetChunkCount(), 1);
  EXPECT_EQ(store->GetUsedSpace(), 11);
  EXPECT_EQ(store->ListChunks()->size(), 1u);
  EXPECT_TRUE(store->VerifyChunk("other"));
  // The upload in flight is not visible yet, and its identifier is taken.
  Result<std::string> notYetSum = store->GetChunkChecksum("big");
  ASSERT_FALSE(notYetSum);
  const AppError* notYet = AsAppError(notYetSum.error());
  ASSERT_NE(notYet, nullptr);
  EXPECT_EQ(notYet->Code, kErrChunkNotFound);
  StringReader again("again");
  Result<ChunkMetaPtr> second = store->WriteChunk("big", "f", 1, again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "[BX0009] 内部错误: 分片已存在: big");
  // Another identifier goes through meanwhile.
  StringReader smallBody("small");
  ASSERT_TRUE(store->WriteChunk("small", "f", 2, smallBody));
  ASSERT_FALSE(store->DeleteChunk("small").Failed());
  EXPECT_FALSE(gate.TimedOut()) << "a store call waited for the stalled upload";

  gate.Open();
  upload.join();
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ((*big)->Size, static_cast<int64_t>(head.size() + tail.size()));
  EXPECT_EQ((*big)->Checksum, Sha256Hex(head + tail));
  EXPECT_TRUE(store->VerifyChunk("big"));
  EXPECT_EQ(store->GetChunkCount(), 2);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ChunkStoreConcurrencyTest, OneIdentifierIsWrittenOnce) {
  auto store = Open();
  constexpr int kWriters = 8;
  Gate gate;
  std::vector<Result<ChunkMetaPtr>> results(kWriters, Fail(NewError("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      GatedReader reader(gate, "body ", std::to_string(i));
      results[i] = store->WriteChunk("same", "f", i, reader);
    });
  }
  // Whoever got the reservation is now stalled; everybody else was refused.
  ASSERT_TRUE(gate.WaitArrivals(1));
  gate.Open();
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
      continue;
    }
    const AppError* app = AsAppError(r.error());
    ASSERT_NE(app, nullptr) << r.error().Text();
    EXPECT_EQ(app->Detail, "分片已存在: same");
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(store->GetChunkCount(), 1);
  EXPECT_TRUE(store->VerifyChunk("same"));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ChunkStoreConcurrencyTest, OverlappingUploadsNeverExceedTheCapacity) {
  constexpr int kWriters = 16;
  constexpr int64_t kSize = 100;
  auto store = Open(10 * kSize);
  Gate gate;
  std::atomic<int> ok{0}, full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      GatedReader reader(gate, std::string(kSize / 2, 'a'), std::string(kSize / 2, 'b'));
      Result<ChunkMetaPtr> r = store->WriteChunk("c" + std::to_string(i), "f", i, reader);
      if (r) {
        ++ok;
      } else if (const AppError* app = AsAppError(r.error());
                 app != nullptr && app->Code == kErrInsufficientSpace) {
        ++full;
      }
    });
  }
  // Every upload is in flight at once before any of them may finish.
  ASSERT_TRUE(gate.WaitArrivals(kWriters));
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(full, kWriters - 10);
  EXPECT_EQ(store->GetUsedSpace(), 10 * kSize);
  EXPECT_EQ(store->GetAvailableSpace(), 0);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ChunkStoreConcurrencyTest, MixedLoadKeepsIndexAndFiguresConsistent) {
  auto store = Open();
  constexpr int kIDs = 12;
  constexpr int kRounds = 150;
  auto body = [](int id) { return "content of chunk " + std::to_string(id); };
  std::atomic<int> mismatches{0};
  std::atomic<bool> done{false};

  store->StartCleanup(5ms);
  auto scanner = std::make_shared<DiskScanner>(store, 5ms);
  {
    // Scan lines would flood the output; the log is not under test here.
    bx::testing::CaptureFd quiet(1);
    scanner->Start();
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          const int id = (r * 7 + w) % kIDs;
          StringReader reader(body(id), 3);
          (void)store->WriteChunk("k" + std::to_string(id), "f", id, reader);
          if (r % 3 == w) (void)store->DeleteChunk("k" + std::to_string((id + 5) % kIDs));
        }
      });
    }
    threads.emplace_back([&] {
      while (!done) {
        for (int id = 0; id < kIDs; ++id) {
          const std::string k = "k" + std::to_string(id);
          if (Result<std::string> got = store->ReadChunkRange(k, 0, 0); got) {
            if (*got != body(id)) ++mismatches;
          }
          // Whole reads share cached files with range reads: never another
          // chunk's bytes, nor those of a deleted one written anew.
          if (Result<ChunkFile> f = store->ReadChunk(k); f) {
            std::string bytes(static_cast<size_t>(f->Size), '\0');
            if (::pread(f->Fd(), bytes.data(), bytes.size(), 0) !=
                    static_cast<ssize_t>(bytes.size()) ||
                bytes != body(id)) {
              ++mismatches;
            }
          }
          Result<void> verified = store->VerifyChunk(k);
          if (const AppError* app = verified ? nullptr : AsAppError(verified.error());
              app != nullptr && app->Code == kErrChecksumMismatch) {
            ++mismatches;
          }
        }
      }
    });
    threads.emplace_back([&] {
      while (!done) {
        int64_t sum = 0;
        Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
        for (const ChunkMetaPtr& m : *list) sum += m->Size;
        EXPECT_GE(sum, 0);
        EXPECT_GE(store->GetUsedSpace(), 0);
        EXPECT_LE(store->GetChunkCount(), kIDs);
        (void)store->GetAvailableSpace();
      }
    });
    threads[0].join();
    threads[1].join();
    done = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    scanner->Stop();
    store->StopCleanup();
  }
  scanner.reset();

  EXPECT_EQ(mismatches, 0);
  int64_t sum = 0;
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  for (const ChunkMetaPtr& m : *list) {
    sum += m->Size;
    EXPECT_TRUE(store->VerifyChunk(m->ChunkID)) << m->ChunkID;
  }
  EXPECT_EQ(store->GetUsedSpace(), sum);
  EXPECT_EQ(store->GetChunkCount(), static_cast<int64_t>(list->size()));
  EXPECT_TRUE(TempFiles().empty());
  // The index on disk matches the one in memory.
  auto reopened = NewChunkStore(dir_.Join("store"), 0);
  {
    bx::testing::CaptureFd quiet(1);
    ASSERT_FALSE(reopened->Init().Failed());
  }
  EXPECT_EQ(reopened->GetChunkCount(), store->GetChunkCount());
  EXPECT_EQ(reopened->GetUsedSpace(), sum);
}

// Readers of one chunk race to lock it in memory and read it locked, while
// a writer deletes and rewrites it and idle files are swept: every read
// gets the chunk's bytes, and once all is gone nothing stays locked.
TEST_F(ChunkStoreConcurrencyTest, ReadersShareOneLockedChunkAcrossRewrites) {
  auto store = Open();
  const std::string body = bx::testing::RandomBytes(40 * kBlockSize + 10, 3);
  const int64_t size = static_cast<int64_t>(body.size());
  auto write = [&] {
    StringReader reader(body);
    return store->WriteChunk("c", "f", 0, reader).has_value();
  };
  ASSERT_TRUE(write());
  std::this_thread::sleep_for(60ms);  // old enough to be locked
  const int64_t budget = Internals(*store).pinBytesLeft();
  std::atomic<int> mismatches{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = t; !done; ++i) {
        Result<ChunkFile> f = store->ReadChunk("c");
        if (!f) continue;  // deleted meanwhile
        if (store->CheckRead("c", *f, 0, size).Failed()) ++mismatches;
        const int64_t at = (i * 7919) % size;
        RegionBuffer buf;
        std::string_view out;
        if (store->ReadChecked("c", *f, at, 5000, buf, out).Failed() ||
            out != body.substr(static_cast<size_t>(at), out.size()) || out.empty()) {
          ++mismatches;
        }
        if (store->CheckBytes("c", *f, at, body.substr(static_cast<size_t>(at), 3 * kBlockSize))
                .Failed()) {
          ++mismatches;
        }
      }
    });
  }
  bool sawLocked = false;
  for (int r = 0; r < 10; ++r) {
    std::this_thread::sleep_for(80ms);
    sawLocked |= Internals(*store).pinBytesLeft() < budget;
    ASSERT_FALSE(store->DeleteChunk("c").Failed());
    ASSERT_TRUE(write());
  }
  std::this_thread::sleep_for(100ms);
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(sawLocked);
  EXPECT_TRUE(store->DamagedChunks().empty());
  ASSERT_FALSE(store->DeleteChunk("c").Failed());
  EXPECT_TRUE(bx::testing::WaitFor([&] { return Internals(*store).pinBytesLeft() == budget; }, 5s));
}

TEST_F(ChunkStoreConcurrencyTest, LargeLoadKeepsNameOrder) {
  // Enough files for the loader to spread them over several threads.
  constexpr int kFiles = 3000;
  constexpr int kIDs = 1000;
  const std::string meta = dir_.Join("store/meta/");
  fs::create_directories(meta);
  std::vector<std::string> broken;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%05d.json", i);
    if (i % 499 == 7) {
      bx::testing::WriteAll(meta + name, "{broken");
      broken.push_back(name);
      continue;
    }
    bx::testing::WriteAll(meta + name, "{\"chunk_id\":\"c" + std::to_string(i % kIDs) +
                                           "\",\"size\":" + std::to_string(i) + "}");
  }
  auto store = NewChunkStore(dir_.Join("store"), 0);
  std::string log;
  {
    bx::testing::CaptureFd out(1);
    ASSERT_FALSE(Internals(*store).loadMeta().Failed());
    log = out.Text();
  }
  ASSERT_EQ(store->GetChunkCount(), kIDs);
  int64_t want = 0;
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  for (const ChunkMetaPtr& m : *list) {
    const int id = std::stoi(m->ChunkID.substr(1));
    // The file whose name sorts last wins: the highest readable number.
    int last = id + (kFiles / kIDs - 1) * kIDs;
    while (last % 499 == 7) last -= kIDs;
    EXPECT_EQ(m->Size, last) << m->ChunkID;
    want += last;
  }
  EXPECT_EQ(store->GetUsedSpace(), want);
  // One warning per broken file, in name order.
  size_t pos = 0;
  for (const std::string& name : broken) {
    size_t at = log.find("[WARN] 解析分片元数据失败 " + name + ": ", pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at + 1;
  }
}

// A walk in batches (the scan's) while other threads write and delete:
// every chunk present throughout is handed out exactly once, none written
// after the walk began, and the table may grow under it.
// The checksum files' repair after a full load runs beside deletes and new
// writes of the same identifiers: when all is done every indexed chunk's
// checksum file holds its own record's checksum (never an earlier chunk's of
// the same name), and no deleted chunk's file has come back.
TEST_F(ChunkStoreConcurrencyTest, ChecksumRepairRacesWithDeletesAndRewrites) {
  constexpr int kChunks = 400;
  auto id = [](int i) { return "c" + std::to_string(i); };
  {
    auto store = Open();
    for (int i = 0; i < kChunks; ++i) {
      StringReader reader("old " + std::to_string(i));
      ASSERT_TRUE(store->WriteChunk(id(i), "f", 0, reader));
    }
  }  // no clean stop: the next start is a full load
  fs::remove_all(dir_.Join("store/checksums"));
  auto store = Open();
  // Paced, so that the repair (at idle priority) runs in between.
  std::thread deleter([&] {
    for (int i = 0; i < kChunks; i += 2) {
      EXPECT_FALSE(store->DeleteChunk(id(i)).Failed());
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread rewriter([&] {
    for (int i = 0; i < kChunks; i += 4) {
      for (;;) {  // once its delete is through
        StringReader reader("new " + std::to_string(i));
        if (store->WriteChunk(id(i), "f", 0, reader)) break;
        std::this_thread::sleep_for(100us);
      }
    }
  });
  deleter.join();
  rewriter.join();
  Internals(*store).awaitChecksumRepair();
  for (int i = 0; i < kChunks; ++i) {
    const std::string path = dir_.Join("store/checksums/" + id(i) + ".sha256");
    if (i % 2 == 0 && i % 4 != 0) {
      EXPECT_FALSE(fs::exists(path)) << id(i) << " came back";
      continue;
    }
    const std::string body = (i % 4 == 0 ? "new " : "old ") + std::to_string(i);
    Result<std::string> sum = store->GetChunkChecksum(id(i));
    ASSERT_TRUE(sum) << id(i);
    EXPECT_EQ(*sum, Sha256Hex(body)) << id(i);
    EXPECT_EQ(bx::testing::ReadAll(path), "sha256:" + *sum) << id(i);
  }
}

TEST(ChunkStoreWalkTest, BatchWalkDuringWritesAndDeletes) {
  TempDir dir;
  auto store = NewChunkStore(dir.Join("store"), 0, {.SyncWrites = false});
  ASSERT_FALSE(store->Init().Failed());
  constexpr int kStaying = 300;
  for (int i = 0; i < kStaying; ++i) {
    StringReader reader("s");
    ASSERT_TRUE(store->WriteChunk("stay" + std::to_string(i), "f", i, reader));
  }
  for (int i = 0; i < 200; ++i) {
    StringReader reader("g");
    ASSERT_TRUE(store->WriteChunk("go" + std::to_string(i), "f", i, reader));
  }
  std::atomic<bool> walking{true};
  std::atomic<bool> begun{false};
  std::thread churn([&] {
    // Bounded: the walk begins with its first batch, right away.
    for (int w = 0; !begun.load() && w < 10000; ++w) std::this_thread::sleep_for(1ms);
    for (int i = 0; walking.load() && i < 3000; ++i) {
      StringReader reader("n");
      (void)store->WriteChunk("new" + std::to_string(i), "f", i, reader);
      if (i < 200) (void)store->DeleteChunk("go" + std::to_string(i));
    }
  });
  std::map<std::string, int> seen;
  ChunkStore::ListCursor cursor;
  while (!cursor.done) {
    for (const ChunkMetaPtr& meta : store->ListChunksBatch(cursor, 16)) ++seen[meta->ChunkID];
    begun = true;
    std::this_thread::yield();
  }
  walking = false;
  churn.join();
  for (int i = 0; i < kStaying; ++i) EXPECT_EQ(seen["stay" + std::to_string(i)], 1) << i;
  for (const auto& [id, n] : seen) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_FALSE(id.starts_with("new")) << id;
  }
}

TEST(RWLockTest, WaitingWriterKeepsNewReadersOut) {
  RWLock lock;
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock exclusive(lock);
    wrote = true;
  });
  // Once the writer queues, a new shared holder must be refused even though
  // only readers hold the lock. A reader-preferring lock never refuses here.
  bool refused = bx::testing::WaitFor(
      [&] {
        if (!lock.try_lock_shared()) return true;
        lock.unlock_shared();
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(wrote);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  std::shared_lock shared(lock);  // free again
}

}  // namespace
}  // namespace bx::storage
