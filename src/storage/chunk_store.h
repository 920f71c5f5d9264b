// The node's chunk store: chunk files, metadata files and checksum files under
// one root directory, with an in-memory metadata index rebuilt at start.
//
// Layout under the root:
//   chunks/<id>.dat        chunk bytes (chunks/<id>.dat.tmp while being written)
//   meta/<id>.json         the StoredChunkMeta record, indented JSON
//   checksums/<id>.sha256  "sha256:<hex>", for outside tools only
//   blocksums/<id>.crc32c  a CRC32C of every 4 KiB block (storage/block_sums.h)
//   quarantine/<dir>/...   files that start-up recovery set aside
//
// Durability (when SyncWrites is on). A chunk is whole when its record and
// its data file both stand under their names with the data's bytes;
// recovery indexes exactly those, and sets aside a record whose data file is
// missing or of another size and a data file without a record. A write
// therefore waits for two rounds of flushes, each issued side by side:
//   1. the data file and the record, under their ".tmp" names;
//   2. after both are renamed into place, the chunks/ and meta/ folders.
// (A large chunk's bytes past its first 8 MiB may go to the device as they
// arrive, bypassing the page cache; round 1 still makes the device keep
// them, and the file's size with them.)
// Crash before round 2 ends: either name may have survived without the
// other (the half is set aside) or both (a whole chunk, never acknowledged,
// which is harmless). The one rule the order keeps: no name is put in place
// before the bytes it names are durable, since on a file system that shows
// zeros for unflushed blocks a record and data file of the right length
// would otherwise be indexed over other bytes. Nothing that can be rebuilt
// is flushed: checksums/<id>.sha256 holds what the record holds and is
// rewritten from it after a full load (startChecksumRepair), block checksums
// are rebuilt from the data. A delete removes every name of the chunk and
// is acknowledged after one round (chunks/ and meta/): a crash before its
// end leaves at most a half, set aside, so an acknowledged delete is never
// undone. The folder rounds are shared between concurrent writers and
// deletes, whatever folders each touched.
//
// On a clean stop (SaveCleanStopIndex) the whole index is written to one
// file beside the folders, clean-stop.index, with its own checksum and the
// change stamps of meta/, chunks/ and checksums/. The next Init loads it
// instead of reading every metadata file when it is intact and the folders
// have not changed since, and removes it before the store takes any write,
// so that it is never trusted twice. Anything else (no such file, a damaged
// or stale one) means a full load with recovery, as after a crash.
//
// At start, recovery removes temporary files and moves into quarantine/
// whatever does not form a whole chunk: an unreadable record, a data file
// without a record, a record whose data file is missing or of another size,
// a record replaced by a later one of the same identifier, and anything but
// a regular file under a name the store uses. A whole chunk's record under
// another name is renamed to its own. Nothing else stops a start but a
// failure of the disk itself; files are never opened through a link, and
// never in a way that waits on a pipe.
//
// A chunk whose data file is found missing, of the wrong size or not a
// regular file (on a read), whose blocks do not match their checksums when a
// read checks them (CheckRead), or that VerifyChunk cannot read or finds not
// matching its checksum, is marked damaged in memory and is never served
// again until it is deleted.
//
// Block checksums are written with every chunk but not flushed: the SHA-256
// in the record stays the authority, and VerifyChunk writes them anew for a
// chunk that has none (one written before they existed, or whose file a
// crash lost or tore) once the chunk matches its SHA-256. Until then such a
// chunk is read unchecked.
//
// Concurrency: one writer-preferring reader/writer lock guards the index and
// each chunk's files. No lock is held while an upload body arrives, while a
// chunk is hashed or read, or while anything is flushed; identifiers being
// written or deleted are reserved so that operations on one identifier
// cannot overlap, while those on different identifiers do. The capacity is
// reserved before a write commits, so it is never exceeded.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/reader.h"
#include "storage/chunk_meta.h"
#include "storage/file_system.h"
#include "storage/index_cursor.h"
#include "storage/open_chunk.h"
#include "storage/store_stats.h"

namespace bx::storage {

using ChunkMetaPtr = std::shared_ptr<const StoredChunkMeta>;

// An open chunk file and the chunk's size from the index. The descriptor is
// shared with the store's cache and other reads: use it only at explicit
// offsets (pread, sendfile), never through its file position. It stays
// open, on the bytes the chunk had, for as long as the holder keeps it, even
// when the chunk is deleted meanwhile.
struct ChunkFile {
  std::shared_ptr<const OpenChunk> File;
  int64_t Size = 0;    // never more than the file holds
  uint64_t Stamp = 0;  // which record of the identifier it was opened for
  int Fd() const { return File->Fd.get(); }
};

// A region of an open chunk file, as a range read sends it; its descriptor
// is shared as a ChunkFile's is.
struct ChunkRange {
  ChunkFile Chunk;  // the whole chunk the region lies in
  int64_t Offset = 0;
  int64_t Length = 0;  // never past the end of the chunk or of its file
  int Fd() const { return Chunk.Fd(); }
};

// Why a chunk was marked damaged.
enum class DamageReason {
  kSizeDiffers,       // its data file is not of the recorded size
  kChecksumMismatch,  // its content no longer matches the recorded checksum
  kFileMissing,       // its data file is gone
  kUnreadable,        // something else stands in its place, or it cannot be read
};
// "size_differs", "checksum_mismatch", "file_missing" or "unreadable".
std::string_view DamageReasonText(DamageReason reason);

struct DamagedChunk {
  std::string ChunkID;
  DamageReason Reason;
};

// Called with the size of each block VerifyChunk has read, before it reads
// the next; returning false abandons the verification.
using VerifyBlockHook = std::function<bool(size_t)>;

// Temporary chunk files older than this are removed by the sweep.
inline constexpr std::chrono::seconds kTempFileMaxAge{3600};

// The largest region ReadChecked copies out: a 4 KiB range and then some.
inline constexpr int64_t kCopiedRegionMax = 8 * 1024;
// Where ReadChecked reads the blocks that hold a region: room for the
// region's blocks, edges included.
using RegionBuffer = std::array<char, 16 * 1024>;

struct StoreOptions {
  // Flush every write and delete before it is acknowledged. Off, the
  // operating system decides when data reaches the disk.
  bool SyncWrites = true;
  // Read the metadata files at start in batches through io_uring where the
  // kernel offers it; off, with one call at a time. Both load the same.
  bool UseIoUring = true;
  // Check every read against the chunk's block checksums (CheckRead). Off,
  // CheckRead passes everything; the checksums are still written.
  bool VerifyReads = true;
  // Bytes of chunk files that may stay locked in memory once checked whole:
  // reads of such a chunk need no check of their own while the store keeps
  // its file open (a second at most). 0 locks none; negative: an eighth of
  // the memory, at most 1 GiB.
  int64_t PinBytes = -1;
  // With SyncWrites: once this many uploads are past their first 8 MiB at
  // once, each writes the rest of its chunk straight to the device instead
  // of through the page cache (a third less CPU, more throughput; a lone
  // upload gains nothing in time and is kept in the cache for the reads
  // that often follow it). 0: never.
  int DirectWriteUploads = 2;
  // Where the store's changes to the disk go; tests substitute their own.
  FileSystem* FS = DefaultFileSystem();
};

class ChunkStore {
 public:
  // A store over `dataDir` (may be relative or empty: the working directory).
  // A capacity of zero or less means writes are not limited. Nothing touches
  // the disk until Init.
  ChunkStore(std::string dataDir, int64_t capacity, StoreOptions options = {});
  // Signals the sweep to end and waits for its task.
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Creates the three directories, recovers from an unclean stop and loads
  // the index. Call once, before the store is shared.
  Error Init();

  // Stores the chunk read from `reader` until its end. Fails with BX0010 for
  // an identifier holding '/', '\\', NUL or invalid UTF-8, that is "." or
  // "..", or longer than 244 bytes (its file names would pass the file
  // system's limit of 255), with BX0009 when
  // the identifier is stored or being written, with BX0006 when the chunk
  // does not fit the capacity, and with a plain error when the disk or the
  // stream fails; every failure leaves no temporary file and no index entry.
  Result<ChunkMetaPtr> WriteChunk(const std::string& chunkID, const std::string& fileID,
                                  int64_t index, Reader& reader);

  // Opens an indexed chunk for a whole read. BX0005 when it is not indexed;
  // the damaged-chunk error when its file is gone, not of the recorded size
  // or marked damaged; the open error when the file cannot be opened.
  Result<ChunkFile> ReadChunk(const std::string& chunkID);

  // Reads up to `length` bytes from `offset`; a length of zero or less reads
  // to the end of the chunk (BX0010 when nothing is left). Bytes past the end
  // are simply absent from the result. A damaged chunk fails as in ReadChunk.
  Result<std::string> ReadChunkRange(const std::string& chunkID, int64_t offset, int64_t length);
  // The region ReadChunkRange would read, left in the file so that it can
  // be sent from there; fails as ReadChunkRange does short of reading.
  Result<ChunkRange> OpenChunkRange(const std::string& chunkID, int64_t offset, int64_t length);

  // Checks the blocks that hold bytes [offset, offset + length) of an opened
  // chunk against its block checksums, through a mapping of the file (no
  // byte is copied). On a mismatch, or a file that shrank under the check,
  // the chunk is marked damaged (checksum_mismatch) and the damaged-chunk
  // error returned. A chunk without block checksums, and every chunk when
  // reads are not verified, passes. Whole reads and range reads call it
  // before their bytes leave (ReadChunkRange does so itself).
  Error CheckRead(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                  int64_t length);
  // Checks `bytes`, which the caller read from an opened chunk at `offset`,
  // as CheckRead checks that region, without reading them again: the
  // blocks they hold whole are checked from them, and only a block they
  // cover in part at either edge (short of the chunk's end) is read. For
  // replies that copy a chunk through memory (over TLS) instead of sending
  // it from the file.
  Error CheckBytes(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                   std::string_view bytes);
  // Bytes [offset, offset + length) of an opened chunk as they lie checked
  // in memory, when its file is locked there and checked whole (reads of it
  // need no check of their own); nullptr otherwise, or for a region outside
  // the chunk. They stay readable as long as `file` is held. A file cut
  // short behind the store's back leaves pages that fault: give them to the
  // kernel (send), which fails the call, rather than reading them here.
  const char* CheckedMemory(const ChunkFile& file, int64_t offset, int64_t length);
  // Reads bytes [offset, offset + length) of an opened chunk into `buf` and
  // sets `out` to them, at most kCopiedRegionMax of them and never past the
  // chunk's end, checked as CheckRead checks them and cut out of the very
  // bytes checked: one read of at most four blocks. For small ranges, whose
  // bytes then go out with the reply head in one send, straight from `buf`.
  // Fails as CheckRead does, or with the read error; unchecked, a file that
  // shrank gives fewer bytes.
  Error ReadChecked(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                    int64_t length, RegionBuffer& buf, std::string_view& out);

  // Removes the chunk's files and index entry; an unknown identifier succeeds.
  // A write of the identifier still under way is not affected (the delete
  // counts as coming first).
  Error DeleteChunk(const std::string& chunkID);

  // The recorded SHA-256 text (no prefix). BX0005 when not indexed.
  Result<std::string> GetChunkChecksum(const std::string& chunkID);

  // Re-hashes the chunk file: success when it matches the recorded checksum;
  // BX0007 on a mismatch, BX0005 when not indexed, or the hashing error when
  // the file cannot be read. Every failure to verify marks the chunk damaged
  // (a mismatch, a missing file, anything but a regular file in its place, a
  // read error); a match clears the mark.
  // `onBlock` (optional) sees every block read, so a caller can pace the
  // reading; when it returns false the result is the hashing error and no
  // mark changes.
  Result<void> VerifyChunk(const std::string& chunkID, const VerifyBlockHook& onBlock = {});

  // The identifiers marked damaged, sorted.
  std::vector<std::string> DamagedChunks();
  // The same, each with the latest reason found.
  std::vector<DamagedChunk> DamagedChunksWithReason();
  size_t DamagedCount() const;

  // Counters of the operations since start; read them at any time.
  const StoreStats& Stats() const;
  // Uploads received or being committed right now.
  int64_t WritesInProgress();

  // A snapshot of every record, in no particular order. Never fails.
  Result<std::vector<ChunkMetaPtr>> ListChunks();
  // The next records of a walk over the index (at least `max` of them until
  // the walk ends), without a copy of the whole index: each record present
  // throughout the walk comes exactly once, in no particular order; one
  // deleted before its turn, or written after the walk began, does not.
  using ListCursor = IndexCursor;
  std::vector<ChunkMetaPtr> ListChunksBatch(ListCursor& cursor, size_t max);

  // Writes the clean-stop index; call once the listeners are down. Writes
  // and deletes are refused from here on. Does nothing (but log why) when
  // a write or delete is still under way, when the store met anything that
  // a full load would see differently (a file it could not read or remove,
  // a damaged chunk), or when the folders' stamps cannot be trusted.
  Error SaveCleanStopIndex();
  // Whether Init loaded the clean-stop index.
  bool LoadedFromCleanStopIndex() const;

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

 private:
  // The store's state and its internal operations, defined in
  // storage/chunk_store_internal.h for the store's own sources and for the
  // tests that drive those operations directly.
  class Impl;
  friend Impl& Internals(ChunkStore& store);
  const std::unique_ptr<Impl> impl_;
};

std::shared_ptr<ChunkStore> NewChunkStore(std::string dataDir, int64_t capacity,
                                          StoreOptions options = {});

// True when `chunkID` can name files inside the store: no '/', '\\' or NUL.
bool IsValidChunkID(std::string_view chunkID);

}  // namespace bx::storage
