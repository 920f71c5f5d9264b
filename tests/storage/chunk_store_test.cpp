/*
 * Runs the chunk store against a real temporary directory and checks what it returns, logs and
 * leaves on disk. Most tests open a store over the fixture's root, write chunks through a reader,
 * then change files behind the store's back or open a second store over the same root to act out a
 * restart. Steps such as the metadata load, the temporary-file sweep and the wait for checksum
 * repair are called directly through Internals(). Log checks capture descriptor 1 and match exact
 * lines, so message texts are part of what is pinned here. Order matters in many tests: files
 * planted before Init are seen by the load, files planted after it are unknown to the index.
 */
#include "storage/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>
#include <vector>

#include "chunk_store_test_util.h"
#include "common/app_error.h"
#include "common/checksum.h"
#include "common/json.h"
#include "storage/chunk_store_internal.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using bx::testing::CaptureFd;
using bx::testing::ReadAll;
using bx::testing::TempDir;
using storetest::AwaitRestat;
using storetest::CountLogLines;
using storetest::ErrText;
using storetest::FailingReader;
using storetest::StringReader;

// The checksum expected for a zero-byte chunk. Both digests are literals, so comparing with them
// does not go through the hashing code being tested.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kHelloSha256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Checks that `err` is an application error with these parts.
void ExpectAppError(const Error& err, ErrorCode code, std::string_view op,
                    std::string_view detail) {
  const AppError* app = AsAppError(err);
  // The pointer is dereferenced below, so a plain error has to stop here. In a helper, ASSERT
  // leaves the helper and not the test: the caller runs on with the failure recorded.
  ASSERT_NE(app, nullptr) << ErrText(err);
  EXPECT_EQ(app->Code, code);
  EXPECT_EQ(app->Op, op);
  EXPECT_EQ(app->Detail, detail);
}

// Each test gets a fixture object of its own and with it a temporary directory of its own. Stores
// are locals of the test bodies, so they are gone before dir_ is destroyed. Root() names a
// subdirectory that does not exist until Init or the test makes it.
class ChunkStoreTest : public ::testing::Test {
 protected:
  // Several tests count DEBUG lines, which would be missing at a higher log level. A fatal failure
  // in SetUp makes gtest skip the test body, so the cause shows up once here and not as puzzling
  // counts later.
  void SetUp() override { ASSERT_TRUE(GetLogger().Enabled(LogLevel::kDebug)); }

  std::string Root() const { return dir_.Join("store"); }
  // Inside the fixture this name hides the type bx::storage::ChunkFile, which is why the tests
  // below spell that type with its namespace.
  std::string ChunkFile(std::string_view id) const {
    return Root() + "/chunks/" + std::string(id) + ".dat";
  }

  // A fresh, initialised store over Root().
  std::shared_ptr<ChunkStore> Open(int64_t capacity = 0) {
    // Every call builds a new store object over the same directory, so a second call in a test
    // behaves like a restart and loads what the first store left. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto store = NewChunkStore(Root(), capacity);
    Error err = store->Init();
    EXPECT_FALSE(err.Failed()) << err.Text();
    return store;
  }

  // Hands the result back unchecked, for tests that expect a refusal. The file identifier is fixed
  // to "f1" and the index to 0, which matters to tests that compare whole records. `piece` goes to
  // the reader; a small value splits the body over many reads.
  static Result<ChunkMetaPtr> Write(ChunkStore& store, const std::string& id,
                                    const std::string& data, size_t piece = SIZE_MAX) {
    StringReader reader(data, piece);
    return store.WriteChunk(id, "f1", 0, reader);
  }

  // For writes that are mere preparation. It returns void because ASSERT needs that; on failure
  // the test itself still continues.
  static void MustWrite(ChunkStore& store, const std::string& id, const std::string& data) {
    Result<ChunkMetaPtr> res = Write(store, id, data);
    ASSERT_TRUE(res) << res.error().Text();
  }

  // Leftover temporary files in the chunks directory.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    // Looks at the top level of chunks alone: temporaries under meta or checksums do not show up
    // here. The iterator throws when the directory is missing, so the store must have been
    // initialised.
    for (const auto& e : fs::directory_iterator(Root() + "/chunks")) {
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(ChunkStoreTest, InitCreatesTheLayoutUnderAMissingRoot) {
  // Neither the root nor its two parents exist, so Init has to create the whole chain.
  const std::string root = dir_.Join("a/b/root");
  auto store = NewChunkStore(root, 0);
  // The log goes to standard output, hence descriptor 1. The capture must begin before Init, which
  // writes the line counted below.
  CaptureFd out(1);
  ASSERT_FALSE(store->Init().Failed());
  for (const char* sub : {"chunks", "meta", "checksums"}) {
    EXPECT_TRUE(fs::is_directory(root + "/" + sub)) << sub;
  }
  EXPECT_EQ(CountLogLines(out.Text(), "INFO", "已加载 0 个分片元数据"), 1);
  EXPECT_EQ(Internals(*store).getChunkPath("c1"), root + "/chunks/c1.dat");
  EXPECT_EQ(Internals(*store).getMetaPath("c1"), root + "/meta/c1.json");
  EXPECT_EQ(Internals(*store).getChecksumPath("c1"), root + "/checksums/c1.sha256");
}

TEST_F(ChunkStoreTest, PathsAreNormalised) {
  // No Init here, so these paths are worked out without touching the disk. An empty root gives a
  // relative path with no leading slash, "./data/" loses both its dot and its trailing slash, and
  // in "/srv//x/../bx" the "x/.." cancels out.
  EXPECT_EQ(Internals(*NewChunkStore("", 0)).getChunkPath("c1"), "chunks/c1.dat");
  EXPECT_EQ(Internals(*NewChunkStore("./data/", 0)).getMetaPath("c1"), "data/meta/c1.json");
  EXPECT_EQ(Internals(*NewChunkStore("/srv//x/../bx", 0)).getChecksumPath("c1"),
            "/srv/bx/checksums/c1.sha256");
}

TEST_F(ChunkStoreTest, InitFailsOnAFileWhereADirectoryGoes) {
  fs::create_directories(Root());
  testing::WriteAll(Root() + "/meta", "not a directory");
  Error err = NewChunkStore(Root(), 0)->Init();
  EXPECT_EQ(ErrText(err),
            "创建存储目录 " + Root() + "/meta 失败: mkdir " + Root() + "/meta: not a directory");
  // Shows the order of creation: chunks comes first and stays, meta fails, and checksums is never
  // reached because Init stops at the first failure.
  EXPECT_TRUE(fs::is_directory(Root() + "/chunks"));
  EXPECT_FALSE(fs::exists(Root() + "/checksums"));
}

TEST_F(ChunkStoreTest, LoadMetaIndexesReadableFilesAndWarnsAboutTheRest) {
  const std::string meta = Root() + "/meta/";
  fs::create_directories(meta);
  auto put = [&](const std::string& name, const std::string& text) {
    testing::WriteAll(meta + name, text);
  };
  // The identifier comes from the record and not from the file name: x.json yields chunk "y".
  put("x.json", R"({"chunk_id":"y","file_id":"f","index":3,"size":10,"checksum":"abc"})");
  put("dup_a.json", R"({"chunk_id":"dup","size":1})");
  put("dup_b.json", R"({"chunk_id":"dup","size":2})");  // sorts last: wins
  put("only_id.json", R"({"CHUNK_ID":"bare"})");        // keys match without case
  // A bare ".json" still counts as a metadata file, and the unknown key "extra" is ignored. The
  // next two names are skipped without a warning: the suffix is matched with case, and it has to
  // stand at the end.
  put(".json", R"({"chunk_id":"dot","size":4,"extra":[1,2]})");
  put("upper.JSON", R"({"chunk_id":"upper","size":100})");
  put("backup.json.bak", R"({"chunk_id":"bak","size":100})");
  put("broken.json", R"({"chunk_id":"broken",)");
  // Valid JSON with the size as a string: a type mismatch rejects the record instead of being
  // converted.
  put("wrongtype.json", R"({"chunk_id":"wrong","size":"10"})");
  // Well-formed, but the identifier would lead out of the store's folders, so it is refused with a
  // warning. Its size of 100 would show up in the used space if it were indexed.
  put("escape.json", R"({"chunk_id":"../outside","size":100})");
  fs::create_directories(meta + "subdir.json");
  fs::create_directories(dir_.Join("elsewhere"));
  fs::create_directory_symlink(dir_.Join("elsewhere"), meta + "unreadable.json");

  auto store = NewChunkStore(Root(), 0);
  CaptureFd out(1);
  // Calls the load alone, without the rest of Init. None of these records has a data file, and the
  // full start drops records whose data does not match, as the ring test below shows.
  ASSERT_FALSE(Internals(*store).loadMeta().Failed());
  const std::string log = out.Text();

  EXPECT_EQ(store->GetChunkCount(), 4);  // y, dup, bare, dot
  // In order y, dup, bare, dot. The duplicate counts once with the winning size 2; adding both of
  // its records would give 17 instead of 16.
  EXPECT_EQ(store->GetUsedSpace(), 10 + 2 + 0 + 4);
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  ASSERT_TRUE(list);
  std::map<std::string, ChunkMetaPtr> byID;
  for (const ChunkMetaPtr& m : *list) byID[m->ChunkID] = m;
  ASSERT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID["y"]->FileID, "f");
  EXPECT_EQ(byID["y"]->Index, 3);
  EXPECT_EQ(byID["y"]->Checksum, "abc");
  EXPECT_EQ(byID["dup"]->Size, 2);
  const StoredChunkMeta& bare = *byID["bare"];
  EXPECT_EQ(bare.FileID, "");
  EXPECT_EQ(bare.Index, 0);
  EXPECT_EQ(bare.Size, 0);
  EXPECT_EQ(bare.Checksum, "");
  EXPECT_EQ(byID["dot"]->Size, 4);

  // Records whose chunk file is missing are still known.
  EXPECT_EQ(*store->GetChunkChecksum("y"), "abc");

  int warns = 0;
  // Counts every warning, so that an unexpected fourth one fails the test too. Searching on from p
  // + 1 steps past the match just found.
  for (size_t p = log.find("[WARN]"); p != std::string::npos; p = log.find("[WARN]", p + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, 3) << log;
  EXPECT_NE(log.find("[WARN] 解析分片元数据失败 broken.json: "), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] 解析分片元数据失败 wrongtype.json: "), std::string::npos) << log;
  // A link is never followed, so the load does not even try to read it.
  EXPECT_EQ(log.find("unreadable.json"), std::string::npos) << log;
  EXPECT_EQ(
      CountLogLines(log, "WARN", "解析分片元数据失败 escape.json: [BX0010] 参数错误: ../outside"),
      1)
      << log;
  EXPECT_EQ(CountLogLines(log, "INFO", "已加载 4 个分片元数据"), 1);
  // Loading never rewrites or removes a metadata file.
  EXPECT_EQ(ReadAll(meta + "broken.json"), R"({"chunk_id":"broken",)");
}

// The full load reads through io_uring where the kernel has it and one call
// at a time otherwise: both must come to the same index, the same lines and
// the same files set aside, whatever the folders hold.
TEST_F(ChunkStoreTest, FullLoadIsTheSameThroughTheRingAndWithout) {
  // Fills a root with the same content on every call, so that the two loads differ in nothing but
  // the folder name and the way of reading.
  auto layOut = [](const std::string& root) {
    const std::string meta = root + "/meta/", chunks = root + "/chunks/";
    fs::create_directories(meta);
    fs::create_directories(chunks);
    fs::create_directories(root + "/checksums");
    auto record = [](const std::string& id, int64_t size) {
      StoredChunkMeta m{id, "f", 1, size, std::string(64, 'a'), "sha256", ""};
      return json::MarshalIndent(m, "", "  ");
    };
    // Enough records for several reading threads and batches.
    for (int i = 0; i < 1500; ++i) {
      // Starting at 10000 keeps every number five digits long, so name order equals numeric order.
      // Data sizes run from 0 to 6 and agree with the records until the lines below break some of
      // them.
      const std::string id = "c" + std::to_string(10000 + i);
      testing::WriteAll(meta + id + ".json", record(id, i % 7));
      testing::WriteAll(chunks + id + ".dat", std::string(i % 7, 'd'));
    }
    testing::WriteAll(chunks + "c10003.dat", std::string(100, 'd'));  // other size
    fs::remove(chunks + "c10004.dat");                                // missing
    fs::remove(chunks + "c10005.dat");                                // not a file
    fs::create_directories(chunks + "c10005.dat");
    // Two names for one chunk: the later name wins, with its size.
    testing::WriteAll(meta + "a-alias.json", record("c10010", 99));
    // This one sorts after c10011.json and wins with size 3, while the data file has 11 % 7 = 4
    // bytes, so the chunk no longer matches and is dropped. The a-alias record sorts before
    // c10010.json and loses, which leaves c10010 intact.
    testing::WriteAll(meta + "z-alias.json", record("c10011", 3));
    // Records of 4096 bytes and more, which the ring leaves to plain reads.
    for (const auto& [id, bytes] : {std::pair{std::string("exact"), size_t{4096}},
                                    std::pair{std::string("long"), size_t{5000}}}) {
      std::string text = R"({"chunk_id":")" + id + R"(","size":1)";
      // Pads with spaces before the closing brace, which JSON allows, to reach the wanted length
      // exactly: the text so far, plus bytes - size - 1 spaces, plus one brace.
      text += std::string(bytes - text.size() - 1, ' ') + "}";
      testing::WriteAll(meta + id + ".json", text);
      testing::WriteAll(chunks + id + ".dat", "d");
    }
    testing::WriteAll(meta + "broken.json", R"({"chunk_id":)");
    fs::create_directories(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", meta + "unreadable.json");
    // The reverse mismatches: a data file and a checksum file that no record mentions. Both runs
    // must treat them alike.
    testing::WriteAll(chunks + "orphan.dat", "o");
    testing::WriteAll(root + "/checksums/lonely.sha256", "sha256:");
  };
  // Everything compared between the two runs. Records and files are sorted, but the log is kept in
  // the order it was written, so a different order of lines counts as a difference.
  struct Outcome {
    std::string log;
    std::vector<std::string> records;
    std::vector<std::string> files;
  };
  // Lays out a fresh root, starts a store on it and gathers the outcome. The roots are separate,
  // since a start changes files and would otherwise hand the second run an already repaired
  // folder.
  auto load = [&](bool ring) {
    const std::string root = dir_.Join(ring ? "ring" : "plain");
    layOut(root);
    auto store = NewChunkStore(root, 0, StoreOptions{.SyncWrites = false, .UseIoUring = ring});
    Outcome out;
    {
      CaptureFd capture(1);
      Error err = store->Init();
      EXPECT_FALSE(err.Failed()) << err.Text();
      // Has to finish before the folder is walked below, or the file listing would depend on how
      // far the repair had come. Waiting inside the capture also keeps any lines it logs in the
      // comparison.
      Internals(*store).awaitChecksumRepair();  // it writes the missing ones
      // Without the time stamps and the folder's own name.
      std::istringstream lines(capture.Text());
      for (std::string line; std::getline(lines, line);) {
        // Cuts up to and including the first space. A line without a space survives whole, because
        // npos + 1 wraps around to 0.
        line = line.substr(line.find(' ') + 1);
        // The two roots have different names, so the paths in the messages must be made equal. The
        // loop ends because the replacement does not contain the root's path.
        for (size_t p; (p = line.find(root)) != std::string::npos;)
          line.replace(p, root.size(), "ROOT");
        out.log += line + "\n";
      }
    }
    Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
    for (const ChunkMetaPtr& m : *list) out.records.push_back(json::Marshal(*m));
    std::sort(out.records.begin(), out.records.end());
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string rel = entry.path().string().substr(root.size());
      // The size makes a truncated or differently written file visible, not just a missing one.
      // Directories get no size.
      if (entry.is_regular_file()) rel += " " + std::to_string(entry.file_size());
      out.files.push_back(rel);
    }
    std::sort(out.files.begin(), out.files.end());
    return out;
  };
  const Outcome plain = load(false);
  const Outcome ring = load(true);
  // 1500 records and the two long ones, less the four whose data files do
  // not match.
  EXPECT_EQ(plain.records.size(), 1498u);
  // A link under a record's name is never read; recovery sets it aside.
  EXPECT_EQ(plain.log.find("读取分片元数据失败 unreadable.json"), std::string::npos) << plain.log;
  EXPECT_NE(plain.log.find("分片 unreadable 已移入隔离目录"), std::string::npos) << plain.log;
  // The load counts records before they are held against the data files: 1500 + 2 = 1502. Four
  // then drop out, c10003, c10004, c10005 and c10011, which leaves the 1498 checked above.
  EXPECT_NE(plain.log.find("已加载 1502 个分片元数据"), std::string::npos) << plain.log;
  EXPECT_EQ(ring.log, plain.log);
  EXPECT_EQ(ring.records, plain.records);
  EXPECT_EQ(ring.files, plain.files);
}

// A folder large enough for its names to be sorted in parallel pieces still
// yields name order: of several records of one chunk, the last name wins.
TEST_F(ChunkStoreTest, LargeFolderIsTakenInNameOrder) {
  constexpr int kFiles = 70000;
  constexpr int kIDs = 997;
  const std::string meta = dir_.Join("big/meta/");
  fs::create_directories(meta);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Zero padding to six digits makes name order equal to numeric order. Without it "m10" would
    // sort before "m9", and the expected winner below would be wrong.
    std::snprintf(name, sizeof name, "m%06d.json", i);
    testing::WriteAll(meta + name, "{\"chunk_id\":\"c" + std::to_string(i % kIDs) +
                                       "\",\"size\":" + std::to_string(i) + "}");
  }
  auto store = NewChunkStore(dir_.Join("big"), 0);
  {
    CaptureFd quiet(1);
    ASSERT_FALSE(Internals(*store).loadMeta().Failed());
  }
  ASSERT_EQ(store->GetChunkCount(), kIDs);
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  ASSERT_TRUE(list);
  int64_t want = 0;
  for (const ChunkMetaPtr& m : *list) {
    const int id = std::stoi(m->ChunkID.substr(1));
    // The highest file number below kFiles that maps to this identifier. For id 0: 69999 / 997 =
    // 70, so 70 * 997 = 69790. For id 996: 69003 / 997 = 69, so 996 + 68793 = 69789. One step of
    // 997 more would pass the last file in both cases.
    const int last = id + (kFiles - 1 - id) / kIDs * kIDs;
    EXPECT_EQ(m->Size, last) << m->ChunkID;
    want += last;
  }
  EXPECT_EQ(store->GetUsedSpace(), want);
}

TEST_F(ChunkStoreTest, LoadMetaWithoutMetaDirectoryIsEmptyAndSilent) {
  auto store = NewChunkStore(Root(), 0);
  CaptureFd out(1);
  // A missing directory is an empty store, not an error. The next test puts a file in its place,
  // and that does fail.
  EXPECT_FALSE(Internals(*store).loadMeta().Failed());
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(store->GetChunkCount(), 0);
}

TEST_F(ChunkStoreTest, LoadMetaReturnsAListingFailureUnwrapped) {
  fs::create_directories(Root());
  testing::WriteAll(Root() + "/meta", "");
  // The message starts with the failed call itself: the load adds no text of its own in front of
  // it.
  Error err = Internals(*NewChunkStore(Root(), 0)).loadMeta();
  EXPECT_EQ(ErrText(err), "open " + Root() + "/meta: not a directory");
}

TEST_F(ChunkStoreTest, MetadataAndChecksumFilesAreByteExact) {
  auto store = Open();
  StringReader reader("hello");
  Result<ChunkMetaPtr> res = store->WriteChunk("c1", "f1", 0, reader);
  ASSERT_TRUE(res) << res.error().Text();
  const StoredChunkMeta& m = **res;
  EXPECT_EQ(m.ChunkID, "c1");
  EXPECT_EQ(m.FileID, "f1");
  EXPECT_EQ(m.Size, 5);
  EXPECT_EQ(m.Checksum, kHelloSha256);
  EXPECT_EQ(m.ChecksumType, "sha256");
  EXPECT_EQ(m.StoredAt, "");

  // Pins the file byte for byte: key order, two-space indent, an empty stored_at that is still
  // written out, and no newline at the end. A change in any of these changes the stored format.
  const std::string want = std::string(
                               "{\n"
                               "  \"chunk_id\": \"c1\",\n"
                               "  \"file_id\": \"f1\",\n"
                               "  \"index\": 0,\n"
                               "  \"size\": 5,\n"
                               "  \"checksum\": \"") +
                           std::string(kHelloSha256) +
                           "\",\n"
                           "  \"checksum_type\": \"sha256\",\n"
                           "  \"stored_at\": \"\"\n"
                           "}";
  EXPECT_EQ(ReadAll(Root() + "/meta/c1.json"), want);
  EXPECT_EQ(ReadAll(Root() + "/checksums/c1.sha256"), "sha256:" + std::string(kHelloSha256));
  EXPECT_EQ(ReadAll(ChunkFile("c1")), "hello");

  // An empty checksum still gives a file holding the bare prefix. No chunk c2 is needed, as the
  // step is called on its own.
  EXPECT_FALSE(Internals(*store).saveChecksum("c2", "").Failed());
  EXPECT_EQ(ReadAll(Root() + "/checksums/c2.sha256"), "sha256:");
}

TEST_F(ChunkStoreTest, HtmlCharactersAreEscapedAndReadBackUnchanged) {
  {
    auto store = Open();
    StringReader reader("x");
    ASSERT_TRUE(store->WriteChunk("a&b<c>", "f&1\u2028", 7, reader));
    const std::string text = ReadAll(Root() + "/meta/a&b<c>.json");
    EXPECT_NE(text.find(R"("chunk_id": "a\u0026b\u003cc\u003e")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("file_id": "f\u00261\u2028")"), std::string::npos) << text;
  }
  // The first store is already destroyed here, so these values can come from nowhere but the
  // files, with the escapes turned back into characters.
  auto reopened = Open();
  Result<std::vector<ChunkMetaPtr>> list = reopened->ListChunks();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->ChunkID, "a&b<c>");
  EXPECT_EQ((*list)[0]->FileID, "f&1\u2028");
  EXPECT_EQ((*list)[0]->Index, 7);
}

TEST_F(ChunkStoreTest, WrittenChunksSurviveARestart) {
  {
    auto store = Open();
    MustWrite(*store, "c1", "hello");
    MustWrite(*store, "c2", std::string(300000, 'z'));  // more than one copy buffer
  }
  auto store = Open();
  EXPECT_EQ(store->GetChunkCount(), 2);
  // 5 + 300000: the used space is worked out again from the loaded records.
  EXPECT_EQ(store->GetUsedSpace(), 300005);
  EXPECT_EQ(*store->GetChunkChecksum("c1"), kHelloSha256);
  EXPECT_TRUE(store->VerifyChunk("c2"));
}

TEST_F(ChunkStoreTest, LargeDurableChunkIsStoredWholePastItsDirectlyWrittenPart) {
  // Past its first 8 MiB a durable upload may be written straight to the
  // device in whole blocks (here from the first such upload on), and its
  // tail through the page cache: every byte, hash and block checksum must
  // come out as sent, across both boundaries.
  auto store = NewChunkStore(Root(), 0, {.DirectWriteUploads = 1});
  ASSERT_FALSE(store->Init().Failed());
  // 8 MiB through the cache, 3 MiB of whole blocks, and a 1234-byte tail that cannot fill a block.
  // Feeding it in pieces of 100000 bytes means that no read ends on either boundary.
  const std::string data = bx::testing::RandomBytes((8 << 20) + (3 << 20) + 1234, 11);
  Result<ChunkMetaPtr> meta = Write(*store, "big", data, 100000);
  ASSERT_TRUE(meta) << meta.error().Text();
  // In units of 4096-byte pages, 8 MiB is page 2048 and 11 MiB is page 2816, so the range covers
  // exactly the middle part. A file system in memory keeps its data in those very pages, so the
  // check would mean nothing there. It must also run before the reads below, which may bring pages
  // in.
  if (!bx::testing::InMemoryFileSystem(Root())) {
    // The whole blocks past 8 MiB went to the device, not the page cache.
    EXPECT_EQ(bx::testing::CachedPages(ChunkFile("big"), 2048, 2816), 0u);
  }
  EXPECT_EQ((*meta)->Checksum, Sha256Hex(data));
  EXPECT_EQ(ReadAll(ChunkFile("big")), data);
  // The start, then one range across each boundary. The last starts 5 bytes before 11 MiB, with 5
  // + 1234 = 1239 bytes left, so the request for 1300 is cut short by the store just as substr
  // cuts the expected text.
  for (const int64_t offset : {int64_t{0}, int64_t{(8 << 20) - 10}, int64_t{(11 << 20) - 5}}) {
    Result<std::string> range = store->ReadChunkRange("big", offset, 1300);
    ASSERT_TRUE(range) << range.error().Text();
    EXPECT_EQ(*range, data.substr(static_cast<size_t>(offset), 1300)) << offset;
  }
  EXPECT_TRUE(store->VerifyChunk("big"));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ChunkStoreTest, WriteHashesWhatItReceivesInAnyPieces) {
  auto store = Open();
  CaptureFd out(1);
  Result<ChunkMetaPtr> empty = Write(*store, "empty", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Size, 0);
  EXPECT_EQ((*empty)->Checksum, kEmptySha256);
  // Pieces of one byte must give the same digest and the same file as a single read.
  Result<ChunkMetaPtr> pieces = Write(*store, "pieces", "hello", 1);
  ASSERT_TRUE(pieces);
  EXPECT_EQ((*pieces)->Checksum, kHelloSha256);
  EXPECT_EQ(ReadAll(ChunkFile("pieces")), "hello");
  EXPECT_EQ(
      CountLogLines(out.Text(), "DEBUG",
                    "分片写入完成: chunk=pieces, size=5, checksum=" + std::string(kHelloSha256)),
      1);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ChunkStoreTest, SecondWriteOfAStoredChunkIsRefused) {
  auto store = Open();
  Result<ChunkMetaPtr> first = Write(*store, "c1", "hello");
  ASSERT_TRUE(first);
  Result<ChunkMetaPtr> second = Write(*store, "c1", "other bytes");
  ASSERT_FALSE(second);
  ExpectAppError(second.error(), kErrInternal, "WriteChunk", "分片已存在: c1");
  EXPECT_EQ(second.error().Text(), "[BX0009] 内部错误: 分片已存在: c1");
  // The refused body must not have touched the stored file, in whole or in part.
  EXPECT_EQ(ReadAll(ChunkFile("c1")), "hello");
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  ASSERT_EQ(list->size(), 1u);
  // The very same record (the index hands out copies of it).
  EXPECT_EQ(json::MarshalIndent(*(*list)[0], "", "  "), json::MarshalIndent(**first, "", "  "));
  EXPECT_TRUE(TempFiles().empty());
}

// One row of the capacity table. The name becomes part of the test's name, so gtest requires it to
// be unique and made of letters, digits and underscores.
struct CapacityCase {
  std::string name;
  int64_t capacity;
  int64_t stored;      // bytes written before, without a limit
  int64_t size;        // bytes of the write under test
  std::string detail;  // "" when the write must succeed
  int64_t available;   // GetAvailableSpace afterwards
};

class CapacityTest : public ChunkStoreTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, WriteAgainstTheLimit) {
  const CapacityCase& c = GetParam();
  // Stored through an unlimited store that is gone at the end of the statement; the store with the
  // limit then loads those bytes. This is how a row can begin with more stored than its limit
  // allows.
  if (c.stored > 0) MustWrite(*Open(0), "old", std::string(static_cast<size_t>(c.stored), 'o'));
  auto store = Open(c.capacity);
  Result<ChunkMetaPtr> res = Write(*store, "new", std::string(static_cast<size_t>(c.size), 'n'));
  if (c.detail.empty()) {
    EXPECT_TRUE(res) << res.error().Text();
  } else {
    ASSERT_FALSE(res);
    ExpectAppError(res.error(), kErrInsufficientSpace, "WriteChunk", c.detail);
    // A refused write must leave neither a data file nor, as checked for every row, a temporary
    // one.
    EXPECT_FALSE(fs::exists(ChunkFile("new")));
  }
  EXPECT_TRUE(TempFiles().empty());
  // Never negative: with 60 bytes under a limit of 50 the error text says -10, while this call
  // returns 0. It also returns 0 for an unlimited store, so 0 alone does not mean full.
  EXPECT_EQ(store->GetAvailableSpace(), c.available);
  EXPECT_EQ(store->GetUsedSpace(), c.stored + (c.detail.empty() ? c.size : 0));
}

// A write passes when its size is no larger than what is left: 40 into 100 - 60 fits, 41 does not,
// and 0 bytes fit into a full store. Limits of zero and below switch the check off.
INSTANTIATE_TEST_SUITE_P(
    Limits, CapacityTest,
    ::testing::Values(
        CapacityCase{"ExactlyFull", 100, 60, 40, "", 0},
        CapacityCase{"OneByteOver", 100, 60, 41, "存储空间不足: 需要 41, 可用 40", 40},
        CapacityCase{"EmptyStoreTooSmall", 10, 0, 11, "存储空间不足: 需要 11, 可用 10", 10},
        CapacityCase{"ZeroIsUnlimited", 0, 60, 5000, "", 0},
        CapacityCase{"NegativeIsUnlimited", -1, 0, 5000, "", 0},
        CapacityCase{"AlreadyOverTheLoweredLimit", 50, 60, 1, "存储空间不足: 需要 1, 可用 -10", 0},
        CapacityCase{"ZeroBytesIntoAFullStore", 60, 60, 0, "", 0}),
    [](const auto& p) { return p.param.name; });

TEST_F(ChunkStoreTest, StreamFailingHalfWayLeavesNothingBehind) {
  auto store = Open(1000);
  // The limit of 1000 is far above these 100 bytes, so the failure comes from the reader and not
  // from the space check. Its text must appear after the store's own prefix.
  FailingReader reader(std::string(100, 'x'), NewError("connection reset"));
  Result<ChunkMetaPtr> res = store->WriteChunk("c1", "f1", 0, reader);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "写入分片数据失败: connection reset");
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_FALSE(fs::exists(ChunkFile("c1")));
  EXPECT_EQ(store->GetChunkCount(), 0);
  EXPECT_EQ(store->GetUsedSpace(), 0);
  // The identifier is free again.
  MustWrite(*store, "c1", "hello");
  EXPECT_EQ(ReadAll(ChunkFile("c1")), "hello");
}

TEST_F(ChunkStoreTest, FailedMetadataSaveUndoesTheWrite) {
  auto store = Open(100);
  // A file cannot be renamed over a directory, so the last step of saving the record fails after
  // its temporary has been written. The checks below want every trace of the attempt gone, the
  // space it took included.
  fs::create_directories(Root() + "/meta/c1.json");  // a directory where the file goes
  Result<ChunkMetaPtr> res = Write(*store, "c1", "hello");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "保存分片元数据失败: rename " + Root() + "/meta/c1.json.tmp " +
                                    Root() + "/meta/c1.json: is a directory");
  EXPECT_FALSE(fs::exists(ChunkFile("c1")));
  EXPECT_FALSE(fs::exists(Root() + "/checksums/c1.sha256"));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(store->GetChunkCount(), 0);
  EXPECT_EQ(store->GetUsedSpace(), 0);
  EXPECT_EQ(store->GetAvailableSpace(), 100);
  ExpectAppError(store->ReadChunk("c1").error(), kErrChunkNotFound, "ReadChunk", "c1");

  // Clears the obstacle (remove works on an empty directory). The write that follows shows that
  // the failed attempt did not keep the identifier reserved.
  fs::remove(Root() + "/meta/c1.json");
  MustWrite(*store, "c1", "hello");
  EXPECT_EQ(store->GetUsedSpace(), 5);
}

TEST_F(ChunkStoreTest, FailedChecksumSaveIsIgnored) {
  auto store = Open();
  // The same obstacle in the checksums folder does not fail the write: the checksum is also part
  // of the record, and the store answers from there.
  fs::create_directories(Root() + "/checksums/c1.sha256");
  MustWrite(*store, "c1", "hello");
  EXPECT_EQ(*store->GetChunkChecksum("c1"), kHelloSha256);
}

TEST_F(ChunkStoreTest, OrphanChunkFileIsReplacedByANewWrite) {
  auto store = Open();
  // Planted after Init, so the index knows nothing of it and the start-up load has no part in the
  // outcome. Both leftovers stand exactly where the new write puts its own files.
  testing::WriteAll(ChunkFile("c1"), "stale orphan bytes");
  testing::WriteAll(ChunkFile("c1") + ".tmp", "stale temp");
  MustWrite(*store, "c1", "hello");
  EXPECT_EQ(ReadAll(ChunkFile("c1")), "hello");
  EXPECT_TRUE(store->VerifyChunk("c1"));
}

TEST_F(ChunkStoreTest, UnusableIdentifiersAreRefused) {
  // Files the climbing identifiers would name outside the store.
  const std::string outside = dir_.Join("evil");
  // From store/chunks, "../../evil" plus ".dat" leads to this very file beside the store, and
  // likewise from meta and checksums. Any write or delete that followed the path would change or
  // remove one of them.
  for (const char* ext : {".dat", ".json", ".sha256", ".dat.tmp"}) {
    testing::WriteAll(outside + ext, "keep");
  }
  auto store = Open();
  struct Case {
    std::string id;
    bool deleteRefused;
  };
  // The explicit length of 4 keeps the zero byte and the x behind it; without it the string would
  // end at "c1". Identifiers that are merely not UTF-8 cannot name another folder, and deleting
  // them succeeds like the delete of any unknown chunk.
  const Case cases[] = {
      {"../../evil", true},    {"..\\..\\evil", true},
      {"a/b", true},           {std::string("c1\0x", 4), true},
      {"\xff\xfe", false},     {"bad\xc0\xafutf8", false},  // not UTF-8: write only
      {"\xed\xa0\x80", false},                              // a surrogate
  };
  for (const Case& c : cases) {
    // Some identifiers hold control bytes, which would garble the failure output.
    SCOPED_TRACE(EscapeControl(c.id));
    Result<ChunkMetaPtr> res = Write(*store, c.id, "data");
    ASSERT_FALSE(res);
    ExpectAppError(res.error(), kErrInvalidParam, "WriteChunk", c.id);
    Error del = store->DeleteChunk(c.id);
    if (c.deleteRefused) {
      ExpectAppError(del, kErrInvalidParam, "DeleteChunk", c.id);
    } else {
      EXPECT_FALSE(del.Failed());
    }
  }
  for (const char* ext : {".dat", ".json", ".sha256", ".dat.tmp"}) {
    EXPECT_EQ(ReadAll(outside + ext), "keep") << ext;
  }
  EXPECT_EQ(store->GetChunkCount(), 0);
  EXPECT_TRUE(TempFiles().empty());
  // Valid UTF-8 beyond ASCII is fine.
  MustWrite(*store, "分片-1", "x");
}

// Every file name of a chunk must fit the file system's 255-byte limit, the
// longest being its checksum file's temporary: refused before any file is
// made, and without naming a path.
TEST_F(ChunkStoreTest, IdentifierTooLongForItsFileNamesIsRefused) {
  auto store = Open();
  // 244 + 7 for ".sha256" + 4 for ".tmp" = 255, exactly the limit. One character more gives 256,
  // although the data and metadata names would still fit.
  const std::string longest(244, 'a');
  MustWrite(*store, longest, "data");
  EXPECT_TRUE(fs::exists(Root() + "/checksums/" + longest + ".sha256"));
  const std::string over(245, 'a');
  Result<ChunkMetaPtr> res = Write(*store, over, "data");
  ASSERT_FALSE(res);
  ExpectAppError(res.error(), kErrInvalidParam, "WriteChunk", over);
  EXPECT_EQ(store->GetChunkCount(), 1);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ChunkStoreTest, ReadChunkHandsOutTheFileAndTheIndexedSize) {
  auto store = Open();
  MustWrite(*store, "c1", "hello");
  Result<bx::storage::ChunkFile> file = store->ReadChunk("c1");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Size, 5);
  char buf[16];
  // The buffer is larger than the chunk, so a result of 5 also shows that the file ends there.
  EXPECT_EQ(::pread(file->Fd(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  Result<bx::storage::ChunkFile> missing = store->ReadChunk("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "[BX0005] 分片不存在: nope");
  ExpectAppError(missing.error(), kErrChunkNotFound, "ReadChunk", "nope");

  // The index still lists the chunk, so a missing file is reported as damage and not as an unknown
  // chunk. The earlier read may have left the file open in the store, hence the wait before the
  // removal is expected to be noticed.
  fs::remove(ChunkFile("c1"));
  AwaitRestat();
  Result<bx::storage::ChunkFile> gone = store->ReadChunk("c1");
  ASSERT_FALSE(gone);
  ExpectAppError(gone.error(), kErrInternal, "ReadChunk", "分片数据已损坏: c1");
}

// One row of the range table, read from the ten-byte chunk "0123456789".
struct RangeCase {
  std::string name;
  int64_t offset;
  int64_t length;
  std::string want;   // bytes returned when no error
  std::string error;  // expected error text prefix; "" for success
};

class RangeTest : public ChunkStoreTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTest, ReadChunkRange) {
  const RangeCase& c = GetParam();
  auto store = Open();
  MustWrite(*store, "c1", "0123456789");
  Result<std::string> res = store->ReadChunkRange("c1", c.offset, c.length);
  if (c.error.empty()) {
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(*res, c.want);
  } else {
    ASSERT_FALSE(res) << *res;
    // Compares a prefix, because the rows with a negative offset continue with the text of the
    // underlying read failure.
    EXPECT_TRUE(res.error().Text().starts_with(c.error)) << res.error().Text();
  }
}

// A length of zero or less means to the end, and then an offset at or past the end is an error:
// offset 10, length 0 fails. A positive length is cut to what exists: offset 8, length 5 gives
// "89", and offset 20, length 5 gives an empty success. Negative offsets fail either way.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeTest,
    ::testing::Values(
        RangeCase{"Middle", 2, 3, "234", ""}, RangeCase{"ToTheEnd", 2, 0, "23456789", ""},
        RangeCase{"NegativeLengthToTheEnd", 2, -7, "23456789", ""},
        RangeCase{"Whole", 0, 0, "0123456789", ""},
        RangeCase{"AtTheEndToTheEnd", 10, 0, "", "[BX0010] 参数错误: 偏移量超出文件大小"},
        RangeCase{"PastTheEndToTheEnd", 11, -1, "", "[BX0010] 参数错误: 偏移量超出文件大小"},
        RangeCase{"RunsPastTheEnd", 8, 5, "89", ""}, RangeCase{"LastByte", 9, 0, "9", ""},
        RangeCase{"StartsPastTheEnd", 20, 5, "", ""},
        RangeCase{"NegativeOffset", -1, 3, "", "读取分片数据失败: "},
        RangeCase{"NegativeOffsetToTheEnd", -1, 0, "", "读取分片数据失败: "},
        // Extreme values neither overflow nor allocate what was asked.
        RangeCase{"HugeLength", 2, INT64_MAX, "23456789", ""},
        RangeCase{"HugeOffsetAndLength", INT64_MAX, INT64_MAX, "", ""},
        RangeCase{"HugeOffsetToTheEnd", INT64_MAX, 0, "", "[BX0010] 参数错误: 偏移量超出文件大小"},
        RangeCase{"LowestOffsetToTheEnd", INT64_MIN, 0, "", "读取分片数据失败: "},
        RangeCase{"LowestOffset", INT64_MIN, INT64_MAX, "", "读取分片数据失败: "}),
    [](const auto& p) { return p.param.name; });

TEST_F(ChunkStoreTest, ReadChunkRangeErrors) {
  auto store = Open();
  MustWrite(*store, "c1", "0123456789");
  ExpectAppError(store->ReadChunkRange("nope", 0, 1).error(), kErrChunkNotFound, "ReadChunkRange",
                 "nope");
  ExpectAppError(store->ReadChunkRange("c1", 10, 0).error(), kErrInvalidParam, "ReadChunkRange",
                 "偏移量超出文件大小");
  fs::remove(ChunkFile("c1"));
  AwaitRestat();
  Result<std::string> gone = store->ReadChunkRange("c1", 0, 1);
  ASSERT_FALSE(gone);
  // The operation named is ReadChunk even though a range was asked for, whereas an unknown chunk
  // or a bad offset names ReadChunkRange.
  ExpectAppError(gone.error(), kErrInternal, "ReadChunk", "分片数据已损坏: c1");
}

// A data file that no longer has the recorded size is never read from, by
// whole or by range, until the chunk is deleted; then the identifier is free.
TEST_F(ChunkStoreTest, ChunkOfTheWrongSizeIsDamagedUntilDeleted) {
  // One body longer and one shorter than the ten recorded bytes. The range asked for lies inside
  // both files, so it is the size that causes the refusal and not a short read.
  for (const char* body : {"0123456789 grown behind the store's back", "0123"}) {
    SCOPED_TRACE(body);
    auto store = Open();
    MustWrite(*store, "c1", "0123456789");
    testing::WriteAll(ChunkFile("c1"), body);
    ExpectAppError(store->ReadChunkRange("c1", 2, 3).error(), kErrInternal, "ReadChunk",
                   "分片数据已损坏: c1");
    // Put right behind the store's back: still refused, the mark stays.
    testing::WriteAll(ChunkFile("c1"), "0123456789");
    ExpectAppError(store->ReadChunk("c1").error(), kErrInternal, "ReadChunk", "分片数据已损坏: c1");
    EXPECT_EQ(store->DamagedChunks(), std::vector<std::string>{"c1"});
    // The checksum comes from the record, so it is still available while the data is refused.
    EXPECT_EQ(*store->GetChunkChecksum("c1"), bx::Sha256Hex("0123456789"));

    ASSERT_FALSE(store->DeleteChunk("c1").Failed());
    EXPECT_TRUE(store->DamagedChunks().empty());
    MustWrite(*store, "c1", "fresh");
    EXPECT_EQ(*store->ReadChunkRange("c1", 0, 0), "fresh");
    // The next round uses the same root and identifier, so it has to begin without this round's
    // chunk.
    fs::remove_all(Root());
  }
}

TEST_F(ChunkStoreTest, DeleteRemovesEverythingAndFreesTheIdentifier) {
  auto store = Open(10);
  MustWrite(*store, "c1", "hello");
  testing::WriteAll(ChunkFile("c1") + ".tmp", "leftover");
  CaptureFd out(1);
  ASSERT_FALSE(store->DeleteChunk("c1").Failed());
  // Deleting an unknown identifier is no error and logs the same line, so a repeated delete has
  // the same result.
  ASSERT_FALSE(store->DeleteChunk("never-written").Failed());
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "DEBUG", "分片已删除: c1"), 1);
  EXPECT_EQ(CountLogLines(log, "DEBUG", "分片已删除: never-written"), 1);

  EXPECT_FALSE(fs::exists(ChunkFile("c1")));
  EXPECT_FALSE(fs::exists(Root() + "/meta/c1.json"));
  EXPECT_FALSE(fs::exists(Root() + "/checksums/c1.sha256"));
  EXPECT_TRUE(fs::exists(ChunkFile("c1") + ".tmp"));  // not the delete's business
  ExpectAppError(store->GetChunkChecksum("c1").error(), kErrChunkNotFound, "GetChunkChecksum",
                 "c1");
  ExpectAppError(store->ReadChunk("c1").error(), kErrChunkNotFound, "ReadChunk", "c1");
  EXPECT_EQ(store->GetUsedSpace(), 0);
  EXPECT_EQ(store->GetAvailableSpace(), 10);
  // Ten bytes fill the whole limit, so this write fits only if the delete gave back the 5 bytes of
  // "hello".
  MustWrite(*store, "c1", "0123456789");
}

TEST_F(ChunkStoreTest, RangeReadsNeverServeADeletedChunksFile) {
  // Range reads keep recently used files open; a chunk deleted and written
  // again under its name must be read from its new file.
  auto store = Open();
  MustWrite(*store, "c1", "old bytes");
  // This read matters beyond its result: it leaves the old file among the open ones, which is what
  // the later reads must not be served from.
  EXPECT_EQ(*store->ReadChunkRange("c1", 0, 3), "old");
  ASSERT_FALSE(store->DeleteChunk("c1").Failed());
  ExpectAppError(store->ReadChunkRange("c1", 0, 3).error(), kErrChunkNotFound, "ReadChunkRange",
                 "c1");
  MustWrite(*store, "c1", "new content");
  EXPECT_EQ(*store->ReadChunkRange("c1", 0, 3), "new");
  EXPECT_EQ(*store->ReadChunkRange("c1", 4, 0), "content");
}

// Whole and range reads share their open files: what a read was handed still
// reads the bytes it was opened on after a delete, as a reply being sent
// needs, while the next read sees the store as it is now, a chunk of the
// same size written anew under the name included.
TEST_F(ChunkStoreTest, OpenedFilesOutliveADeleteButNeverServeTheNextChunk) {
  // Reads from the descriptor directly, past the store's checks. A failed read returns -1 and
  // becomes an empty string, and a short one is trimmed, so both show up as a mismatch.
  auto pread = [](int fd, int64_t offset, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    out.resize(
        static_cast<size_t>(std::max<ssize_t>(::pread(fd, out.data(), out.size(), offset), 0)));
    return out;
  };
  auto store = Open();
  MustWrite(*store, "c1", "old bytes");
  Result<bx::storage::ChunkFile> whole = store->ReadChunk("c1");
  ASSERT_TRUE(whole) << whole.error().Text();
  Result<ChunkRange> range = store->OpenChunkRange("c1", 4, 0);
  ASSERT_TRUE(range) << range.error().Text();
  ASSERT_FALSE(store->DeleteChunk("c1").Failed());
  // On POSIX systems an unlinked file keeps its data for as long as a descriptor is open, and both
  // results still hold theirs.
  EXPECT_EQ(pread(whole->Fd(), 0, whole->Size), "old bytes");
  EXPECT_EQ(pread(range->Fd(), range->Offset, range->Length), "bytes");
  ExpectAppError(store->ReadChunk("c1").error(), kErrChunkNotFound, "ReadChunk", "c1");

  // Nine bytes, like the old body, so a comparison of sizes could not tell the two files apart.
  MustWrite(*store, "c1", "new bytes");
  Result<bx::storage::ChunkFile> again = store->ReadChunk("c1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(pread(again->Fd(), 0, again->Size), "new bytes");
  EXPECT_EQ(pread(whole->Fd(), 0, whole->Size), "old bytes");
}

TEST_F(ChunkStoreTest, DeleteOfAnUnindexedIdentifierRemovesItsFiles) {
  auto store = Open();
  // Files without a record, planted after Init. The delete has to work from the identifier's
  // paths, since the index has no entry for it.
  testing::WriteAll(ChunkFile("orphan"), "x");
  testing::WriteAll(Root() + "/checksums/orphan.sha256", "sha256:");
  ASSERT_FALSE(store->DeleteChunk("orphan").Failed());
  EXPECT_FALSE(fs::exists(ChunkFile("orphan")));
  EXPECT_FALSE(fs::exists(Root() + "/checksums/orphan.sha256"));
}

TEST_F(ChunkStoreTest, VerifyChunk) {
  auto store = Open();
  MustWrite(*store, "c1", "hello");
  Result<std::string> sum = store->GetChunkChecksum("c1");
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, kHelloSha256);

  Result<void> verified = store->VerifyChunk("c1");
  EXPECT_TRUE(verified) << verified.error().Text();

  // Same length as "hello", so the size still agrees and hashing the content is what reveals the
  // change. The error carries both the recorded and the actual digest.
  testing::WriteAll(ChunkFile("c1"), "jello");
  verified = store->VerifyChunk("c1");
  ASSERT_FALSE(verified);
  ExpectAppError(verified.error(), kErrChecksumMismatch, "VerifyChunk",
                 "chunk=c1, 期望=" + std::string(kHelloSha256) + ", 实际=" + Sha256Hex("jello"));

  // A file that cannot be opened gives a plain error with the system's text, not a checksum
  // mismatch, so callers can tell missing data from changed data.
  fs::remove(ChunkFile("c1"));
  verified = store->VerifyChunk("c1");
  ASSERT_FALSE(verified);
  EXPECT_EQ(ErrText(verified.error()),
            "打开文件失败: open " + ChunkFile("c1") + ": no such file or directory");

  verified = store->VerifyChunk("nope");
  ASSERT_FALSE(verified);
  ExpectAppError(verified.error(), kErrChunkNotFound, "VerifyChunk", "nope");
}

TEST_F(ChunkStoreTest, EmptyStoreFigures) {
  auto store = Open(100);
  Result<std::vector<ChunkMetaPtr>> list = store->ListChunks();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(store->GetChunkCount(), 0);
  EXPECT_EQ(store->GetUsedSpace(), 0);
  EXPECT_EQ(store->GetAvailableSpace(), 100);
}

// ---- Temporary-file sweep ---------------------------------------------------

void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  // Splits the time into whole seconds and the remaining nanoseconds, as utimensat wants them.
  // Nanoseconds are kept because the sweep test tells one hour from one hour and a nanosecond.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(ChunkStoreTest, SweepRemovesOnlyStaleTempFiles) {
  using namespace std::chrono_literals;
  auto store = Open();
  const std::string chunks = Root() + "/chunks/";
  // Taken once and also handed to the sweep as its clock, so the ages below are exact however long
  // the set-up takes.
  const auto now = std::chrono::system_clock::now();
  struct Entry {
    std::string name;
    std::chrono::system_clock::duration age;
    bool removed;
  };
  // A file goes when its name ends in ".tmp", with case, and it is more than an hour old. The
  // limit itself is kept: 1h stays, 1h + 1ns goes. A time in the future gives a negative age and
  // stays. Three entries are marked for removal, which is the line count expected at the end.
  const Entry entries[] = {
      {"a.dat.tmp", 2h, true},
      {"b.dat.tmp", 30min, false},
      {"c.dat.TMP", 2h, false},
      {"e.dat", 2h, false},
      {".tmp", 2h, true},
      {"exact.dat.tmp", 1h, false},  // exactly one hour is not stale
      {"just-over.dat.tmp", 1h + 1ns, true},
      {"future.dat.tmp", -1h, false},
  };
  for (const Entry& e : entries) {
    testing::WriteAll(chunks + e.name, "x");
    SetMtime(chunks + e.name, now - e.age);
  }
  // A directory with a matching name, a file one level down and files in the sibling folders are
  // all old enough, yet none may go: the sweep takes files directly in chunks.
  fs::create_directory(chunks + "d.tmp");
  SetMtime(chunks + "d.tmp", now - 2h);
  fs::create_directory(chunks + "sub");
  testing::WriteAll(chunks + "sub/deep.tmp", "x");
  SetMtime(chunks + "sub/deep.tmp", now - 2h);
  for (const char* dir : {"meta", "checksums"}) {
    testing::WriteAll(Root() + "/" + dir + "/old.tmp", "x");
    SetMtime(Root() + "/" + dir + "/old.tmp", now - 2h);
  }

  CaptureFd out(1);
  int clockCalls = 0;
  Internals(*store).cleanupTempFiles([&] {
    ++clockCalls;
    return now;
  });
  const std::string log = out.Text();
  // The clock is read once per sweep, so all files are judged against the same moment.
  EXPECT_EQ(clockCalls, 1);
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(chunks + e.name), !e.removed) << e.name;
    EXPECT_EQ(CountLogLines(log, "DEBUG", "删除过期临时文件: " + chunks + e.name),
              e.removed ? 1 : 0)
        << e.name;
  }
  EXPECT_TRUE(fs::is_directory(chunks + "d.tmp"));
  EXPECT_TRUE(fs::exists(chunks + "sub/deep.tmp"));
  EXPECT_TRUE(fs::exists(Root() + "/meta/old.tmp"));
  EXPECT_TRUE(fs::exists(Root() + "/checksums/old.tmp"));
  // Only the three removal lines; nothing else is said.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(ChunkStoreTest, SweepWithoutChunksDirectoryIsSilent) {
  auto store = Open();
  fs::remove_all(Root() + "/chunks");
  CaptureFd out(1);
  // A chunks folder that is gone means there is nothing to sweep. The next test puts a file in its
  // place, and that is logged as an error.
  Internals(*store).cleanupTempFiles();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ChunkStoreTest, SweepReportsAnUnlistableChunksDirectory) {
  auto store = Open();
  fs::remove_all(Root() + "/chunks");
  testing::WriteAll(Root() + "/chunks", "a file");
  CaptureFd out(1);
  Internals(*store).cleanupTempFiles();
  EXPECT_EQ(CountLogLines(out.Text(), "ERROR",
                          "读取 chunks 目录失败: open " + Root() + "/chunks: not a directory"),
            1)
      << out.Text();
}

TEST_F(ChunkStoreTest, CleanupTaskSweepsOneIntervalAfterItsStart) {
  using namespace std::chrono_literals;
  auto store = Open();
  const std::string stale = ChunkFile("stale") + ".tmp";
  testing::WriteAll(stale, "x");
  SetMtime(stale, std::chrono::system_clock::now() - 2h);

  store->StopCleanup();  // before any start: nothing happens
  store->StartCleanup(1s);
  // A second start while the task runs has to be harmless.
  store->StartCleanup(1s);
  // Far less than the interval of one second, so a file missing at this point would mean that the
  // first sweep did not wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(stale)) << "swept at start-up";
  EXPECT_TRUE(bx::testing::WaitFor([&] { return !fs::exists(stale); }, 10s));
  store->StopCleanup();
  store->StopCleanup();

  // The stop signal is one-shot: the sweep does not come back.
  store->StartCleanup(20ms);
  testing::WriteAll(stale, "x");
  SetMtime(stale, std::chrono::system_clock::now() - 2h);
  // Ten intervals of the refused restart, long enough for a sweep to have removed the file had the
  // task come back.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(stale));
}

TEST_F(ChunkStoreTest, NonPositiveCleanupIntervalStartsNothing) {
  using namespace std::chrono_literals;
  auto store = Open();
  store->StartCleanup(0s);
  store->StartCleanup(20ms);  // not marked running by the refused start
  const std::string stale = ChunkFile("stale") + ".tmp";
  testing::WriteAll(stale, "x");
  SetMtime(stale, std::chrono::system_clock::now() - 2h);
  // Had the start with 0s counted as running, the second start would have been ignored and this
  // wait would run out.
  EXPECT_TRUE(bx::testing::WaitFor([&] { return !fs::exists(stale); }, 10s));
}

TEST_F(ChunkStoreTest, SpareUploadBlocksAreFreedOnceUploadsStop) {
  // Kept between uploads, but an idle node holds none: with reads checked
  // or not, since the thread that frees them also locks checked chunks.
  using namespace std::chrono_literals;
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "reads checked" : "reads not checked");
    auto store = NewChunkStore(dir_.Join(verify ? "checked" : "unchecked"), 0,
                               {.SyncWrites = false, .VerifyReads = verify});
    ASSERT_FALSE(store->Init().Failed());
    MustWrite(*store, "a", std::string(100000, 'a'));
    auto& impl = Internals(*store);
    // Has to be looked at right after the write, before the background thread frees the blocks.
    // Without it the wait below would also pass for a store that never kept any.
    EXPECT_GE(impl.spareUploadBlocks(), 1u);
    EXPECT_TRUE(bx::testing::WaitFor([&] { return impl.spareUploadBlocks() == 0; }, 10s));
  }
}

}  // namespace
}  // namespace bx::storage
