// What survives a crash: the store over a file system that forgets whatever
// was not flushed, cut at every step of a write and of a delete; and what
// start-up recovery makes of hand-made crash states.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/app_error.h"
#include "common/checksum.h"
#include "storage/block_sums.h"
#include "storage/chunk_store.h"
#include "storage/chunk_store_internal.h"
#include "storage/chunk_store_test_util.h"
#include "storage/fault_file_system.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using bx::testing::CaptureFd;
using bx::testing::ReadAll;
using bx::testing::TempDir;
using storetest::CountLogLines;
using storetest::FaultFileSystem;
using storetest::StringReader;

void MustWrite(ChunkStore& store, const std::string& id, const std::string& body) {
  StringReader reader(body);
  Result<ChunkMetaPtr> res = store.WriteChunk(id, "f", 0, reader);
  ASSERT_TRUE(res) << res.error().Text();
}

// The chunk's bytes as a whole read serves them, checked against its block
// checksums; nullopt when the read fails.
std::optional<std::string> ReadBack(ChunkStore& store, const std::string& id) {
  Result<ChunkFile> file = store.ReadChunk(id);
  if (!file || store.CheckRead(id, *file, 0, file->Size).Failed()) return std::nullopt;
  std::string out(static_cast<size_t>(file->Size), '\0');
  if (::pread(file->Fd(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
    return std::nullopt;
  }
  return out;
}

// Regular files under `dir`, relative to it.
std::set<std::string> FilesUnder(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string());
  }
  return out;
}

// A store opened over `root` after a crash holds every chunk in `want` with
// exactly those bytes, none in `gone`, those in `maybe` either whole or not
// at all, and nothing else: every indexed chunk
// reads back matching its checksum, and outside quarantine/ every file
// belongs to an indexed chunk.
void ExpectConsistent(const std::string& root, const std::map<std::string, std::string>& want,
                      const std::set<std::string>& gone,
                      const std::map<std::string, std::string>& maybe = {}) {
  auto store = NewChunkStore(root, 0);
  {
    CaptureFd out(1);  // recovery's lines
    ASSERT_FALSE(store->Init().Failed());
    // Checksum files are not flushed: after a cut they are rewritten from
    // the records.
    Internals(*store).awaitChecksumRepair();
  }
  for (const auto& [id, body] : want) {
    EXPECT_EQ(ReadBack(*store, id), body) << id;
  }
  for (const std::string& id : gone) {
    EXPECT_FALSE(store->GetChunkChecksum(id)) << id << " came back";
  }
  for (const auto& [id, body] : maybe) {
    if (store->GetChunkChecksum(id)) {
      EXPECT_EQ(ReadBack(*store, id), body) << id;
    }
  }
  std::set<std::string> expected;
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  for (const ChunkMetaPtr& meta : *list) {
    std::optional<std::string> bytes = ReadBack(*store, meta->ChunkID);
    ASSERT_TRUE(bytes) << meta->ChunkID << " is indexed without its data";
    EXPECT_EQ(Sha256Hex(*bytes), meta->Checksum) << meta->ChunkID;
    expected.insert("chunks/" + meta->ChunkID + ".dat");
    expected.insert("meta/" + meta->ChunkID + ".json");
    expected.insert("checksums/" + meta->ChunkID + ".sha256");
    EXPECT_EQ(ReadAll(root + "/checksums/" + meta->ChunkID + ".sha256"), "sha256:" + meta->Checksum)
        << meta->ChunkID;
    // Block checksums are not flushed: after a cut they may be gone or torn
    // (the read above took no torn file for a whole one), but a file that
    // reads as whole is this chunk's.
    const std::string blocks = "blocksums/" + meta->ChunkID + ".crc32c";
    if (fs::exists(root + "/" + blocks)) {
      expected.insert(blocks);
      if (auto sums = DecodeBlockSums(ReadAll(root + "/" + blocks), meta->Size, meta->Checksum)) {
        BlockSummer summer;
        summer.Update(bytes->data(), bytes->size());
        EXPECT_EQ(*sums, summer.Finish()) << blocks;
      }
    }
  }
  std::set<std::string> found;
  for (const std::string& f : FilesUnder(root)) {
    if (!f.starts_with("quarantine/")) found.insert(f);
  }
  EXPECT_EQ(found, expected);
}

// Runs `op` on a populated store whose power is cut after 0, 1, 2, ...
// changing calls, until `op` completes before the cut; after each cut,
// `check` gets the store's root and whether `op` was acknowledged.
void ForEveryCut(FaultFileSystem::Unflushed unflushed,
                 const std::function<void(ChunkStore&)>& setup,
                 const std::function<bool(ChunkStore&)>& op,
                 const std::function<void(const std::string&, bool)>& check) {
  for (int cut = 0;; ++cut) {
    SCOPED_TRACE("power cut after " + std::to_string(cut) + " changes");
    TempDir dir;
    const std::string root = dir.Join("store");
    FaultFileSystem faulty(root);
    faulty.SetUnflushed(unflushed);
    bool acked = false;
    bool finished = false;
    {
      auto store = NewChunkStore(root, 0, {.SyncWrites = true, .FS = &faulty});
      ASSERT_FALSE(store->Init().Failed());
      setup(*store);
      faulty.CutPowerAfter(cut);
      CaptureFd out(1);  // the failed operation's lines
      acked = op(*store);
      finished = !faulty.PowerCut();
    }
    faulty.ApplyPowerCut();
    check(root, acked);
    if (::testing::Test::HasFailure() || finished) {
      EXPECT_TRUE(acked) << "the operation never succeeded";
      return;
    }
  }
}

const std::string kAlpha = "alpha";
// Several copy-buffer loads, so that the cut also falls between them.
const std::string kLarge = [] {
  std::string s(600 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}();

}  // namespace

// Both ways a disk can show bytes that were never flushed: gone, or zeros
// over the file's length (where a name put in place before its bytes were
// flushed would be taken for a whole file of other bytes).
class CutTest : public ::testing::TestWithParam<FaultFileSystem::Unflushed> {};

INSTANTIATE_TEST_SUITE_P(Unflushed, CutTest,
                         ::testing::Values(FaultFileSystem::Unflushed::kDropped,
                                           FaultFileSystem::Unflushed::kZeroed),
                         [](const ::testing::TestParamInfo<FaultFileSystem::Unflushed>& p) {
                           return p.param == FaultFileSystem::Unflushed::kDropped ? "Dropped"
                                                                                  : "Zeroed";
                         });

TEST_P(CutTest, WriteCutAtEveryStepIsWhollyPresentOrWhollyAbsent) {
  ForEveryCut(
      GetParam(), [](ChunkStore& store) { MustWrite(store, "a", kAlpha); },
      [](ChunkStore& store) {
        StringReader reader(kLarge);
        return static_cast<bool>(store.WriteChunk("new", "f", 0, reader));
      },
      [](const std::string& root, bool acked) {
        if (acked) {
          ExpectConsistent(root, {{"a", kAlpha}, {"new", kLarge}}, {});
        } else {
          ExpectConsistent(root, {{"a", kAlpha}}, {}, {{"new", kLarge}});
        }
      });
}

TEST_P(CutTest, DeleteCutAtEveryStepIsNeverUndoneOnceAcknowledged) {
  ForEveryCut(
      GetParam(),
      [](ChunkStore& store) {
        MustWrite(store, "a", kAlpha);
        MustWrite(store, "victim", kLarge);
      },
      [](ChunkStore& store) { return !store.DeleteChunk("victim").Failed(); },
      [](const std::string& root, bool acked) {
        if (acked) {
          ExpectConsistent(root, {{"a", kAlpha}}, {"victim"});
        } else {
          ExpectConsistent(root, {{"a", kAlpha}}, {}, {{"victim", kLarge}});
        }
      });
}

// The model is strict enough to catch the fault: without flushing, a power
// cut right after the acknowledgement loses the chunk.
TEST(DurabilityTest, WithoutSyncAnAcknowledgedWriteIsLostAtACut) {
  TempDir dir;
  const std::string root = dir.Join("store");
  FaultFileSystem faulty(root);
  {
    auto store = NewChunkStore(root, 0, {.SyncWrites = false, .FS = &faulty});
    ASSERT_FALSE(store->Init().Failed());
    MustWrite(*store, "new", kLarge);
  }
  faulty.ApplyPowerCut();
  ExpectConsistent(root, {}, {"new"});
}

// Checksum files are not flushed, so a crash may lose or tear them; after a
// full load each is rewritten from its record, whatever a crash or a hand
// left in its place, and a start from the clean-stop index that follows
// finds them whole.
TEST(DurabilityTest, ChecksumFilesAreRewrittenFromTheirRecordsAfterAFullLoad) {
  TempDir dir;
  const std::string root = dir.Join("store");
  const std::map<std::string, std::function<void(const std::string&)>> spoils = {
      {"gone", [](const std::string& p) { fs::remove(p); }},
      {"empty", [](const std::string& p) { bx::testing::WriteAll(p, ""); }},
      {"zeros", [](const std::string& p) { bx::testing::WriteAll(p, std::string(71, '\0')); }},
      {"other", [](const std::string& p) { bx::testing::WriteAll(p, "sha256:" + Sha256Hex("x")); }},
      {"longer", [](const std::string& p) { bx::testing::WriteAll(p, ReadAll(p) + "\n"); }},
      {"whole", [](const std::string&) {}},
  };
  {
    auto store = NewChunkStore(root, 0, {.SyncWrites = false});
    ASSERT_FALSE(store->Init().Failed());
    for (const auto& [id, spoil] : spoils) MustWrite(*store, id, id + " bytes");
  }
  for (const auto& [id, spoil] : spoils) spoil(root + "/checksums/" + id + ".sha256");
  {
    auto store = NewChunkStore(root, 0, {.SyncWrites = false});
    CaptureFd out(1);
    ASSERT_FALSE(store->Init().Failed());
    Internals(*store).awaitChecksumRepair();
    EXPECT_NE(out.Text().find("已修复校验和文件 5 个"), std::string::npos) << out.Text();
    for (const auto& [id, spoil] : spoils) {
      EXPECT_EQ(ReadAll(root + "/checksums/" + id + ".sha256"),
                "sha256:" + Sha256Hex(id + " bytes"))
          << id;
    }
    EXPECT_FALSE(store->SaveCleanStopIndex().Failed());
  }
  auto store = NewChunkStore(root, 0, {.SyncWrites = false});
  ASSERT_FALSE(store->Init().Failed());
  EXPECT_TRUE(store->LoadedFromCleanStopIndex());
}

struct CrashState {
  std::string name;
  std::function<void(const std::string& root)> damage;
  bool c1Indexed;
  std::set<std::string> quarantined;  // relative to quarantine/
  std::string warning;                // one WARN line; "" for none
  std::string summary;                // the INFO summary; "" for none
};

class RecoveryTest : public ::testing::TestWithParam<CrashState> {};

// The store held "keep" and c1 (ten bytes) when it stopped; the case's
// damage happened in between.
TEST_P(RecoveryTest, StartUpSetsAsideWhatIsNotAWholeChunk) {
  const CrashState& c = GetParam();
  TempDir dir;
  const std::string root = dir.Join("store");
  {
    auto store = NewChunkStore(root, 0);
    ASSERT_FALSE(store->Init().Failed());
    MustWrite(*store, "keep", kAlpha);
    MustWrite(*store, "c1", "0123456789");
  }
  c.damage(root);
  const std::set<std::string> before = FilesUnder(root);

  auto store = NewChunkStore(root, 0);
  std::string log;
  {
    CaptureFd out(1);  // only the start: a failure's report must be seen
    ASSERT_FALSE(store->Init().Failed());
    log = out.Text();
  }

  EXPECT_EQ(ReadBack(*store, "keep"), kAlpha);
  EXPECT_EQ(static_cast<bool>(store->GetChunkChecksum("c1")), c.c1Indexed);
  EXPECT_EQ(FilesUnder(root + "/quarantine"), c.quarantined);
  // Set aside, never deleted: the damaged files' bytes are all kept.
  for (const std::string& f : c.quarantined) {
    EXPECT_TRUE(before.contains(f)) << f;
  }
  if (c.warning.empty()) {
    EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
  } else {
    EXPECT_EQ(CountLogLines(log, "WARN", c.warning), 1) << log;
  }
  if (c.summary.empty()) {
    EXPECT_EQ(log.find("启动恢复完成"), std::string::npos) << log;
  } else {
    EXPECT_EQ(CountLogLines(log, "INFO", c.summary + " (已移至 " + root + "/quarantine)"), 1)
        << log;
  }
  // Whatever stayed in the index is whole.
  ExpectConsistent(root, {{"keep", kAlpha}}, {});
}

INSTANTIATE_TEST_SUITE_P(
    States, RecoveryTest,
    ::testing::Values(
        CrashState{"Clean", [](const std::string&) {}, true, {}, "", ""},
        CrashState{"TruncatedData",
                   [](const std::string& r) { fs::resize_file(r + "/chunks/c1.dat", 4); },
                   false,
                   {"chunks/c1.dat", "meta/c1.json", "checksums/c1.sha256", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 数据文件缺失或大小与记录不符",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 0 个, 数据缺失或不完整 1 "
                   "个, 无记录数据 0 个"},
        CrashState{"MissingData",
                   [](const std::string& r) { fs::remove(r + "/chunks/c1.dat"); },
                   false,
                   {"meta/c1.json", "checksums/c1.sha256", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 数据文件缺失或大小与记录不符",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 0 个, 数据缺失或不完整 1 "
                   "个, 无记录数据 0 个"},
        CrashState{"OrphanData",
                   [](const std::string& r) { fs::remove(r + "/meta/c1.json"); },
                   false,
                   {"chunks/c1.dat", "checksums/c1.sha256", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 没有对应的元数据记录",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 0 个, 数据缺失或不完整 0 "
                   "个, 无记录数据 1 个"},
        // A record is indexed by the identifier inside it, whatever its file
        // is called: set aside by that file's name when its data is gone
        // (with no quarantine/ yet), moved to its own name when whole.
        CrashState{"RecordUnderAnotherNameWithoutData",
                   [](const std::string& r) {
                     fs::rename(r + "/meta/c1.json", r + "/meta/outer.json");
                     fs::remove(r + "/chunks/c1.dat");
                   },
                   false,
                   {"meta/outer.json", "checksums/c1.sha256", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 数据文件缺失或大小与记录不符",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 0 个, 数据缺失或不完整 1 "
                   "个, 无记录数据 0 个"},
        CrashState{
            "RecordUnderAnotherName",
            [](const std::string& r) { fs::rename(r + "/meta/c1.json", r + "/meta/outer.json"); },
            true,
            {},
            "",
            ""},
        // The later of two records of one identifier wins; the other would
        // outlive a delete, so it is set aside.
        CrashState{
            "SecondRecordOfOneIdentifier",
            [](const std::string& r) { fs::copy_file(r + "/meta/c1.json", r + "/meta/z.json"); },
            true,
            {"meta/c1.json"},
            "元数据记录 c1.json 已被同一分片的另一份记录取代，已移入隔离目录",
            "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 1 个, 数据缺失或不完整 0 "
            "个, 无记录数据 0 个"},
        // Identifiers that could name no file of the store: the record is as
        // unusable as one that does not parse.
        CrashState{"RecordWithASlashInItsIdentifier",
                   [](const std::string& r) {
                     bx::testing::WriteAll(r + "/meta/c1.json", R"({"chunk_id":"a/b","size":10})");
                   },
                   false,
                   {"meta/c1.json", "chunks/c1.dat", "checksums/c1.sha256", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 元数据为空或无法解析",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 1 个, 数据缺失或不完整 0 "
                   "个, 无记录数据 0 个"},
        CrashState{"RecordWithANulInItsIdentifier",
                   [](const std::string& r) {
                     bx::testing::WriteAll(r + "/meta/c1.json",
                                           R"({"chunk_id":"c\u00001","size":10})");
                   },
                   false,
                   {"meta/c1.json", "chunks/c1.dat", "checksums/c1.sha256", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 元数据为空或无法解析",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 1 个, 数据缺失或不完整 0 "
                   "个, 无记录数据 0 个"},
        // What stands in the data file's place is never taken for it, and is
        // set aside as it is (a link itself, not what it points to).
        CrashState{
            "DataReplacedByAFolder",
            [](const std::string& r) {
              fs::remove(r + "/chunks/c1.dat");
              fs::create_directory(r + "/chunks/c1.dat");
              bx::testing::WriteAll(r + "/chunks/c1.dat/inside", "x");
            },
            false,
            {"meta/c1.json", "checksums/c1.sha256", "chunks/c1.dat/inside", "blocksums/c1.crc32c"},
            "分片 c1 已移入隔离目录: 数据文件缺失或大小与记录不符",
            "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 0 个, 数据缺失或不完整 1 "
            "个, 无记录数据 0 个"},
        CrashState{"DataReplacedByALinkToBytesOfItsSize",
                   [](const std::string& r) {
                     bx::testing::WriteAll(r + "/../elsewhere", "ABCDEFGHIJ");
                     fs::remove(r + "/chunks/c1.dat");
                     fs::create_symlink(r + "/../elsewhere", r + "/chunks/c1.dat");
                   },
                   false,
                   // (the link, moved as it is, still leads to the same bytes)
                   {"meta/c1.json", "checksums/c1.sha256", "chunks/c1.dat", "blocksums/c1.crc32c"},
                   "分片 c1 已移入隔离目录: 数据文件缺失或大小与记录不符",
                   "启动恢复完成: 删除临时文件 0 个, 隔离元数据损坏 0 个, 数据缺失或不完整 1 "
                   "个, 无记录数据 0 个"},
        CrashState{"LeftoverTemporaries",
                   [](const std::string& r) {
                     bx::testing::WriteAll(r + "/chunks/c2.dat.tmp", "partial");
                     bx::testing::WriteAll(r + "/meta/c2.json.tmp", "{");
                     bx::testing::WriteAll(r + "/checksums/c2.sha256.tmp", "sha");
                   },
                   true,
                   {},
                   "",
                   "启动恢复完成: 删除临时文件 3 个, 隔离元数据损坏 0 个, 数据缺失或不完整 0 "
                   "个, 无记录数据 0 个"}),
    [](const auto& p) { return p.param.name; });

// An empty or half-written record: the old parse warning, then the chunk's
// files are set aside.
TEST(RecoveryTest, UnreadableRecordIsSetAsideWithItsData) {
  for (const char* record : {"", R"({"chunk_id":"c1","si)"}) {
    SCOPED_TRACE(record);
    TempDir dir;
    const std::string root = dir.Join("store");
    {
      auto store = NewChunkStore(root, 0);
      ASSERT_FALSE(store->Init().Failed());
      MustWrite(*store, "c1", "0123456789");
    }
    bx::testing::WriteAll(root + "/meta/c1.json", record);
    auto store = NewChunkStore(root, 0);
    CaptureFd out(1);
    ASSERT_FALSE(store->Init().Failed());
    const std::string log = out.Text();
    EXPECT_NE(log.find("[WARN] 解析分片元数据失败 c1.json: "), std::string::npos) << log;
    EXPECT_EQ(CountLogLines(log, "WARN", "分片 c1 已移入隔离目录: 元数据为空或无法解析"), 1) << log;
    EXPECT_EQ(FilesUnder(root + "/quarantine"),
              (std::set<std::string>{"chunks/c1.dat", "meta/c1.json", "checksums/c1.sha256",
                                     "blocksums/c1.crc32c"}));
    EXPECT_EQ(ReadAll(root + "/quarantine/meta/c1.json"), record);
    EXPECT_EQ(ReadAll(root + "/quarantine/chunks/c1.dat"), "0123456789");
    // The identifier is free for a new upload.
    MustWrite(*store, "c1", "fresh");
    EXPECT_EQ(ReadBack(*store, "c1"), "fresh");
  }
}

// A pipe where a record belongs reads as empty, through the ring and
// without it: the start goes on and sets the chunk aside instead of waiting
// for a writer that never comes.
TEST(RecoveryTest, PipeUnderARecordsNameDoesNotHoldUpTheStart) {
  for (const bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "ring" : "plain");
    TempDir dir;
    const std::string root = dir.Join("store");
    const StoreOptions options{.SyncWrites = false, .UseIoUring = ring};
    {
      auto store = NewChunkStore(root, 0, options);
      ASSERT_FALSE(store->Init().Failed());
      MustWrite(*store, "c1", "0123456789");
    }
    const std::string record = root + "/meta/c1.json";
    fs::remove(record);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    auto store = NewChunkStore(root, 0, options);
    std::promise<Error> started;
    std::future<Error> init = started.get_future();
    std::thread starter([&] { started.set_value(store->Init()); });
    if (init.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // A writer that comes and goes releases the open, so the test ends.
      const int w = ::open(record.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the start waited on the pipe";
    }
    starter.join();
    EXPECT_FALSE(init.get().Failed());
    EXPECT_EQ(
        FilesUnder(root + "/quarantine"),
        (std::set<std::string>{"chunks/c1.dat", "checksums/c1.sha256", "blocksums/c1.crc32c"}));
    EXPECT_TRUE(fs::is_fifo(root + "/quarantine/meta/c1.json"));
    EXPECT_FALSE(fs::exists(record));
  }
}

// Other bytes of the same length pass the start, but once the scan has seen
// them the chunk is refused on every read until it is deleted.
TEST(RecoveryTest, SameLengthOtherBytesAreRefusedAfterTheScan) {
  TempDir dir;
  const std::string root = dir.Join("store");
  auto store = NewChunkStore(root, 0);
  ASSERT_FALSE(store->Init().Failed());
  MustWrite(*store, "c1", "0123456789");
  bx::testing::WriteAll(root + "/chunks/c1.dat", "ABCDEFGHIJ");

  EXPECT_FALSE(store->VerifyChunk("c1"));
  for (const Error& e :
       {store->ReadChunk("c1").error(), store->ReadChunkRange("c1", 0, 4).error()}) {
    const AppError* app = AsAppError(e);
    ASSERT_NE(app, nullptr) << e.Text();
    EXPECT_EQ(app->HTTPStatus(), 500);
    EXPECT_EQ(e.Text(), "[BX0009] 内部错误: 分片数据已损坏: c1");
  }
  ASSERT_FALSE(store->DeleteChunk("c1").Failed());
  MustWrite(*store, "c1", "0123456789");
  EXPECT_EQ(ReadBack(*store, "c1"), "0123456789");
}

}  // namespace bx::storage
