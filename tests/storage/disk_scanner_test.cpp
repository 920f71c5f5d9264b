#include "storage/disk_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "chunk_store_test_util.h"
#include "storage/chunk_store_internal.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bx::testing::CaptureFd;
using bx::testing::TempDir;
using storetest::CountLogLines;
using storetest::StringReader;

class DiskScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetLogger().Enabled(LogLevel::kDebug));
    store_ = NewChunkStore(dir_.Join("store"), 0);
    ASSERT_FALSE(store_->Init().Failed());
  }

  void WriteChunks(int n) {
    for (int i = 1; i <= n; ++i) {
      StringReader reader("chunk body " + std::to_string(i));
      ASSERT_TRUE(store_->WriteChunk("c" + std::to_string(i), "f", i, reader));
    }
  }

  std::string ChunkFile(const std::string& id) const { return Internals(*store_).getChunkPath(id); }

  TempDir dir_;
  std::shared_ptr<ChunkStore> store_;
};

TEST_F(DiskScannerTest, EmptyStore) {
  DiskScanner scanner(store_);
  CaptureFd out(1);
  scanner.ScanAll();
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "INFO", "开始数据巡检: 0 个分片"), 1) << log;
  EXPECT_EQ(CountLogLines(log, "INFO", "数据巡检完成: 所有 0 个分片正常"), 1) << log;
}

TEST_F(DiskScannerTest, AllChunksIntact) {
  WriteChunks(5);
  DiskScanner scanner(store_);
  CaptureFd out(1);
  scanner.ScanAll();
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "INFO", "开始数据巡检: 5 个分片"), 1) << log;
  EXPECT_EQ(CountLogLines(log, "INFO", "数据巡检完成: 所有 5 个分片正常"), 1) << log;
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
}

struct DamageCase {
  std::string name;
  bool alterC3;
  bool removeC5;
  std::string summary;  // the last line's level and message
};

class DiskScannerDamageTest : public DiskScannerTest,
                              public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DiskScannerDamageTest, ReportsEachDamagedChunk) {
  const DamageCase& c = GetParam();
  WriteChunks(5);
  if (c.alterC3) testing::WriteAll(ChunkFile("c3"), "chunk body X");
  if (c.removeC5) fs::remove(ChunkFile("c5"));

  DiskScanner scanner(store_);
  CaptureFd out(1);
  scanner.ScanAll();
  const std::string log = out.Text();

  EXPECT_EQ(CountLogLines(log, "INFO", "开始数据巡检: 5 个分片"), 1) << log;
  EXPECT_EQ(CountLogLines(log, "WARN", "分片 c3 校验和不匹配，数据可能损坏"), c.alterC3 ? 1 : 0)
      << log;
  EXPECT_EQ(CountLogLines(log, "WARN",
                          "分片 c5 验证失败: 打开文件失败: open " + ChunkFile("c5") +
                              ": no such file or directory"),
            c.removeC5 ? 1 : 0)
      << log;
  const size_t space = c.summary.find(' ');
  EXPECT_EQ(CountLogLines(log, c.summary.substr(0, space), c.summary.substr(space + 1)), 1) << log;
  // Exactly one warning per damaged chunk, besides the summary.
  int warns = 0;
  for (size_t p = log.find("[WARN]"); p != std::string::npos; p = log.find("[WARN]", p + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, (c.alterC3 ? 2 : 0) + (c.removeC5 ? 1 : 0)) << log;
  // The scan only reports: nothing is repaired or forgotten; what it found
  // is no longer served.
  EXPECT_EQ(store_->GetChunkCount(), 5);
  EXPECT_EQ(fs::exists(ChunkFile("c3")), true);
  std::vector<std::string> damaged;
  if (c.alterC3) damaged.push_back("c3");
  if (c.removeC5) damaged.push_back("c5");
  EXPECT_EQ(store_->DamagedChunks(), damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DiskScannerDamageTest,
    ::testing::Values(DamageCase{"Altered", true, false, "WARN 数据巡检完成: 1/5 个分片损坏"},
                      DamageCase{"Removed", false, true, "INFO 数据巡检完成: 所有 5 个分片正常"},
                      DamageCase{"AlteredAndRemoved", true, true,
                                 "WARN 数据巡检完成: 1/5 个分片损坏"}),
    [](const auto& p) { return p.param.name; });

TEST_F(DiskScannerTest, EmptyRecordedChecksumCountsAsMismatch) {
  const std::string root = dir_.Join("loaded");
  fs::create_directories(root + "/meta");
  fs::create_directories(root + "/chunks");
  testing::WriteAll(root + "/meta/c1.json", R"({"chunk_id":"c1","size":3,"checksum":""})");
  testing::WriteAll(root + "/chunks/c1.dat", "abc");
  auto store = NewChunkStore(root, 0);
  ASSERT_FALSE(store->Init().Failed());
  DiskScanner scanner(store);
  CaptureFd out(1);
  scanner.ScanAll();
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "WARN", "分片 c1 校验和不匹配，数据可能损坏"), 1) << log;
  EXPECT_EQ(CountLogLines(log, "WARN", "数据巡检完成: 1/1 个分片损坏"), 1) << log;
}

TEST_F(DiskScannerTest, StartAndStopAreIdempotentAndNothingRunsAtStartUp) {
  WriteChunks(1);
  auto scanner = NewDiskScanner(store_);
  CaptureFd out(1);
  scanner->Stop();  // before any start: nothing happens
  scanner->Start();
  scanner->Start();
  std::this_thread::sleep_for(100ms);
  scanner->Stop();
  scanner->Stop();
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "INFO", "磁盘扫描器已启动"), 1) << log;
  EXPECT_EQ(log.find("开始数据巡检"), std::string::npos) << log;
}

TEST_F(DiskScannerTest, ScansEveryPeriodUntilStopped) {
  WriteChunks(2);
  DiskScanner scanner(store_, 50ms);
  CaptureFd out(1);
  scanner.Start();
  ASSERT_TRUE(bx::testing::WaitFor(
      [&] { return CountLogLines(out.Text(), "INFO", "数据巡检完成: 所有 2 个分片正常") >= 2; },
      10s));
  scanner.Stop();
  // A tick already due may still start one last pass; then the task is done.
  std::this_thread::sleep_for(300ms);
  const int passes = CountLogLines(out.Text(), "INFO", "开始数据巡检: 2 个分片");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountLogLines(out.Text(), "INFO", "开始数据巡检: 2 个分片"), passes);
}

// 256 KiB at 512 KiB/s is due half a second after the start; unpaced the
// same pass takes a few milliseconds. The log lines are those of any pass.
TEST_F(DiskScannerTest, PacedPassReadsAtTheConfiguredRate) {
  constexpr size_t kChunk = 64 * 1024;
  for (int i = 0; i < 4; ++i) {
    StringReader reader(bx::testing::RandomBytes(kChunk, i));
    ASSERT_TRUE(store_->WriteChunk("p" + std::to_string(i), "f", i, reader));
  }
  DiskScanner scanner(store_, ScanOptions{.BytesPerSecond = 512 * 1024});
  CaptureFd out(1);
  const auto start = std::chrono::steady_clock::now();
  scanner.ScanAll();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 495ms);
  EXPECT_LT(elapsed, 20s);
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "INFO", "开始数据巡检: 4 个分片"), 1) << log;
  EXPECT_EQ(CountLogLines(log, "INFO", "数据巡检完成: 所有 4 个分片正常"), 1) << log;
  EXPECT_EQ(scanner.BytesHashed(), 4 * kChunk);
  const ScanReport report = scanner.LastReport();
  EXPECT_TRUE(report.Done);
  EXPECT_EQ(report.ChunksVerified, 4);
  EXPECT_GE(report.Took, 495ms);
}

// A paced pass over a store that would take minutes ends at once on Stop,
// without its closing line and without counting as a finished pass.
TEST_F(DiskScannerTest, StopCutsAPacedPassShort) {
  for (int i = 0; i < 2; ++i) {
    StringReader reader(std::string(256 * 1024, 'x'));
    ASSERT_TRUE(store_->WriteChunk("slow" + std::to_string(i), "f", i, reader));
  }
  auto scanner =
      std::make_unique<DiskScanner>(store_, ScanOptions{.Period = 10ms, .BytesPerSecond = 4096});
  CaptureFd out(1);
  scanner->Start();
  ASSERT_TRUE(bx::testing::WaitFor([&] { return scanner->BytesHashed() > 0; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  scanner->Stop();
  EXPECT_FALSE(scanner->LastReport().Done);
  scanner.reset();  // joins the task
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string log = out.Text();
  EXPECT_EQ(CountLogLines(log, "INFO", "开始数据巡检: 2 个分片"), 1) << log;
  EXPECT_EQ(log.find("数据巡检完成"), std::string::npos) << log;
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
}

// The latest finding is the reason given (a file of another length differs
// in size rather than in content); a match clears the mark.
TEST_F(DiskScannerTest, DamageReasonFollowsTheLatestFinding) {
  WriteChunks(2);
  DiskScanner scanner(store_);
  bx::testing::WriteAll(ChunkFile("c1"), "chunk body X");  // same size, other bytes
  fs::remove(ChunkFile("c2"));
  CaptureFd out(1);
  scanner.ScanAll();
  auto reasons = [&] {
    std::vector<std::pair<std::string, std::string>> r;
    for (const DamagedChunk& d : store_->DamagedChunksWithReason()) {
      r.emplace_back(d.ChunkID, std::string(DamageReasonText(d.Reason)));
    }
    return r;
  };
  using Want = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reasons(), (Want{{"c1", "checksum_mismatch"}, {"c2", "file_missing"}}));
  EXPECT_EQ(scanner.LastReport().Mismatches, 1);
  EXPECT_EQ(scanner.LastReport().Failures, 1);
  bx::testing::WriteAll(ChunkFile("c1"), "chunk body");  // now of another size
  EXPECT_FALSE(store_->ReadChunkRange("c1", 0, 1));
  EXPECT_EQ(reasons(), (Want{{"c1", "size_differs"}, {"c2", "file_missing"}}));
  scanner.ScanAll();  // the scan sees the length too
  EXPECT_EQ(reasons(), (Want{{"c1", "size_differs"}, {"c2", "file_missing"}}));
  bx::testing::WriteAll(ChunkFile("c1"), "chunk body 1");  // put right
  scanner.ScanAll();
  EXPECT_EQ(reasons(), (Want{{"c2", "file_missing"}}));
  EXPECT_EQ(store_->DamagedCount(), 1u);
  // A folder or a link in a data file's place cannot be verified: marked,
  // and refused by reads (a folder's size could pass for the chunk's).
  fs::remove(ChunkFile("c1"));
  fs::create_directory(ChunkFile("c1"));
  EXPECT_FALSE(store_->ReadChunk("c1"));  // a read finds it first
  EXPECT_EQ(reasons(), (Want{{"c1", "unreadable"}, {"c2", "file_missing"}}));
  fs::create_symlink(ChunkFile("c1"), ChunkFile("c2"));
  scanner.ScanAll();
  EXPECT_EQ(reasons(), (Want{{"c1", "unreadable"}, {"c2", "unreadable"}}));
  EXPECT_FALSE(store_->ReadChunkRange("c1", 0, 1));
  fs::remove(ChunkFile("c1"));
  fs::remove(ChunkFile("c2"));
  bx::testing::WriteAll(ChunkFile("c1"), "chunk body 1");
  scanner.ScanAll();
  EXPECT_EQ(reasons(), (Want{{"c2", "file_missing"}}));
  EXPECT_TRUE(store_->ReadChunk("c1"));
}

}  // namespace
}  // namespace bx::storage
