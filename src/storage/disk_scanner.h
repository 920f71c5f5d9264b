// The hourly integrity scan: re-hashes every stored chunk and logs the ones
// whose content no longer matches the recorded checksum. It only reports;
// it never repairs, moves or deletes anything.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "common/ticker.h"
#include "storage/chunk_store.h"

namespace bx::storage {

inline constexpr std::chrono::seconds kScanPeriod{3600};
// Records the scan takes from the index at a time.
inline constexpr size_t kScanBatch = 1024;

class DiskScanner {
 public:
  // `period` is the time between passes; the node always uses kScanPeriod.
  explicit DiskScanner(std::shared_ptr<ChunkStore> chunkStore,
                       std::chrono::steady_clock::duration period = kScanPeriod);
  // Signals the scan task to end and waits for it (and a pass under way).
  ~DiskScanner();
  DiskScanner(const DiskScanner&) = delete;
  DiskScanner& operator=(const DiskScanner&) = delete;

  // Starts the scan task, whose first pass comes one period later. Does
  // nothing when it already runs.
  void Start();
  // Signals the task to end at its next wait; a pass under way finishes.
  // The signal is one-shot: a stopped scanner does not start again.
  void Stop();
  // One pass over the index, a batch of records at a time.
  void ScanAll();

 private:
  void scanLoop();

  std::shared_ptr<ChunkStore> chunkStore_;
  bool running_ = false;
  StopSignal stopChan_;
  std::chrono::steady_clock::duration period_;
  std::thread thread_;
};

std::shared_ptr<DiskScanner> NewDiskScanner(std::shared_ptr<ChunkStore> chunkStore);

}  // namespace bx::storage
