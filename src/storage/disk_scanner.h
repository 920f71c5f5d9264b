// The periodic integrity scan: re-hashes every stored chunk and logs the
// ones whose content no longer matches the recorded checksum. It only
// reports (and marks mismatching chunks damaged through the store); it never
// repairs, moves or deletes anything.
//
// A pass may be paced to a number of bytes per second, so that verifying a
// large store takes the disk from the clients only a little at a time. A
// paced pass can take days: Stop ends it at its next wait, without the
// closing line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/mutex.h"
#include "common/periodic_task.h"
#include "storage/chunk_store.h"

namespace bx::storage {

inline constexpr std::chrono::seconds kScanPeriod{3600};
// Records the scan takes from the index at a time.
inline constexpr size_t kScanBatch = 1024;

struct ScanOptions {
  std::chrono::steady_clock::duration Period = kScanPeriod;  // between passes
  int64_t BytesPerSecond = 0;                                // 0: unpaced
};

// What the last finished pass found.
struct ScanReport {
  bool Done = false;  // false until a pass has finished
  std::chrono::system_clock::time_point Started;
  std::chrono::steady_clock::duration Took{};
  int64_t ChunksVerified = 0;  // chunks examined, whatever the outcome
  int64_t Mismatches = 0;      // content differs from the recorded checksum
  int64_t Failures = 0;        // could not be verified (gone, unreadable)
};

class DiskScanner {
 public:
  explicit DiskScanner(std::shared_ptr<ChunkStore> chunkStore, ScanOptions options = {});
  // Unpaced, with passes `period` apart.
  DiskScanner(std::shared_ptr<ChunkStore> chunkStore, std::chrono::steady_clock::duration period)
      : DiskScanner(std::move(chunkStore), ScanOptions{.Period = period}) {}
  // Signals the scan task to end and waits for it (a paced pass is cut short).
  ~DiskScanner();
  DiskScanner(const DiskScanner&) = delete;
  DiskScanner& operator=(const DiskScanner&) = delete;

  // Starts the scan task, whose first pass comes one period later, and logs
  // that it started. Does nothing when it already runs or the period is not
  // positive.
  void Start();
  // Signals the task to end at its next wait (a wait for the pace included).
  // The signal is one-shot: a stopped scanner does not start again.
  void Stop();
  // One pass over the index, a batch of records at a time.
  void ScanAll();

  ScanReport LastReport() const;
  // Chunk bytes read and hashed by every pass so far.
  uint64_t BytesHashed() const { return bytesHashed_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<ChunkStore> chunkStore_;
  const ScanOptions options_;
  PeriodicTask task_;
  mutable Mutex reportMu_;
  ScanReport report_ GUARDED_BY(reportMu_);
  std::atomic<uint64_t> bytesHashed_{0};
};

std::shared_ptr<DiskScanner> NewDiskScanner(std::shared_ptr<ChunkStore> chunkStore,
                                            ScanOptions options = {});

}  // namespace bx::storage
