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
  std::atomic<uint64_t> Writes{0}, WriteFailures{0};
  std::atomic<uint64_t> Reads{0}, ReadFailures{0};            // whole-chunk reads
  std::atomic<uint64_t> RangeReads{0}, RangeReadFailures{0};  // byte-range reads
  std::atomic<uint64_t> Deletes{0}, DeleteFailures{0};
  // Reads refused because a block did not match its checksum.
  std::atomic<uint64_t> ReadChecksumFailures{0};
  // Chunk bytes stored by successful writes, and handed to readers.
  std::atomic<uint64_t> BytesWritten{0}, BytesRead{0};
  // From a durable write's whole body being received to its acknowledgement:
  // the flushes, renames and folder syncs.
  DurationHistogram DurableSeconds;
};

}  // namespace bx::storage
