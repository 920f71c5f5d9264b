// Running counts of the chunk store's operations, for monitoring. Each is
// bumped where the operation ends; readers load them at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/duration_histogram.h"

namespace bx::storage {

struct StoreStats {
  // Successful operations, and those that failed for any reason (an unknown
  // identifier included).
  std::atomic<uint64_t> writes{0}, writeFailures{0};
  std::atomic<uint64_t> reads{0}, readFailures{0};            // whole-chunk reads
  std::atomic<uint64_t> rangeReads{0}, rangeReadFailures{0};  // byte-range reads
  std::atomic<uint64_t> deletes{0}, deleteFailures{0};
  // Chunk bytes stored by successful writes, and handed to readers.
  std::atomic<uint64_t> bytesWritten{0}, bytesRead{0};
  // From a durable write's whole body being received to its acknowledgement:
  // the flushes, renames and folder syncs.
  DurationHistogram durableSeconds;
};

}  // namespace bx::storage
