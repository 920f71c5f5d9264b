// Hashes a stream while it is being produced: the producer fills a buffer,
// hands it over and fills the next while a helper thread (cpu_helpers.h)
// hashes the last one, so that one stream moves at the pace of the slower
// of the two stages rather than their sum. Blocks are hashed in the order
// they were handed over, and each buffer is filled once and hashed in
// place: nothing is copied. Buffers start on a kBlockAlignment boundary.
//
//   HashPipeline hashing(GetHasher("sha256"), 256 * 1024);
//   for (;;) {
//     std::span<char> buf = hashing.Buffer();
//     size_t n = read(buf);                // ...and use buf[0, n) meanwhile
//     if (n == 0) break;
//     hashing.Submit(n);
//   }
//   std::string hex = hashing.HexDigest();
//
// At most `depth` buffers exist at once, unless a producer holds them all
// (TakeBuffer below). When every one is waiting to be hashed, Buffer()
// waits for the block being hashed (never longer than one block takes) or,
// when no helper has taken the next one within half a millisecond, hashes
// it on the calling thread: a stream whose helpers are busy with other
// streams falls back to hashing on its own thread. Without helper threads
// (one core), or for a short block with nothing queued, the calling thread
// hashes at once.
//
// One producer thread; not safe for concurrent use otherwise.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/block_pool.h"
#include "common/checksum.h"

namespace bx {

class HashPipeline {
 public:
  // Blocks shorter than this are hashed by the caller when nothing is
  // queued ahead of them: handing them over would cost more than it saves.
  static constexpr size_t kHandOverFrom = 64 * 1024;

  // `depth` (at least 1) buffers of `blockSize` bytes at most. With
  // `useHelpers` false, everything is hashed on the calling thread.
  HashPipeline(std::unique_ptr<Hasher> hasher, size_t blockSize, size_t depth = 2,
               bool useHelpers = true);
  // The same, with buffers of pool->BlockSize() bytes taken from `pool`
  // and given back to it once the pipeline is done with them.
  HashPipeline(std::unique_ptr<Hasher> hasher, std::shared_ptr<BlockPool> pool, size_t depth = 2);
  // Blocks still queued are dropped; a block being hashed finishes on its
  // helper, which lets go of it afterwards.
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The buffer to fill next, of blockSize bytes; the same one until it is
  // handed over with Submit.
  std::span<char> Buffer();
  // Hands over the first `size` bytes of the buffer from Buffer() to be
  // hashed after every block before it. A size of 0 hands over nothing.
  void Submit(size_t size);
  // Waits for every block handed over to be hashed; the digest of them all,
  // in order, as lowercase hexadecimal text.
  std::string HexDigest();

  // The same two steps for a producer that keeps a filled block a while
  // before handing it over (to write it out meanwhile, say) and fills the
  // next one in the meantime. TakeBuffer gives a buffer of blockSize bytes
  // that counts against the depth until it comes back through Submit with
  // the size to hash (0: none). Not to be mixed with Buffer in one stream
  // while that holds a buffer.
  AlignedBlock TakeBuffer();
  void Submit(AlignedBlock block, size_t size);

 private:
  struct State;
  std::shared_ptr<State> state_;
  AlignedBlock current_;  // the buffer handed out by Buffer()
};

}  // namespace bx
