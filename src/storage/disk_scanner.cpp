#include "storage/disk_scanner.h"

#include "common/app_error.h"
#include "common/logger.h"

namespace bx::storage {

DiskScanner::DiskScanner(std::shared_ptr<ChunkStore> chunkStore,
                         std::chrono::steady_clock::duration period)
    : chunkStore_(std::move(chunkStore)), period_(period) {}

DiskScanner::~DiskScanner() {
  stopChan_.Notify();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<DiskScanner> NewDiskScanner(std::shared_ptr<ChunkStore> chunkStore) {
  return std::make_shared<DiskScanner>(std::move(chunkStore));
}

void DiskScanner::Start() {
  if (running_) return;
  running_ = true;
  // A task from an earlier start has been signalled and ends at its next wait.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { scanLoop(); });
  log::Info("磁盘扫描器已启动");
}

void DiskScanner::Stop() {
  if (!running_) return;
  running_ = false;
  stopChan_.Notify();
}

void DiskScanner::scanLoop() {
  RunEvery(period_, stopChan_, [this] { ScanAll(); });
}

void DiskScanner::ScanAll() {
  // The index is walked a batch at a time, never copied whole: a chunk
  // written during the pass may or may not be seen, one deleted before its
  // turn is not.
  const auto total = static_cast<size_t>(chunkStore_->GetChunkCount());
  log::Info("开始数据巡检: %d 个分片", total);
  size_t corrupted = 0;
  ChunkStore::ListCursor cursor;
  while (!cursor.done) {
    for (const ChunkMetaPtr& meta : chunkStore_->ListChunksBatch(cursor, kScanBatch)) {
      auto [ok, err] = chunkStore_->VerifyChunk(meta->ChunkID);
      if (ok) continue;
      const AppError* app = AsAppError(err);
      if (!err || (app != nullptr && app->Code == kErrChecksumMismatch)) {
        log::Warn("分片 %s 校验和不匹配，数据可能损坏", meta->ChunkID);
        ++corrupted;
      } else {
        log::Warn("分片 %s 验证失败: %v", meta->ChunkID, err);
      }
    }
  }
  if (corrupted > 0) {
    log::Warn("数据巡检完成: %d/%d 个分片损坏", corrupted, total);
  } else {
    log::Info("数据巡检完成: 所有 %d 个分片正常", total);
  }
}

}  // namespace bx::storage
