// The checksum files' repair after a full load. None of them is flushed when
// written (each holds what its record holds), so a crash can lose or tear
// the last ones; a full load means there may have been one. The repair goes
// over the index in the background, at the lowest CPU priority, and rewrites
// every checksum file that does not hold its record's checksum, so that the
// start waits for none of it and requests always come first.
#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/logger.h"
#include "storage/chunk_store_internal.h"

namespace bx::storage {

namespace {

// Records taken from the index at a time.
constexpr size_t kRepairBatch = 1024;

}  // namespace

void ChunkStore::Impl::startChecksumRepair() {
  checksumsUnrepaired_.store(true, std::memory_order_relaxed);
  try {
    checksumRepair_ =
        std::jthread([this](const std::stop_token& stop) { repairChecksumFiles(stop); });
  } catch (const std::system_error& e) {
    // The files stay as they are; the next full load tries again.
    log::Warn("校验和文件修复未能启动: %s", e.what());
  }
}

void ChunkStore::Impl::repairChecksumFiles(const std::stop_token& stop) {
  const sched_param idle{};
  (void)::sched_setscheduler(0, SCHED_IDLE, &idle);  // this thread only
  int repaired = 0;
  ListCursor cursor;
  while (!cursor.done) {
    for (const ChunkMetaPtr& rec : ListChunksBatch(cursor, kRepairBatch)) {
      if (stop.stop_requested()) return;
      const Found meta = lookup(rec->ChunkID, /*withChecksum=*/true);
      if (!meta.indexed) continue;
      const std::string want = Format("sha256:%s", meta.checksum);
      const std::string path = getChecksumPath(rec->ChunkID);
      UniqueFd fd(::open(path.c_str(), kDataOpenFlags));
      if (fd.valid()) {
        std::string have;
        have.resize_and_overwrite(want.size() + 1,
                                  [&](char* p, size_t n) { return PreadFull(fd.get(), p, n, 0); });
        if (have == want) continue;
      } else if (errno != ENOENT) {
        continue;  // a link or a stranger: recovery's business, not ours
      }
      // Unflushed, as when the chunk was written.
      const std::string tmp = checksumsDir_ + "/" + rec->ChunkID + ".fix.tmp";
      Error err = writeFile(tmp, want, /*flush=*/false);
      if (!err.Failed()) {
        // Only while the record read is still the chunk's, so that a delete
        // never finds the file back after it.
        ReaderLock lock(mutex_);
        const ChunkIndex::Rec* now = chunkMeta_.find(rec->ChunkID);
        err = now == nullptr || now->stamp() != meta.stamp ? NewError("分片已变更")
                                                           : fs_->Rename(tmp, path);
      }
      if (err.Failed()) {
        removeTemp(tmp);
        log::Debug("分片 %s 的校验和文件未能修复: %v", rec->ChunkID, err);
        continue;
      }
      ++repaired;
    }
  }
  checksumsUnrepaired_.store(false, std::memory_order_relaxed);
  if (repaired > 0) log::Info("已修复校验和文件 %d 个", repaired);
}

bool ChunkStore::Impl::finishChecksumRepair() {
  if (checksumRepair_.joinable()) {
    // Nothing else needs the processor now: the rest at normal priority, so
    // that a busy machine cannot hold up the stop.
    const sched_param normal{};
    (void)::pthread_setschedparam(checksumRepair_.native_handle(), SCHED_OTHER, &normal);
    checksumRepair_.join();
  }
  return !checksumsUnrepaired_.load(std::memory_order_relaxed);
}

bool ChunkStore::Impl::stopChecksumRepair() {
  if (checksumRepair_.joinable()) {
    checksumRepair_.request_stop();
    checksumRepair_.join();
  }
  return !checksumsUnrepaired_.load(std::memory_order_relaxed);
}

void ChunkStore::Impl::awaitChecksumRepair() {
  if (checksumRepair_.joinable()) checksumRepair_.join();
}

}  // namespace bx::storage
