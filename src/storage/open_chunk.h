// A chunk file opened for reading, shared by the reads that use it and the
// store's cache of recently opened files. Use the descriptor only at explicit
// offsets (pread, sendfile), never through its file position.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fileutil.h"
#include "storage/pin_budget.h"

namespace bx::storage {

// How long a cached file's links, change time and size, once found as the
// chunk's, are taken as they were: a change behind the store's back is seen
// by the reads that start this long after it.
inline constexpr auto kRestatInterval = std::chrono::milliseconds(1);

struct OpenChunk {
  OpenChunk() = default;
  ~OpenChunk();
  OpenChunk(const OpenChunk&) = delete;
  OpenChunk& operator=(const OpenChunk&) = delete;

  UniqueFd Fd;
  std::chrono::steady_clock::time_point Opened;
  // The file's change time when it was opened: a cached file whose change
  // time has moved was written behind the store's back.
  timespec Changed{};
  // Whether the file was last found linked, unchanged and of the chunk's
  // size less than kRestatInterval before `now`, so that a read may skip
  // asking again.
  bool StatFresh(std::chrono::steady_clock::time_point now) const {
    return now.time_since_epoch().count() < freshUntil_.load(std::memory_order_relaxed);
  }
  void SetStatFresh(std::chrono::steady_clock::time_point until) const {
    freshUntil_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The chunk's block checksums, when reads are checked and a whole set was
  // found for this chunk; set before the file is shared, never changed.
  std::optional<std::vector<uint32_t>> Sums;

  // A read-only mapping of the first `size` bytes of the file, made on the
  // first call and kept while the file is; nullptr when it cannot be made.
  // The file may shrink behind the store's back: read the mapping only under
  // RunGuardedAgainstBusError.
  const char* Mapping(int64_t size) const;

  // Counts bytes that reads through this file are about to send (a whole
  // read the chunk's size, a range its length).
  void Demand(int64_t bytes) const { demanded_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t Demanded() const { return demanded_.load(std::memory_order_relaxed); }

  // True once the whole file is locked in memory and `check` passed over
  // it (see Pin): its pages are then the ones checked for as long as this
  // file is open, unless it is written behind the store's back.
  bool Verified() const { return pin_.load(std::memory_order_acquire) == kVerified; }
  // Claims the one try at Pin: true for the first caller only.
  bool ClaimPin() const;
  // Locks the mapping of the first `size` bytes in memory, charged to
  // `budget`, and runs `check` over it; true, and Verified from then on,
  // when all went through. Pins only a file whose pages are all in memory
  // already, so that it never waits for the disk. Call once, after
  // ClaimPin; a failed try leaves nothing locked.
  bool Pin(int64_t size, const std::shared_ptr<PinBudget>& budget,
           const std::function<bool(const char*)>& check) const;

 private:
  enum PinState { kUnpinned, kPinning, kVerified, kNotPinned };

  mutable std::once_flag mapOnce_;
  mutable void* map_ = nullptr;
  mutable size_t mapLength_ = 0;
  mutable std::atomic<int64_t> demanded_{0};
  mutable std::atomic<std::chrono::steady_clock::rep> freshUntil_{0};
  mutable std::atomic<int> pin_{kUnpinned};
  // What Pin charged, given back when the file closes.
  mutable std::shared_ptr<PinBudget> budget_;
  mutable int64_t locked_ = 0;
};

}  // namespace bx::storage
