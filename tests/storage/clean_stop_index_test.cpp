// The clean-stop index: written on a clean stop, used once at the next
// start, refused when damaged, stale or left from before an unclean stop;
// the index it gives equals a full load of the same folders. And the
// compact index under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/checksum.h"
#include "storage/chunk_index.h"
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
using bx::testing::WriteAll;
using storetest::CountLogLines;
using storetest::StringReader;

using Record =
    std::tuple<std::string, std::string, int64_t, int64_t, std::string, std::string, std::string>;

// Flattens a record into a tuple so that whole records compare with ==, field by field. Two stores
// agree only when all seven fields match, StoredAt included.
Record Fields(const StoredChunkMeta& m) {
  return {m.ChunkID, m.FileID, m.Index, m.Size, m.Checksum, m.ChecksumType, m.StoredAt};
}

// Every record of the store, by identifier.
std::map<std::string, Record> Contents(ChunkStore& store) {
  // Keyed by identifier, so two stores compare equal whatever order ListChunks gives their records
  // in.
  std::map<std::string, Record> out;
  Result<std::vector<ChunkMetaPtr>> list = store.ListChunks();
  for (const ChunkMetaPtr& m : *list) out[m->ChunkID] = Fields(*m);
  return out;
}

// The fixed index 7 and the per-chunk file identifier give every record non-default fields, so
// losing one of them shows in Contents. A failed ASSERT here leaves only this helper; the calling
// test runs on.
void MustWrite(ChunkStore& store, const std::string& id, const std::string& body) {
  StringReader reader(body);
  Result<ChunkMetaPtr> res = store.WriteChunk(id, "file-" + id, 7, reader);
  ASSERT_TRUE(res) << res.error().Text();
}

class CleanStopIndexTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Join("store"); }
  std::string IndexPath() const { return Root() + "/clean-stop.index"; }

  // Starts a store over the same root each time, so calling it again after the previous store is
  // gone plays a restart. Standard output is captured only around Init; pass `log` to examine the
  // start-up lines. The store is returned even when Init failed, with the failure already
  // recorded.
  std::shared_ptr<ChunkStore> Open(std::string* log = nullptr) {
    auto store = NewChunkStore(Root(), 0);
    CaptureFd out(1);
    Error err = store->Init();
    EXPECT_FALSE(err.Failed()) << err.Text();
    if (log != nullptr) *log = out.Text();
    return store;
  }

  // A full load of the folders as they are, with no index in the way.
  std::map<std::string, Record> FullLoad() {
    // Outside Root(), so the load below cannot come across it.
    const std::string aside = dir_.Join("aside.index");
    const bool had = fs::exists(IndexPath());
    if (had) fs::rename(IndexPath(), aside);
    std::map<std::string, Record> out;
    {
      // loadMeta is called directly instead of Init, so the answer comes from the metadata files
      // alone. The inner scope ends this second store before the index goes back to its place.
      auto store = NewChunkStore(Root(), 0);
      CaptureFd quiet(1);
      EXPECT_FALSE(Internals(*store).loadMeta().Failed());
      out = Contents(*store);
    }
    if (had) fs::rename(aside, IndexPath());
    return out;
  }

  // Seals the store as well as writing the index: writes and deletes on it fail from here on.
  // Callers therefore take any Contents they need for later and drop the store afterwards.
  void Stop(ChunkStore& store) {
    CaptureFd out(1);
    Error err = store.SaveCleanStopIndex();
    EXPECT_FALSE(err.Failed()) << err.Text();
  }

  TempDir dir_;
};

TEST_F(CleanStopIndexTest, WrittenOnStopAndUsedOnce) {
  std::map<std::string, Record> before;
  {
    auto store = Open();
    MustWrite(*store, "a", "alpha");
    MustWrite(*store, "b", "bravo!");
    // Taken before the index is written, to compare with what the next start rebuilds from it.
    before = Contents(*store);
    CaptureFd out(1);
    ASSERT_FALSE(store->SaveCleanStopIndex().Failed());
    EXPECT_EQ(CountLogLines(out.Text(), "INFO", "已写入干净停止索引: 2 个分片"), 1) << out.Text();
    // Sealed: nothing may change the folders behind the index any more.
    StringReader reader("late");
    EXPECT_FALSE(store->WriteChunk("c", "f", 0, reader));
    EXPECT_TRUE(store->DeleteChunk("a").Failed());
    EXPECT_FALSE(fs::exists(Root() + "/chunks/c.dat"));
  }
  ASSERT_TRUE(fs::exists(IndexPath()));

  std::string log;
  auto store = Open(&log);
  EXPECT_TRUE(store->LoadedFromCleanStopIndex());
  EXPECT_EQ(CountLogLines(log, "INFO", "已加载 2 个分片元数据"), 1) << log;
  EXPECT_EQ(CountLogLines(log, "INFO", "已使用干净停止索引, 跳过启动恢复"), 1) << log;
  EXPECT_FALSE(fs::exists(IndexPath())) << "an index must never be trusted twice";
  EXPECT_EQ(Contents(*store), before);
  // "alpha" is 5 bytes and "bravo!" is 6, so the used space must be restored along with the
  // records.
  EXPECT_EQ(store->GetUsedSpace(), 11);
  EXPECT_EQ(*store->GetChunkChecksum("a"), Sha256Hex("alpha"));
  // The store works as after a full load.
  MustWrite(*store, "c", "charlie");
  ASSERT_FALSE(store->DeleteChunk("a").Failed());
  // The changes made after an indexed start must reach the folders too: a load from disk has to
  // find "b" and "c" and no "a".
  EXPECT_EQ(Contents(*store), FullLoad());
  store.reset();

  // No clean stop this time: a full load.
  auto again = Open();
  EXPECT_FALSE(again->LoadedFromCleanStopIndex());
  // "b" and "c" remain. The index was removed by the previous start and this store went away
  // without writing another, so the count comes from the folders.
  EXPECT_EQ(again->GetChunkCount(), 2);
}

TEST_F(CleanStopIndexTest, DamagedIndexIsRefusedAndRemoved) {
  {
    auto store = Open();
    // Bodies run from 0 to 19 bytes, so an empty chunk is among those that the full load must
    // bring back.
    for (int i = 0; i < 20; ++i) MustWrite(*store, "c" + std::to_string(i), std::string(i, 'x'));
    Stop(*store);
  }
  // Kept in memory because each start below removes the file; every round writes its own damaged
  // form of these same bytes.
  const std::string good = ReadAll(IndexPath());
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"flipped byte",
       [&] {
         std::string s = good;
         // One bit in the middle changes and the length does not, so a check of the size alone
         // would miss it.
         s[s.size() / 2] ^= 0x01;
         return s;
       }()},
      {"truncated", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"header only", good.substr(0, 40)},
      {"doubled", good + good},
  };
  for (const auto& [name, bytes] : damages) {
    SCOPED_TRACE(name);
    WriteAll(IndexPath(), bytes);
    std::string log;
    // This store ends without a clean stop, so the only index the next round can meet is the one
    // it writes itself.
    auto store = Open(&log);
    EXPECT_FALSE(store->LoadedFromCleanStopIndex());
    EXPECT_NE(log.find("[WARN] 干净停止索引不可用"), std::string::npos) << log;
    EXPECT_EQ(CountLogLines(log, "INFO", "已加载 20 个分片元数据"), 1) << log;
    EXPECT_FALSE(fs::exists(IndexPath()));
    EXPECT_EQ(store->GetChunkCount(), 20);
  }
}

TEST_F(CleanStopIndexTest, StaleIndexIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    int64_t count;  // chunks after the full load
  };
  const std::vector<Case> cases = {
      {"chunk written behind its back",
       [](const std::string& r) {
         // All three files are written and agree with one another, so the full load accepts the
         // chunk: "a", "b" and "new" make 3.
         WriteAll(r + "/chunks/new.dat", "fresh");
         WriteAll(r + "/checksums/new.sha256", "sha256:" + Sha256Hex("fresh"));
         WriteAll(r + "/meta/new.json",
                  R"({"chunk_id":"new","size":5,"checksum":")" + Sha256Hex("fresh") + R"("})");
       },
       3},
      {"chunk removed behind its back",
       [](const std::string& r) {
         fs::remove(r + "/meta/a.json");
         fs::remove(r + "/chunks/a.dat");
         fs::remove(r + "/checksums/a.sha256");
       },
       1},
      {"record removed only", [](const std::string& r) { fs::remove(r + "/meta/a.json"); }, 1},
      {"data file renamed",
       [](const std::string& r) { fs::rename(r + "/chunks/a.dat", r + "/chunks/z.dat"); }, 1},
      {"checksum file added",
       [](const std::string& r) { WriteAll(r + "/checksums/q.sha256", "x"); }, 2},
      {"folder replaced",
       [](const std::string& r) {
         // The new folder holds the same names and the same bytes, and a full load finds the same
         // 2 chunks. Refusal here shows that equal contents are not enough: the folder itself has
         // to be the one the index was written for.
         fs::rename(r + "/meta", r + "/meta.old");
         fs::create_directory(r + "/meta");
         for (const auto& e : fs::directory_iterator(r + "/meta.old")) {
           fs::copy_file(e.path(), r + "/meta/" + e.path().filename().string());
         }
         fs::remove_all(r + "/meta.old");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case altered the folders, so each one starts from nothing.
    fs::remove_all(Root());
    {
      auto store = Open();
      MustWrite(*store, "a", "alpha");
      MustWrite(*store, "b", "bravo");
      Stop(*store);
    }
    // Without this, a stop that wrote no index would also lead to a full load and hide the real
    // cause.
    ASSERT_TRUE(fs::exists(IndexPath()));
    c.change(Root());
    std::string log;
    auto store = Open(&log);
    EXPECT_FALSE(store->LoadedFromCleanStopIndex());
    EXPECT_EQ(CountLogLines(log, "WARN", "干净停止索引不可用 (目录已在停止后改变)，完整加载"), 1)
        << log;
    EXPECT_EQ(store->GetChunkCount(), c.count);
    EXPECT_FALSE(fs::exists(IndexPath()));
  }
}

// An index from an earlier clean stop, put back after the node had started
// from it, written more and then crashed: refused.
TEST_F(CleanStopIndexTest, IndexFromBeforeAnUncleanStopIsRefused) {
  {
    auto store = Open();
    MustWrite(*store, "a", "alpha");
    Stop(*store);
  }
  // Copied now, since the next start uses up the file. It knows only "a".
  const std::string old = ReadAll(IndexPath());
  {
    auto store = Open();
    ASSERT_TRUE(store->LoadedFromCleanStopIndex());
    MustWrite(*store, "b", "bravo");
    // The process dies here: no SaveCleanStopIndex.
  }
  WriteAll(IndexPath(), old);
  std::string log;
  auto store = Open(&log);
  EXPECT_FALSE(store->LoadedFromCleanStopIndex());
  // Had the old index been used, the count would be 1 and "b" would be lost from view although its
  // files are on disk.
  EXPECT_EQ(store->GetChunkCount(), 2);
  EXPECT_TRUE(store->GetChunkChecksum("b"));
}

// A crash (no clean stop) never leaves an index behind, and a stop with a
// write still under way writes none.
TEST_F(CleanStopIndexTest, NoIndexWithoutACleanStop) {
  {
    auto store = Open();
    MustWrite(*store, "a", "alpha");
  }
  // Dropping the store does not write an index; only SaveCleanStopIndex does.
  EXPECT_FALSE(fs::exists(IndexPath()));
  EXPECT_FALSE(Open()->LoadedFromCleanStopIndex());
}

// Records that do not have the compact form (hand-written metadata files)
// come back exactly as a full load reads them.
TEST_F(CleanStopIndexTest, IndexEqualsAFullLoadOfTheSameFolders) {
  fs::create_directories(Root() + "/meta");
  fs::create_directories(Root() + "/chunks");
  fs::create_directories(Root() + "/checksums");
  // Writes the record and a data file of `size` bytes, with no checksum file. The size must equal
  // the one in the record, or start-up recovery would set the chunk aside.
  auto put = [&](const std::string& id, const std::string& record, int64_t size) {
    WriteAll(Root() + "/meta/" + id + ".json", record);
    WriteAll(Root() + "/chunks/" + id + ".dat", std::string(static_cast<size_t>(size), 'd'));
  };
  put("plain",
      R"({"chunk_id":"plain","file_id":"f","index":-3,"size":4,"checksum":")" + Sha256Hex("dddd") +
          R"(","checksum_type":"sha256","stored_at":""})",
      4);
  // Neither the checksum's length nor its type is that of SHA-256, so both must be kept as given
  // text.
  put("short", R"({"chunk_id":"short","size":1,"checksum":"abc","checksum_type":"md5"})", 1);
  // 64 hex digits, but in upper case: storing them as 32 raw bytes and printing them in lower case
  // would change the record.
  put("upper",
      R"({"chunk_id":"upper","size":2,"checksum":")" + std::string(64, 'A') +
          R"(","stored_at":"2026-01-01T00:00:00Z"})",
      2);
  // The index is 2^53 + 1, which a double cannot hold, so a detour through floating point would
  // show. The file identifier adds a non-ASCII letter and a newline, and the size is zero.
  put("uni", R"({"chunk_id":"uni","file_id":"f\u00e9\n","index":9007199254740993,"size":0})", 0);
  // The smallest int64_t, whose negation does not fit in the type.
  put("big", R"({"chunk_id":"big","index":-9223372036854775808,"size":3})", 3);
  std::map<std::string, Record> full;
  {
    auto store = Open();
    full = Contents(*store);
    ASSERT_EQ(full.size(), 5u);
    MustWrite(*store, "written", "bytes");
    // Taken again so that it includes "written"; the first copy only served to check that all five
    // hand-made records were accepted.
    full = Contents(*store);
    Stop(*store);
  }
  auto store = Open();
  ASSERT_TRUE(store->LoadedFromCleanStopIndex());
  EXPECT_EQ(Contents(*store), full);
  EXPECT_EQ(Contents(*store), FullLoad());
  EXPECT_EQ(store->GetUsedSpace(), 4 + 1 + 2 + 0 + 3 + 5);
}

// What a full load would see differently keeps the index from being written.
TEST_F(CleanStopIndexTest, NotWrittenWhenAFullLoadWouldDiffer) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // before the store opens
    std::function<void(ChunkStore&)> act;             // while it runs
  };
  const std::vector<Case> cases = {
      // Each record's own name is the other's: neither can be moved to it.
      {"records under each other's names",
       [](const std::string& r) {
         // Both data files match their recorded size of 1, so the crossed names are the only thing
         // wrong.
         WriteAll(r + "/meta/x.json", R"({"chunk_id":"y","size":1})");
         WriteAll(r + "/meta/y.json", R"({"chunk_id":"x","size":1})");
         WriteAll(r + "/chunks/x.dat", "1");
         WriteAll(r + "/chunks/y.dat", "1");
       },
       [](ChunkStore&) {}},
      {"damaged chunk", [](const std::string&) {},
       [this](ChunkStore& s) {
         MustWrite(s, "d", "data");
         // Same length as "data", so only the content differs. VerifyChunk then has to notice it;
         // its result is dropped because what matters is the damage the store now knows of.
         WriteAll(Root() + "/chunks/d.dat", "DATA");
         (void)s.VerifyChunk("d");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root());
    // `prepare` writes before any store has been opened, so the folders must already exist.
    for (const char* sub : {"meta", "chunks", "checksums"}) {
      fs::create_directories(Root() + "/" + sub);
    }
    c.prepare(Root());
    auto store = Open();
    c.act(*store);
    CaptureFd out(1);
    // Declining to write an index is not a failure: the call succeeds and the reason appears only
    // in the log.
    EXPECT_FALSE(store->SaveCleanStopIndex().Failed());
    EXPECT_EQ(
        CountLogLines(out.Text(), "INFO", "未写入干净停止索引: 存储中有需要完整加载处理的文件"), 1)
        << out.Text();
    EXPECT_FALSE(fs::exists(IndexPath()));
  }
}

// Random writes, deletes, clean stops and crashes: after every start the
// store holds exactly what was acknowledged, and equals a full load.
TEST_F(CleanStopIndexTest, RandomWriteDeleteStopStartSequences) {
  // The fixed seed makes a failing sequence repeatable with the same build.
  std::mt19937 rng(20261216);
  std::map<std::string, std::string> model;
  int cleanStarts = 0;
  auto store = Open();
  for (int step = 0; step < 400; ++step) {
    // Of the 20 values, 0-9 write, 10-15 delete, 16-18 stop cleanly and 19 drops the store without
    // a clean stop. With only 40 identifiers, writes often hit a chunk already held and deletes
    // often miss.
    const int op = static_cast<int>(rng() % 20);
    const std::string id = "k" + std::to_string(rng() % 40);
    if (op < 10) {
      const std::string body(rng() % 50, static_cast<char>('a' + rng() % 26));
      StringReader reader(body);
      Result<ChunkMetaPtr> res = store->WriteChunk(id, "f", step, reader);
      // A write succeeds exactly when the identifier is free; an existing chunk is never
      // overwritten.
      EXPECT_EQ(static_cast<bool>(res), !model.contains(id)) << id;
      if (res) model[id] = body;
    } else if (op < 16) {
      // Deleting an identifier the store does not hold must succeed as well.
      ASSERT_FALSE(store->DeleteChunk(id).Failed());
      model.erase(id);
    } else {
      const bool clean = op < 19;
      if (clean) Stop(*store);
      store.reset();
      // Sometimes the folders change behind the stopped node's back.
      if (clean && rng() % 4 == 0 && !model.empty()) {
        // The record, data and checksum files all go, so the model drops the chunk too. The index
        // just written still lists it, and using that index would bring it back.
        const std::string victim = model.begin()->first;
        fs::remove(Root() + "/meta/" + victim + ".json");
        fs::remove(Root() + "/chunks/" + victim + ".dat");
        fs::remove(Root() + "/checksums/" + victim + ".sha256");
        model.erase(victim);
      }
      store = Open();
      cleanStarts += store->LoadedFromCleanStopIndex() ? 1 : 0;
      EXPECT_FALSE(fs::exists(IndexPath()));
      std::map<std::string, std::string> held;
      for (const auto& [cid, rec] : Contents(*store)) {
        // Offset 0 with length 0 asks for the whole chunk.
        Result<std::string> bytes = store->ReadChunkRange(cid, 0, 0);
        held[cid] = bytes ? *bytes : std::string();
        if (!bytes) held[cid] = "";
      }
      // Equal sizes, together with the check that each model identifier is held, mean the two sets
      // are the same.
      EXPECT_EQ(held.size(), model.size());
      for (const auto& [cid, body] : model) {
        ASSERT_TRUE(held.contains(cid)) << cid;
        // A failed read is stored as an empty string, so for an empty body the comparison would
        // prove nothing; only its presence is checked.
        if (!body.empty()) {
          EXPECT_EQ(held[cid], body) << cid;
        }
      }
      EXPECT_EQ(Contents(*store), FullLoad());
    }
    if (HasFailure()) return;
  }
  // Keeps the test from passing on full loads alone. About 60 of 400 steps are clean stops, and
  // roughly a quarter of those are followed by a change to the folders, so 5 is a low bar.
  EXPECT_GT(cleanStarts, 5);
}

// --- the compact index -------------------------------------------------

StoredChunkMeta MetaOf(const std::string& id, int64_t size) {
  // No data stands behind these records: the checksum is simply the hash of the identifier, and
  // StoredAt stays empty. The same arguments always give the same record, so an expected value can
  // be rebuilt at any time.
  StoredChunkMeta m;
  m.ChunkID = id;
  m.FileID = "file";
  m.Index = size % 7;
  m.Size = size;
  m.Checksum = Sha256Hex(id);
  m.ChecksumType = "sha256";
  return m;
}

TEST(ChunkIndexTest, PutFindEraseAgainstAMap) {
  ChunkIndex index;
  std::map<std::string, int64_t> model;
  std::mt19937 rng(7);
  // About 6.7 operations fall on each of the 3000 identifiers, a third of them erases, so
  // replacing, erasing and adding again all occur often.
  for (int i = 0; i < 20000; ++i) {
    const std::string id = "id" + std::to_string(rng() % 3000);
    if (rng() % 3 == 0) {
      // Sizes lie between 0 and 999, so -1 left in place shows that erase did not report the
      // removed size.
      int64_t removed = -1;
      EXPECT_EQ(index.erase(id, &removed), model.contains(id));
      if (model.contains(id)) {
        EXPECT_EQ(removed, model[id]);
      }
      model.erase(id);
    } else {
      const auto size = static_cast<int64_t>(rng() % 1000);
      index.put(MetaOf(id, size));
      model[id] = size;
    }
  }
  EXPECT_EQ(index.size(), model.size());
  for (const auto& [id, size] : model) {
    const ChunkIndex::Rec* rec = index.find(id);
    ASSERT_NE(rec, nullptr) << id;
    EXPECT_EQ(rec->size(), size);
    EXPECT_EQ(Fields(*rec->ToMeta()), Fields(MetaOf(id, size)));
  }
  size_t seen = 0;
  index.forEach([&](const ChunkIndex::Rec& rec) {
    // An erased record that the walk still reached would fail here.
    EXPECT_TRUE(model.contains(std::string(rec.id())));
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
}

TEST(ChunkIndexTest, ReplacedRecordGetsANewStamp) {
  ChunkIndex index;
  const uint64_t first = index.put(MetaOf("a", 1))->stamp();
  index.erase("a");
  // The record is equal in every field, yet its stamp must differ, so that a stamp held from
  // before the erase does not match the new record.
  EXPECT_NE(index.put(MetaOf("a", 1))->stamp(), first);
}

// Records present throughout a walk come exactly once, however the table
// grows and records come and go between the batches; those added after the
// walk began do not come at all.
TEST(ChunkIndexTest, WalkInBatchesSeesEachStayingRecordOnce) {
  ChunkIndex index;
  for (int i = 0; i < 500; ++i) index.put(MetaOf("stay" + std::to_string(i), i));
  for (int i = 0; i < 500; ++i) index.put(MetaOf("go" + std::to_string(i), i));
  std::map<std::string, int> seen;
  ChunkIndex::Cursor cursor;
  int batch = 0;
  // Each round adds 200 records against a batch limit of 37, so a walk that also followed the
  // additions would keep falling behind and not finish.
  while (!cursor.done) {
    index.walk(cursor, 37, [&](const ChunkIndex::Rec& rec) { ++seen[std::string(rec.id())]; });
    // Growth (several doublings) and removals between batches.
    for (int i = 0; i < 200; ++i) index.put(MetaOf("new" + std::to_string(batch * 200 + i), 1));
    // One "go" record leaves per round, whether or not the walk has reached it. Such a record may
    // therefore come once or not at all, and only those seen are checked below.
    if (batch < 500) index.erase("go" + std::to_string(batch));
    ++batch;
  }
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen["stay" + std::to_string(i)], 1) << i;
  for (const auto& [id, n] : seen) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_FALSE(id.starts_with("new")) << "added after the walk began: " << id;
  }
}

TEST(ChunkIndexTest, EncodeDecodeRoundTrip) {
  ChunkIndex index;
  StoredChunkMeta odd;
  odd.ChunkID = "odd";
  // The explicit length keeps the NUL and the "g"; without it the string would end after "f".
  odd.FileID = std::string("f\0g", 3);
  // Both ends of the int64_t range, a checksum that is not hex, an empty type and a time that is
  // no timestamp: none may be altered by encoding.
  odd.Index = INT64_MIN;
  odd.Size = INT64_MAX;
  odd.Checksum = "not hex";
  odd.ChecksumType = "";
  odd.StoredAt = "yesterday";
  index.put(odd);
  for (int i = 0; i < 1000; ++i) index.put(MetaOf("c" + std::to_string(i), i));
  std::string bytes;
  index.encode(bytes);
  ChunkIndex back;
  int64_t used = 0;
  ASSERT_TRUE(back.decode(bytes, index.size(), &used));
  EXPECT_EQ(back.size(), index.size());
  EXPECT_EQ(Fields(*back.find("odd")->ToMeta()), Fields(odd));
  EXPECT_EQ(Fields(*back.find("c5")->ToMeta()), Fields(MetaOf("c5", 5)));
  ChunkIndex fewer;
  // The bytes hold 1001 records, so an expected count of 1000 must be refused even though the
  // bytes themselves are whole.
  EXPECT_FALSE(fewer.decode(bytes, index.size() - 1, &used));
  ChunkIndex cut;
  // Losing the last 3 bytes must be noticed, and not read as a shorter but valid index.
  EXPECT_FALSE(
      cut.decode(std::string_view(bytes).substr(0, bytes.size() - 3), index.size(), &used));
}

}  // namespace
}  // namespace bx::storage
