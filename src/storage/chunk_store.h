// The node's chunk store: chunk files, metadata files and checksum files under
// one root directory, with an in-memory metadata index rebuilt at start.
//
// Layout under the root:
//   chunks/<id>.dat        chunk bytes (chunks/<id>.dat.tmp while being written)
//   meta/<id>.json         the StoredChunkMeta record, indented JSON
//   checksums/<id>.sha256  "sha256:<hex>", for outside tools only
//
// The index is the only source of truth: a chunk file without an index entry
// is invisible, and an indexed chunk whose file went missing is still listed
// and counted (its reads fail).
//
// Concurrency: one writer-preferring reader/writer lock guards the index and
// each chunk's files. No lock is held while an upload body arrives or while a
// chunk is hashed or read; identifiers being written are reserved so that two
// uploads of one identifier cannot overlap, while uploads of different
// identifiers do. The capacity check and the commit share one critical
// section, so the capacity is never exceeded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fileutil.h"
#include "common/reader.h"
#include "common/rwlock.h"
#include "common/ticker.h"
#include "storage/chunk_meta.h"
#include "storage/open_chunk_cache.h"

namespace bx::storage {

using ChunkMetaPtr = std::shared_ptr<const StoredChunkMeta>;

// An open chunk file positioned at its start, and the chunk's size from the
// index. The caller owns the descriptor and should send at most `size` bytes.
struct ChunkFile {
  UniqueFd fd;
  int64_t size = 0;
};

// Temporary chunk files older than this are removed by the sweep.
inline constexpr std::chrono::seconds kTempFileMaxAge{3600};

class ChunkStore {
 public:
  // A store over `dataDir` (may be relative or empty: the working directory).
  // A capacity of zero or less means writes are not limited. Nothing touches
  // the disk until Init.
  ChunkStore(std::string dataDir, int64_t capacity);
  // Signals the sweep to end and waits for its task.
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Creates the three directories and loads the index. Call once, before the
  // store is shared.
  Error Init();

  // Stores the chunk read from `reader` until its end. Fails with BX0010 for
  // an identifier holding '/', '\\', NUL or invalid UTF-8, with BX0009 when
  // the identifier is stored or being written, with BX0006 when the chunk
  // does not fit the capacity, and with a plain error when the disk or the
  // stream fails; every failure leaves no temporary file and no index entry.
  Result<ChunkMetaPtr> WriteChunk(const std::string& chunkID, const std::string& fileID,
                                  int64_t index, Reader& reader);

  // Opens an indexed chunk. BX0005 when it is not indexed or its file is gone.
  Result<ChunkFile> ReadChunk(const std::string& chunkID);

  // Reads up to `length` bytes from `offset`; a length of zero or less reads
  // to the end of the chunk (BX0010 when nothing is left). Bytes past the end
  // are simply absent from the result.
  Result<std::string> ReadChunkRange(const std::string& chunkID, int64_t offset, int64_t length);

  // Removes the chunk's files and index entry; an unknown identifier succeeds.
  Error DeleteChunk(const std::string& chunkID);

  // The recorded SHA-256 text (no prefix). BX0005 when not indexed.
  Result<std::string> GetChunkChecksum(const std::string& chunkID);

  // Re-hashes the chunk file: true when it matches the recorded checksum;
  // false with BX0007 on a mismatch, with BX0005 when not indexed, or with
  // the hashing error when the file cannot be read.
  std::pair<bool, Error> VerifyChunk(const std::string& chunkID);

  // A snapshot of every record, in no particular order. Never fails.
  Result<std::vector<ChunkMetaPtr>> ListChunks();

  // Sum of the indexed sizes.
  int64_t GetUsedSpace();
  // Capacity minus used, at least 0; 0 for a store without a limit.
  int64_t GetAvailableSpace();
  int64_t GetChunkCount();

  // Starts the temporary-file sweep every `interval` (first pass one interval
  // after the start); does nothing when it already runs or the interval is
  // not positive. StopCleanup signals it to end without waiting for a pass
  // under way. The stop signal is one-shot: a stopped sweep does not restart.
  void StartCleanup(std::chrono::steady_clock::duration interval);
  void StopCleanup();

  // Internals, public so tests can drive them directly.
  Error loadMeta();
  Error saveChunkMeta(const StoredChunkMeta& meta);
  Error saveChecksum(const std::string& chunkID, const std::string& checksum);
  std::string getChunkPath(std::string_view chunkID) const;
  std::string getMetaPath(std::string_view chunkID) const;
  std::string getChecksumPath(std::string_view chunkID) const;
  // One sweep: removes *.tmp files in chunks/ older than kTempFileMaxAge.
  // `now` is asked once, right after the directory has been listed.
  void cleanupTempFiles();
  void cleanupTempFiles(const std::function<std::chrono::system_clock::time_point()>& now);

 private:
  // Sum of the indexed sizes; the caller holds the lock.
  int64_t calculateUsedSpace() const { return usedSpace_; }
  void cleanupLoop(std::chrono::steady_clock::duration interval);
  // Index updates that keep the running size sum in step; lock held.
  void putMeta(ChunkMetaPtr meta);
  void eraseMeta(const std::string& chunkID);
  // Finds a record under the shared lock; nullptr when not indexed.
  ChunkMetaPtr lookup(const std::string& chunkID);
  // The record, an open descriptor of its file (from the cache when it has
  // a live one) and the file's current size; the record is null when not
  // indexed.
  struct OpenedChunk {
    ChunkMetaPtr meta;
    OpenChunkCache::Ptr file;
    int64_t fileSize = 0;
  };
  Result<OpenedChunk> lookupOpen(const std::string& chunkID);

  const std::string dataDir_;
  const std::string chunksDir_;
  const std::string metaDir_;
  const std::string checksumsDir_;
  RWLock mutex_;
  const int64_t capacity_;
  std::unordered_map<std::string, ChunkMetaPtr> chunkMeta_;
  // Files of range reads; entries only for indexed identifiers (filled
  // under the shared lock, dropped with the index entry).
  OpenChunkCache openFiles_{64, std::chrono::seconds(1)};
  // Identifiers whose upload is under way: reserved under the lock before
  // the body is received, released under the lock on every way out.
  std::unordered_set<std::string> writesInProgress_;
  // Running sum of Size over chunkMeta_, kept with wrap-around arithmetic
  // so that it always equals a plain walk over the index.
  int64_t usedSpace_ = 0;
  StopSignal cleanupStop_;
  bool cleanupRunning_ = false;
  std::thread cleanupThread_;
};

std::shared_ptr<ChunkStore> NewChunkStore(std::string dataDir, int64_t capacity);

// True when `chunkID` can name files inside the store: no '/', '\\' or NUL.
bool IsValidChunkID(std::string_view chunkID);

}  // namespace bx::storage
