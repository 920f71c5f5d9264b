/*
 * Walks the chunk index in batches on a periodic task and has the store verify each chunk it is
 * handed. The bytes hashed pass through a callback that adds them to a running total and asks the
 * pacer for leave to go on. Outcomes gather in a report local to the pass, which replaces the
 * shared one under the lock only when the walk reaches its end.
 */
#include "storage/disk_scanner.h"

#include "common/app_error.h"
#include "common/logger.h"
#include "common/rate_pacer.h"

namespace bx::storage {

DiskScanner::DiskScanner(std::shared_ptr<ChunkStore> chunkStore, ScanOptions options)
    : chunkStore_(std::move(chunkStore)), options_(options), task_([this] { ScanAll(); }) {}

// Joined here, not left to member destruction: the report, its mutex and the byte counter are
// declared after the task, so they would be destroyed first while a pass could still use them.
DiskScanner::~DiskScanner() {
  task_.StopAndJoin();
}

std::shared_ptr<DiskScanner> NewDiskScanner(std::shared_ptr<ChunkStore> chunkStore,
                                            ScanOptions options) {
  return std::make_shared<DiskScanner>(std::move(chunkStore), options);
}

void DiskScanner::Start() {
  if (task_.Start(options_.Period)) log::Info("磁盘扫描器已启动");
}

void DiskScanner::Stop() {
  task_.Stop();
}

ScanReport DiskScanner::LastReport() const {
  MutexLock lock(reportMu_);
  return report_;
}

void DiskScanner::ScanAll() {
  // The index is walked a batch at a time, never copied whole: a chunk
  // written during the pass may or may not be seen, one deleted before its
  // turn is not.
  ScanReport report;
  report.Started = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  // A snapshot for the log lines only. If 100 chunks are counted and 3 more are written and met
  // during the pass, ChunksVerified reaches 103 while the closing line still says 100.
  const auto total = static_cast<size_t>(chunkStore_->GetChunkCount());
  log::Info("开始数据巡检: %d 个分片", total);
  RatePacer pacer(options_.BytesPerSecond, task_.Signal());
  auto onBlock = [&](size_t n) {
    bytesHashed_.fetch_add(n, std::memory_order_relaxed);
    return pacer.Take(n);
  };
  size_t corrupted = 0;
  ChunkStore::ListCursor cursor;
  while (!cursor.done) {
    for (const ChunkMetaPtr& meta : chunkStore_->ListChunksBatch(cursor, kScanBatch)) {
      Result<void> verified = chunkStore_->VerifyChunk(meta->ChunkID, onBlock);
      // Stopped while waiting for the pace: the pass ends unfinished.
      if (task_.Signal().Notified() && options_.BytesPerSecond > 0) return;
      // Counted after the stop check, so a chunk interrupted by Stop is not recorded as a failure.
      ++report.ChunksVerified;
      if (verified) continue;
      const Error& err = verified.error();
      const AppError* app = AsAppError(err);
      if (app != nullptr && app->Code == kErrChecksumMismatch) {
        log::Warn("分片 %s 校验和不匹配，数据可能损坏", meta->ChunkID);
        ++corrupted;
        ++report.Mismatches;
      } else {
        log::Warn("分片 %s 验证失败: %v", meta->ChunkID, err);
        ++report.Failures;
      }
    }
  }
  if (corrupted > 0) {
    log::Warn("数据巡检完成: %d/%d 个分片损坏", corrupted, total);
  } else {
    log::Info("数据巡检完成: 所有 %d 个分片正常", total);
  }
  report.Done = true;
  // Measured on the steady clock, since the wall clock may be set during a long pass.
  report.Took = std::chrono::steady_clock::now() - start;
  MutexLock lock(reportMu_);
  report_ = report;
}

}  // namespace bx::storage
