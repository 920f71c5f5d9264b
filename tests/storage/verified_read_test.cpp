// Every read checked against the block checksums written with the chunk:
// a byte changed on disk behind the store's back is never served, wherever
// it lies, and chunks without block checksums are covered after one pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_error.h"
#include "common/checksum.h"
#include "storage/block_sums.h"
#include "storage/chunk_store.h"
#include "storage/chunk_store_internal.h"
#include "storage/chunk_store_test_util.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using bx::testing::CaptureFd;
using bx::testing::ReadAll;
using bx::testing::TempDir;
using bx::testing::WaitFor;
using bx::testing::WriteAll;
using namespace std::chrono_literals;
using storetest::StringReader;

constexpr int64_t kSize = 3 * kBlockSize + 100;  // four blocks, the last short
const std::string kBody = bx::testing::RandomBytes(static_cast<size_t>(kSize), 42);
const std::string kDamaged = "[BX0009] 内部错误: 分片数据已损坏: c";

class VerifiedReadTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChunkStore> Open(bool verify = true, int64_t pinBytes = -1) {
    auto store = NewChunkStore(dir_.Join("store"), 0,
                               {.SyncWrites = false, .VerifyReads = verify, .PinBytes = pinBytes});
    EXPECT_FALSE(store->Init().Failed());
    return store;
  }
  void Write(ChunkStore& store, const std::string& body = kBody) {
    StringReader reader(body);
    ASSERT_TRUE(store.WriteChunk("c", "f", 0, reader));
  }
  std::string DataPath() const { return dir_.Join("store/chunks/c.dat"); }
  std::string SumsPath() const { return dir_.Join("store/blocksums/c.crc32c"); }
  // Changes one byte of the data file in place, as rot would.
  void Flip(int64_t at) const {
    std::string data = ReadAll(DataPath());
    data[static_cast<size_t>(at)] ^= 0x01;
    WriteAll(DataPath(), data);
    storetest::AwaitRestat();
  }
  // The whole chunk as a whole read would send it, or the error text.
  static std::string WholeRead(ChunkStore& store) {
    Result<ChunkFile> file = store.ReadChunk("c");
    if (!file) return file.error().Text();
    if (Error err = store.CheckRead("c", *file, 0, file->Size); err.Failed()) return err.Text();
    std::string out(static_cast<size_t>(file->Size), '\0');
    EXPECT_EQ(::pread(file->Fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  static std::string Range(ChunkStore& store, int64_t offset, int64_t length) {
    Result<std::string> r = store.ReadChunkRange("c", offset, length);
    return r ? *r : r.error().Text();
  }

  TempDir dir_;
};

// A byte changed in the first, a middle or the last (short) block: ranges
// elsewhere are served until the first read that covers it, which is
// refused and marks the chunk, after which every read is refused; a delete
// frees the id for a new upload.
TEST_F(VerifiedReadTest, ChangedByteIsNeverServed) {
  struct Case {
    const char* name;
    int64_t flip;
    bool wholeFirst;  // found by a whole read rather than a range
  };
  const std::vector<Case> cases = {
      {"first block", 10, false},
      {"middle block", kBlockSize + 7, true},
      {"last short block", kSize - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Open();
    Write(*store);
    Flip(c.flip);
    const int64_t block = c.flip / kBlockSize;
    // Ranges in other blocks, closed and open: served as written.
    const int64_t other = block == 0 ? kBlockSize : 0;
    EXPECT_EQ(Range(*store, other, 100), kBody.substr(static_cast<size_t>(other), 100));
    if (block < 3) {
      EXPECT_EQ(Range(*store, 3 * kBlockSize, 0), kBody.substr(3 * kBlockSize));
    }
    EXPECT_TRUE(store->DamagedChunks().empty());
    const uint64_t before = store->Stats().ReadChecksumFailures.load();

    if (c.wholeFirst) {
      EXPECT_EQ(WholeRead(*store), kDamaged);
    } else {
      // A range of one byte elsewhere in the block finds it too.
      const int64_t near = c.flip == block * kBlockSize ? c.flip + 1 : block * kBlockSize;
      EXPECT_EQ(Range(*store, near, 1), kDamaged);
    }
    EXPECT_EQ(store->Stats().ReadChecksumFailures.load(), before + 1);
    ASSERT_EQ(store->DamagedChunksWithReason().size(), 1u);
    EXPECT_EQ(store->DamagedChunksWithReason()[0].Reason, DamageReason::kChecksumMismatch);
    // Marked: every read is refused from here on, even far from the flip.
    EXPECT_EQ(Range(*store, other, 100), kDamaged);
    EXPECT_EQ(WholeRead(*store), kDamaged);

    ASSERT_FALSE(store->DeleteChunk("c").Failed());
    EXPECT_FALSE(fs::exists(SumsPath()));
    Write(*store);
    EXPECT_EQ(WholeRead(*store), kBody);
    EXPECT_TRUE(store->DamagedChunks().empty());
    store.reset();
    fs::remove_all(dir_.Join("store"));
  }
}

// With checking switched off, the same rot is served (the integrity pass
// remains the only check); the block checksums are still written.
TEST_F(VerifiedReadTest, SwitchedOffReadsAreNotChecked) {
  auto store = Open(/*verify=*/false);
  Write(*store);
  EXPECT_TRUE(fs::exists(SumsPath()));
  Flip(5);
  std::string rotten = kBody;
  rotten[5] ^= 0x01;
  EXPECT_EQ(WholeRead(*store), rotten);
  EXPECT_TRUE(store->DamagedChunks().empty());
}

// A chunk without block checksums (written before they existed), or whose
// file is torn or another chunk's: read unchecked, never taken for damaged;
// one pass of the integrity check writes them when the chunk matches its
// SHA-256, after which reads are checked. A chunk that no longer matches
// gets none, and is marked.
TEST_F(VerifiedReadTest, ChunksWithoutBlockChecksumsAreCoveredAfterOnePass) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const std::vector<Case> cases = {
      {"no file", [](const std::string& p) { fs::remove(p); }},
      {"torn file",
       [](const std::string& p) {
         const std::string whole = ReadAll(p);
         WriteAll(p, whole.substr(0, whole.size() / 2));
       }},
      {"another chunk's file",
       [](const std::string& p) {
         const std::string other(static_cast<size_t>(kSize), 'x');
         BlockSummer summer;
         summer.Update(other.data(), other.size());
         WriteAll(p, EncodeBlockSums(kSize, Sha256Hex(other), summer.Finish()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = Open();
      Write(*store);
    }
    c.spoil(SumsPath());
    const std::string spoiled = fs::exists(SumsPath()) ? ReadAll(SumsPath()) : "";
    auto store = Open();
    EXPECT_EQ(WholeRead(*store), kBody);
    EXPECT_EQ(Range(*store, kBlockSize, 10), kBody.substr(kBlockSize, 10));
    EXPECT_TRUE(store->DamagedChunks().empty());

    ASSERT_TRUE(store->VerifyChunk("c"));
    ASSERT_TRUE(fs::exists(SumsPath()));
    EXPECT_NE(ReadAll(SumsPath()), spoiled);
    EXPECT_TRUE(DecodeBlockSums(ReadAll(SumsPath()), kSize, Sha256Hex(kBody)));
    EXPECT_EQ(WholeRead(*store), kBody);
    Flip(kBlockSize + 1);
    EXPECT_EQ(Range(*store, kBlockSize, 10), kDamaged);
    store.reset();
    fs::remove_all(dir_.Join("store"));
  }

  // Rot in a chunk without block checksums: the pass marks it and writes
  // none.
  {
    auto store = Open();
    Write(*store);
  }
  fs::remove(SumsPath());
  Flip(3);
  auto store = Open();
  EXPECT_FALSE(store->VerifyChunk("c"));
  EXPECT_FALSE(fs::exists(SumsPath()));
  EXPECT_EQ(WholeRead(*store), kDamaged);
}

// A small region read for its reply: exactly the chunk's bytes, never more
// than kCopiedRegionMax nor past the end, and a byte changed anywhere in the
// blocks that hold it refuses it (and marks the chunk), as CheckRead would;
// unchecked, the changed byte goes out as it is.
TEST_F(VerifiedReadTest, SmallRegionsAreCutOutOfTheBytesChecked) {
  struct Case {
    int64_t offset, length, want;  // want: bytes expected
  };
  const std::vector<Case> cases = {
      {10, 100, 100},                                 // inside the first block
      {kBlockSize - 5, 4096, 4096},                   // across two blocks
      {kSize - 50, 4096, 50},                         // the short last block
      {1, kCopiedRegionMax + 100, kCopiedRegionMax},  // capped
      {kSize, 10, 0},                                 // at the end
      {kSize + 100, 10, 0},                           // past it
  };
  auto read = [](ChunkStore& store, int64_t offset, int64_t length, std::string& out) {
    Result<ChunkFile> file = store.ReadChunk("c");
    EXPECT_TRUE(file);
    RegionBuffer buf;
    std::string_view bytes;
    Error err = store.ReadChecked("c", *file, offset, length, buf, bytes);
    out.assign(bytes);
    return err;
  };
  {
    auto store = Open();
    Write(*store);
    for (const Case& c : cases) {
      std::string out;
      EXPECT_FALSE(read(*store, c.offset, c.length, out).Failed()) << c.offset;
      EXPECT_EQ(out, kBody.substr(static_cast<size_t>(std::min(c.offset, kSize)),
                                  static_cast<size_t>(c.want)))
          << c.offset;
    }
  }
  // Byte kBlockSize + 1 changed: a region of the first block passes, one
  // ending in the second block's first byte does not.
  Flip(kBlockSize + 1);
  {
    auto store = Open(/*verify=*/false);
    std::string out;
    ASSERT_FALSE(read(*store, kBlockSize, 2, out).Failed());
    EXPECT_NE(out, kBody.substr(kBlockSize, 2));
  }
  auto store = Open();
  std::string out;
  EXPECT_FALSE(read(*store, 0, 100, out).Failed());
  EXPECT_EQ(read(*store, kBlockSize - 10, 11, out).Text(), kDamaged);
  EXPECT_EQ(store->DamagedChunks(), std::vector<std::string>{"c"});
}

// Bytes a reply has read into memory are checked as they are: the blocks
// they hold whole from the bytes themselves (a byte changed in memory is
// caught though the file is sound), the blocks at either edge from the file
// (a byte changed there is caught though the bytes in hand are sound).
TEST_F(VerifiedReadTest, BytesInHandAreCheckedWithoutReadingThemAgain) {
  struct Case {
    const char* name;
    int64_t offset, length;
    int64_t changedInMemory;  // -1: the bytes are the file's
    bool passes;
  };
  const Case cases[] = {
      {"whole blocks", 0, kSize, -1, true},
      {"edges of blocks", 10, 2 * kBlockSize, -1, true},
      {"the short last block", 3 * kBlockSize, 100, -1, true},
      {"a byte changed in a whole block", 0, 2 * kBlockSize, kBlockSize + 3, false},
      {"a byte changed in the short last block", kBlockSize, kSize - kBlockSize, kSize - 1, false},
      // Inside a block the bytes cover only in part, the file is checked,
      // not the bytes, and the file is sound.
      {"a byte changed in a part block", 10, 2 * kBlockSize, 20, true},
      {"past the chunk's end", kBlockSize, kSize, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Open();
    Write(*store);
    Result<ChunkFile> file = store->ReadChunk("c");
    ASSERT_TRUE(file);
    std::string bytes = (kBody + std::string(kBlockSize, 'x'))
                            .substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
    if (c.changedInMemory >= 0) bytes[static_cast<size_t>(c.changedInMemory - c.offset)] ^= 1;
    EXPECT_EQ(store->CheckBytes("c", *file, c.offset, bytes).Failed(), !c.passes);
    EXPECT_EQ(store->DamagedChunks().empty(), c.passes);
    ASSERT_FALSE(store->DeleteChunk("c").Failed());
  }
  // A byte changed in the file at an edge block the bytes cover in part.
  auto store = Open();
  Write(*store);
  Flip(5);
  Result<ChunkFile> file = store->ReadChunk("c");
  ASSERT_TRUE(file);
  EXPECT_EQ(store->CheckBytes("c", *file, 10, kBody.substr(10, 2 * kBlockSize)).Text(), kDamaged);
}

// The pass rebuilds block checksums under a temporary name of its own that
// must fit the file system's name limit for the longest identifier too.
TEST_F(VerifiedReadTest, LongestIdentifierGetsItsBlockChecksumsBack) {
  const std::string id(244, 'i');
  const std::string sums = dir_.Join("store/blocksums/" + id + ".crc32c");
  {
    auto store = Open();
    StringReader reader(kBody);
    ASSERT_TRUE(store->WriteChunk(id, "f", 0, reader));
  }
  ASSERT_TRUE(fs::remove(sums));
  auto store = Open();
  ASSERT_TRUE(store->VerifyChunk(id));
  ASSERT_TRUE(fs::exists(sums));
  EXPECT_TRUE(DecodeBlockSums(ReadAll(sums), kSize, Sha256Hex(kBody)));
}

// Once reads have asked for as many bytes as a chunk holds, its file is
// locked in memory and checked whole, and its reads skip their own checks;
// within the budget only, never for a file changed moments ago, and never
// past a change behind the store's back: rot written after the lock is
// still refused. A delete unlocks the file. (The budget tells what is
// locked: under ASan, mlock does nothing.)
TEST_F(VerifiedReadTest, ChunksReadEnoughStayCheckedInMemory) {
  struct Case {
    const char* name;
    int64_t pinBytes;
    bool settled;  // the chunk's file last changed long enough ago
    std::function<void(ChunkStore&)> reads;
    bool locked;
  };
  const int64_t half = kSize / 2;
  const Case cases[] = {
      {"a whole read", -1, true, [](ChunkStore& s) { EXPECT_EQ(WholeRead(s), kBody); }, true},
      {"ranges adding up to the chunk", -1, true,
       [&](ChunkStore& s) {
         EXPECT_EQ(Range(s, 0, half), kBody.substr(0, half));
         EXPECT_EQ(Range(s, half, 0), kBody.substr(half));
       },
       true},
      {"ranges adding up to less", -1, true,
       [&](ChunkStore& s) {
         EXPECT_EQ(Range(s, 0, half), kBody.substr(0, half));
         EXPECT_EQ(Range(s, 0, 100), kBody.substr(0, 100));
       },
       false},
      {"a budget short of the chunk", kSize - 1, true,
       [](ChunkStore& s) { EXPECT_EQ(WholeRead(s), kBody); }, false},
      {"a chunk changed moments ago", -1, false,
       [](ChunkStore& s) { EXPECT_EQ(WholeRead(s), kBody); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Open(/*verify=*/true, c.pinBytes);
    auto locked = [&] { return Internals(*store).pinBytesLeft(); };
    const int64_t before = locked();
    ASSERT_GT(before, 0);
    Write(*store);
    if (c.settled) std::this_thread::sleep_for(60ms);
    c.reads(*store);
    // Locked on a thread of its own, soon after the reads asked for it.
    EXPECT_EQ(WaitFor([&] { return before - locked() == kSize; }, c.locked ? 5s : 300ms), c.locked);
    {
      // Small regions come out of the locked pages as they would from the
      // file.
      Result<ChunkFile> file = store->ReadChunk("c");
      ASSERT_TRUE(file);
      RegionBuffer buf;
      std::string_view out;
      ASSERT_FALSE(store->ReadChecked("c", *file, kBlockSize - 3, 6000, buf, out).Failed());
      EXPECT_EQ(out, kBody.substr(kBlockSize - 3, 6000));
    }

    Flip(kBlockSize + 1);
    EXPECT_EQ(Range(*store, kBlockSize, 10), kDamaged);
    EXPECT_EQ(WholeRead(*store), kDamaged);
    ASSERT_FALSE(store->DeleteChunk("c").Failed());
    EXPECT_TRUE(WaitFor([&] { return locked() == before; }, 5s));
    store.reset();
    fs::remove_all(dir_.Join("store"));
  }

  // A chunk no longer read is unlocked within a few seconds, and locked
  // again by the next whole read.
  auto store = Open();
  Write(*store);
  std::this_thread::sleep_for(60ms);
  auto locked = [&] { return Internals(*store).pinBytesLeft(); };
  const int64_t before = locked();
  EXPECT_EQ(WholeRead(*store), kBody);
  EXPECT_TRUE(WaitFor([&] { return before - locked() == kSize; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return locked() == before; }, 5s));
  EXPECT_EQ(WholeRead(*store), kBody);
  EXPECT_TRUE(WaitFor([&] { return before - locked() == kSize; }, 5s));
  // Locked or not, bytes in hand past the chunk's end are refused.
  Result<ChunkFile> file = store->ReadChunk("c");
  ASSERT_TRUE(file);
  EXPECT_EQ(store->CheckBytes("c", *file, kBlockSize, kBody.substr(kBlockSize) + "x").Text(),
            kDamaged);
}

// A file cut short after it was opened: a small region's check reads past
// its end, a large one's runs past it through the mapping, which must
// neither crash the node nor pass.
TEST_F(VerifiedReadTest, FileCutShortUnderAnOpenReadIsRefused) {
  for (const int64_t size : {kSize, 40 * kBlockSize}) {
    SCOPED_TRACE(size);
    auto store = Open();
    Write(*store, bx::testing::RandomBytes(static_cast<size_t>(size), 1));
    Result<ChunkFile> file = store->ReadChunk("c");
    ASSERT_TRUE(file);
    ASSERT_EQ(::truncate(DataPath().c_str(), kBlockSize), 0);
    EXPECT_EQ(storetest::ErrText(store->CheckRead("c", *file, 0, size)), kDamaged);
    ASSERT_EQ(store->DamagedChunksWithReason().size(), 1u);
    EXPECT_EQ(store->DamagedChunksWithReason()[0].Reason, DamageReason::kSizeDiffers);
    // A small region read past the new end is refused the same way.
    RegionBuffer buf;
    std::string_view out;
    EXPECT_EQ(storetest::ErrText(store->ReadChecked("c", *file, kBlockSize + 10, 100, buf, out)),
              kDamaged);
    store.reset();
    fs::remove_all(dir_.Join("store"));
  }
}

}  // namespace
}  // namespace bx::storage
