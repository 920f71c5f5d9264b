// Reads many small files named relative to one directory with one system
// call per batch (io_uring) instead of three calls per file.
//
// The full load of the metadata index reads a million small records; on a
// virtual machine a system call costs about a microsecond before it does
// any work, so the calls, not the work, were most of the load. A batch here
// hands the kernel every open, read and close at once, and the kernel runs
// them in the same call. Stats stay with the caller: the kernel runs a
// stat from a ring on a worker thread of its own, which cost more CPU here
// than a plain call.
//
// The reader gives only the results that it can give exactly: a file that
// could not be opened or read and one that fills the buffer (it may be
// longer) are reported as not read, so that the caller makes its ordinary
// calls for them and every outcome, error texts included, is the same as
// without the reader.
//
// One reader belongs to the thread that created it; use it from that thread
// only. Not available (Create returns nullptr) where the kernel is older
// than 5.19, where io_uring is disabled or filtered (a container's seccomp
// profile), or where the ring cannot be set up for any other reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace bx::storage {

class BatchFileReader {
 public:
  // Files of this many bytes or more are reported as not read.
  static constexpr size_t kMaxFileBytes = 4096;

  // A reader for batches of up to `maxBatch` items, reading files relative
  // to the open directory `readDirFd` (it stays owned by the caller and must
  // stay open). nullptr when the kernel offers no usable ring.
  static std::unique_ptr<BatchFileReader> Create(int readDirFd, size_t maxBatch);
  ~BatchFileReader();
  BatchFileReader(const BatchFileReader&) = delete;
  BatchFileReader& operator=(const BatchFileReader&) = delete;

  struct Item {
    // In: the file to read, a single name; it is read by the kernel during
    // Run.
    const char* ReadName = nullptr;
    // Out: `Content` holds the whole file when `Read` is true; it stays
    // valid until the next Run.
    bool Read = false;
    std::string_view Content;
  };

  // Reads every item (at most maxBatch of them) and returns once
  // all are done. False when the ring itself failed: the items not done are
  // marked so, and the reader must not be used again.
  bool Run(std::span<Item> items);

 private:
  struct Ring;
  explicit BatchFileReader(std::unique_ptr<Ring> ring);
  std::unique_ptr<Ring> ring_;
};

}  // namespace bx::storage
