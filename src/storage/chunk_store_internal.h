// The chunk store's state and internal operations, behind ChunkStore
// (storage/chunk_store.h, which documents the contract). Only the store's own
// sources and the tests that drive its internal operations include this.
//
// Locking:
//   - mutex_, a writer-preferring reader/writer lock, guards the index, the
//     running size sums, the reservations of identifiers and space, and the
//     sealed flag. It is never held while a body arrives, a file is hashed
//     or read, or anything is flushed.
//   - damagedMu_ guards the damage marks; a leaf lock, taken after mutex_
//     when both are held.
//   - the open-file cache and the directory syncs lock themselves.
//   - Init and the loads it runs (loadMeta, recover, the clean-stop index)
//     take no lock: they run before the store is shared.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/block_pool.h"
#include "common/mutex.h"
#include "common/periodic_task.h"
#include "common/rwlock.h"
#include "common/thread_annotations.h"
#include "storage/chunk_index.h"
#include "storage/chunk_store.h"
#include "storage/group_sync.h"
#include "storage/open_chunk_cache.h"
#include "storage/pin_budget.h"
#include "storage/pinner.h"

namespace bx::storage {

// The names in one directory, as the full load lists them.
struct DirListing;

// A cached chunk file unused this long is closed.
inline constexpr std::chrono::seconds kOpenFileIdle{1};
// Spare upload blocks are freed once no upload has started for this long.
inline constexpr std::chrono::seconds kUploadBlocksIdle{1};

// The buffers that upload bodies are received into and hashed from.
std::shared_ptr<BlockPool> NewUploadBlockPool();

// Bulk look-ups in the index ask for a slot this many records ahead of
// using it, so that the cache misses of a million look-ups overlap.
inline constexpr size_t kPrefetchAhead = 8;

// Go-style int64 arithmetic: wraps instead of being undefined on overflow.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The store's folders as GroupSync names them.
enum StoreFolder : uint32_t {
  kChunksFolder = 1u << 0,
  kMetaFolder = 1u << 1,
  kChecksumsFolder = 1u << 2,
  kBlockSumsFolder = 1u << 3,
};

// Chunk files are opened as themselves, never through a link that could
// lead out of the store, and without waiting on a pipe put in their place.
inline constexpr int kDataOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Reads up to `n` bytes at `at` into `buf`, as many calls as it takes; the
// count read, short only at the end of the file or on an error (`err`, when
// asked for, gets its errno; 0 otherwise).
inline size_t PreadFull(int fd, char* buf, size_t n, int64_t at, int* err = nullptr) {
  size_t got = 0;
  if (err != nullptr) *err = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd, buf + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && err != nullptr) *err = errno;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Names the store gives files while they are being written.
inline bool IsTempName(std::string_view name) {
  return name.ends_with(".tmp");
}

class ChunkStore::Impl {
 public:
  Impl(std::string dataDir, int64_t capacity, StoreOptions options);
  // Signals the sweep to end and waits for its task.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The operations ChunkStore offers, as it documents them.
  Error Init();
  Result<ChunkMetaPtr> WriteChunk(const std::string& chunkID, const std::string& fileID,
                                  int64_t index, Reader& reader) EXCLUDES(mutex_);
  Result<ChunkFile> ReadChunk(const std::string& chunkID) EXCLUDES(mutex_);
  Result<std::string> ReadChunkRange(const std::string& chunkID, int64_t offset, int64_t length)
      EXCLUDES(mutex_);
  Result<ChunkRange> OpenChunkRange(const std::string& chunkID, int64_t offset, int64_t length)
      EXCLUDES(mutex_);
  Error CheckRead(const std::string& chunkID, const ChunkFile& file, int64_t offset, int64_t length)
      EXCLUDES(mutex_);
  Error CheckBytes(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                   std::string_view bytes) EXCLUDES(mutex_);
  const char* CheckedMemory(const ChunkFile& file, int64_t offset, int64_t length);
  Error ReadChecked(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                    int64_t length, RegionBuffer& buf, std::string_view& out) EXCLUDES(mutex_);
  Error DeleteChunk(const std::string& chunkID) EXCLUDES(mutex_);
  Result<std::string> GetChunkChecksum(const std::string& chunkID) EXCLUDES(mutex_);
  Result<void> VerifyChunk(const std::string& chunkID, const VerifyBlockHook& onBlock)
      EXCLUDES(mutex_);
  std::vector<std::string> DamagedChunks() EXCLUDES(damagedMu_);
  std::vector<DamagedChunk> DamagedChunksWithReason() EXCLUDES(damagedMu_);
  size_t DamagedCount() const { return damagedCount_.load(std::memory_order_relaxed); }
  const StoreStats& Stats() const { return stats_; }
  int64_t WritesInProgress() EXCLUDES(mutex_);
  Result<std::vector<ChunkMetaPtr>> ListChunks() EXCLUDES(mutex_);
  std::vector<ChunkMetaPtr> ListChunksBatch(ListCursor& cursor, size_t max) EXCLUDES(mutex_);
  Error SaveCleanStopIndex() EXCLUDES(mutex_);
  bool LoadedFromCleanStopIndex() const { return loadedClean_; }
  int64_t GetUsedSpace() EXCLUDES(mutex_);
  int64_t GetAvailableSpace() EXCLUDES(mutex_);
  int64_t GetChunkCount() EXCLUDES(mutex_);
  void StartCleanup(std::chrono::steady_clock::duration interval);
  void StopCleanup();

  // Reads every metadata file into the index (a fresh store's, or on top of
  // what it holds). Nothing else may use the store meanwhile.
  Error loadMeta();
  Error loadMetaFrom(const DirListing& listing) NO_THREAD_SAFETY_ANALYSIS;  // before sharing
  // Start-up recovery: removes temporary files, loads the index and sets
  // aside what does not form a whole chunk. Nothing else may use the store.
  Error recover() NO_THREAD_SAFETY_ANALYSIS;  // before sharing
  // Write a chunk's record or checksum file in place, through a temporary.
  Error saveChunkMeta(const StoredChunkMeta& meta);
  Error saveChecksum(const std::string& chunkID, const std::string& checksum);
  std::string getChunkPath(std::string_view chunkID) const;
  std::string getMetaPath(std::string_view chunkID) const;
  std::string getChecksumPath(std::string_view chunkID) const;
  std::string getBlockSumsPath(std::string_view chunkID) const;
  std::string getCleanStopIndexPath() const { return cleanIndexPath_; }
  // One sweep: removes *.tmp files in chunks/ older than kTempFileMaxAge.
  // `now` is asked once, right after the directory has been listed.
  void cleanupTempFiles();
  void cleanupTempFiles(const std::function<std::chrono::system_clock::time_point()>& now);

  // Waits for the checksum files' repair to end by itself (tests).
  void awaitChecksumRepair();
  // Bytes of chunk files that may still be locked in memory; -1 when none
  // may be (tests).
  int64_t pinBytesLeft() const { return pinBudget_ ? pinBudget_->Left() : -1; }
  // Upload blocks kept for the next uploads (tests).
  size_t spareUploadBlocks() const { return uploadBlocks_->SpareCount(); }

 private:
  // Sum of the indexed sizes.
  int64_t calculateUsedSpace() const REQUIRES_SHARED(mutex_) { return usedSpace_; }
  // The operations behind the public ones, which count their outcomes.
  Result<ChunkMetaPtr> writeChunk(const std::string& chunkID, const std::string& fileID,
                                  int64_t index, Reader& reader) EXCLUDES(mutex_);
  Result<ChunkRange> openChunkRange(const std::string& chunkID, int64_t offset, int64_t length)
      EXCLUDES(mutex_);
  // What every read starts from: the record looked up and its file opened
  // under the shared lock (the cached descriptor when it is young and its
  // file still linked), then refused when the file is missing, not of the
  // recorded size or the chunk is marked damaged. `op` names the operation
  // in the not-indexed error.
  Result<ChunkFile> openChunk(const std::string& chunkID, std::string_view op) EXCLUDES(mutex_);
  // The bytes of a region from openChunkRange.
  Result<std::string> readRange(const std::string& chunkID, const ChunkRange& range);
  // The part of WriteChunk after the body has been received into `tmpPath`.
  // `file` is the received body, still open.
  Result<ChunkMetaPtr> commitWrite(const std::string& chunkID, const std::string& fileID,
                                   int64_t index, const std::string& tmpPath, WritableFile& file,
                                   int64_t written, std::string checksum,
                                   const std::vector<uint32_t>& blockSums) EXCLUDES(mutex_);
  // Writes `data` to `path` + ".tmp", flushed when syncing; the temporary
  // file is gone on failure.
  Error writeTempFile(const std::string& path, std::string_view data);
  // Writes `data` to `path` through its temporary, then renames it into place.
  Error replaceFile(const std::string& path, std::string_view data);
  // Ends a write's reservation of `chunkID`.
  void releaseLocked(const std::string& chunkID) REQUIRES(mutex_);
  // DeleteChunk of a valid identifier, where blocking is harmless.
  Error deleteChunk(const std::string& chunkID) EXCLUDES(mutex_);
  // Removes a chunk's files, record first, syncing as configured.
  Error removeChunkFiles(const std::string& chunkID);
  // Marks `chunkID` damaged for `reason` while the record of `stamp` is
  // still its record; returns the error a read of it gets (BX0005 when it is
  // no longer indexed). Without a reason the mark is only confirmed: an
  // existing one keeps its reason and none is added. The scan reports damage
  // in its own words, so it passes warn=false.
  Error markDamaged(const std::string& chunkID, uint64_t stamp, std::optional<DamageReason> reason,
                    bool warn = true) EXCLUDES(mutex_, damagedMu_);
  bool isDamaged(const std::string& chunkID) EXCLUDES(damagedMu_);
  void clearDamaged(const std::string& chunkID) EXCLUDES(damagedMu_);
  // Moves whatever exists of the chunk's files into quarantine/: its data
  // and checksum files, and with `withRecord` its record, `recordName` in
  // meta/.
  void quarantine(const std::string& chunkID, std::string_view reason,
                  const std::string& recordName, bool withRecord);
  // Moves dir/name, whatever it is (a link itself, never its target), into
  // the same-named folder under quarantine/, under a new name when an
  // earlier one is there. False, with a warning, when nothing was moved.
  bool quarantineFile(const std::string& dir, const std::string& name);
  // Makes the names changed in `folders` (StoreFolder bits) durable, in a
  // round shared with concurrent writers; nothing without durable writes.
  Error syncDirs(uint32_t folders);
  Error syncFolders(uint32_t folders);  // one round, for folderSync_
  // After a full load: rewrites, in the background and at the lowest CPU
  // priority, every checksum file that does not hold its record's checksum
  // (a crash can lose or tear one, since none is flushed).
  void startChecksumRepair();
  void repairChecksumFiles(const std::stop_token& stop) EXCLUDES(mutex_);
  // Stops the repair at its next file and waits for it; true when it had
  // gone over every chunk (or never had to run).
  bool stopChecksumRepair();
  // Waits for the repair to go over every chunk, at normal priority from
  // here on; true when it did (or never had to run).
  bool finishChecksumRepair();
  // Counts and marks a read that failed its check: a mismatch when `whole`,
  // else a file that ended before the chunk; the error the read gets.
  Error refuseRead(const std::string& chunkID, const ChunkFile& file, bool whole);
  // True when the whole file is locked in memory and was checked, so that
  // no read of it needs a check while it stays open. Has the pinner lock
  // and check it once its reads have asked for as many bytes as it holds
  // (a whole read does at once) and its pages are all in memory.
  bool checkedInMemory(const ChunkFile& file);
  // The pinner for this store's files, locking within `budget` (nothing
  // when null).
  std::unique_ptr<Pinner> makePinner(std::shared_ptr<PinBudget> budget);
  // Index updates that keep the running size sum in step.
  void putMeta(const StoredChunkMeta& meta) REQUIRES(mutex_);
  void eraseMeta(const std::string& chunkID) REQUIRES(mutex_);
  // What a read needs of a record, copied out under the lock.
  struct Found {
    bool indexed = false;
    int64_t size = 0;
    uint64_t stamp = 0;
    std::string checksum;  // only when asked for
  };
  // Finds a record under the shared lock.
  Found lookup(const std::string& chunkID, bool withChecksum = false) EXCLUDES(mutex_);
  // After the chunk of `meta` matched its SHA-256 with block checksums
  // `sums`: writes them as its block-checksum file unless it holds them
  // already (a chunk written before they existed, a file lost or torn).
  void renewBlockSums(const std::string& chunkID, const Found& meta, std::vector<uint32_t> sums)
      EXCLUDES(mutex_);
  // Init's use of the clean-stop index: true when it was loaded (and
  // removed); false after a refusal, with the file removed as well.
  bool loadCleanStopIndex() NO_THREAD_SAFETY_ANALYSIS;  // before sharing
  // Notes something a full load would see differently from the index.
  void noteIrregular() { irregular_.store(true, std::memory_order_relaxed); }
  // Removes a temporary file that may not exist; a failure to remove an
  // existing one is noted.
  void removeTemp(const std::string& path);
  // The chunk's block checksums from its file, when it holds a whole set for
  // a chunk of `size` bytes and SHA-256 `sha256Hex`.
  std::optional<std::vector<uint32_t>> loadBlockSums(std::string_view chunkID, int64_t size,
                                                     std::string_view sha256Hex) const;
  // Writes `data` to `path`, flushed when `flush`; the file is gone on
  // failure.
  Error writeFile(const std::string& path, std::string_view data, bool flush);
  // Writes `data` to a new file at `path` and leaves it open, unflushed; the
  // file is gone on failure.
  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, std::string_view data);

  const std::string dataDir_;
  const std::string chunksDir_;
  const std::string metaDir_;
  const std::string checksumsDir_;
  const std::string blockSumsDir_;
  const std::string quarantineDir_;
  const std::string cleanIndexPath_;
  const bool syncWrites_;
  const int directWriteUploads_;
  const bool useIoUring_;
  const bool verifyReads_;
  // Null when no file may be locked in memory.
  const std::shared_ptr<PinBudget> pinBudget_;
  FileSystem* const fs_;
  GroupSync folderSync_;
  RWLock mutex_;
  // Signalled whenever a delete ends, for operations waiting on its id.
  RWLockCondVar deleteDone_;
  const int64_t capacity_;
  ChunkIndex chunkMeta_ GUARDED_BY(mutex_);
  // Files of recent reads; entries only for indexed identifiers (filled
  // under the shared lock, dropped with the index entry).
  OpenChunkCache openFiles_{64, kOpenFileIdle};
  const std::shared_ptr<BlockPool> uploadBlocks_ = NewUploadBlockPool();
  // Durable uploads under way past their first kDirectFrom bytes.
  std::atomic<int> largeUploads_{0};
  // Locks files read often in memory and checks them (checkedInMemory),
  // when pinBudget_ allows any; it also forgets the files of chunks no
  // longer read, so that what they hold locked is given back, and frees the
  // spare upload blocks once uploads stop.
  const std::unique_ptr<Pinner> pinner_;
  // Identifiers whose upload is under way: reserved under the lock before
  // the body is received, released under the lock on every way out.
  std::unordered_set<std::string> writesInProgress_ GUARDED_BY(mutex_);
  // Identifiers whose delete is removing files; a later write or delete of
  // the same identifier waits for it.
  std::unordered_set<std::string> deletesInProgress_ GUARDED_BY(mutex_);
  // Bytes of writes past their capacity check and not yet indexed.
  int64_t reservedSpace_ GUARDED_BY(mutex_) = 0;
  // Damaged chunks; a leaf lock, taken after mutex_ when both are held.
  Mutex damagedMu_;
  std::unordered_map<std::string, DamageReason> damaged_ GUARDED_BY(damagedMu_);
  std::atomic<size_t> damagedCount_{0};
  // Names of unparsable records found by loadMeta, for recover() (start-up
  // only).
  std::vector<std::string> unreadableRecords_;
  // Indexed identifiers whose data file loadMeta found missing or of
  // another size than recorded, for recover() (start-up only).
  std::unordered_set<std::string> incompleteRecords_;
  // What else loadMeta found for recover() (start-up only): entries under a
  // record's name that are not regular files; records that a later record
  // of the same identifier replaced; and the file of each indexed record
  // that is not stored under its identifier's own name.
  std::vector<std::string> strayRecords_;
  std::vector<std::string> shadowedRecords_;
  std::unordered_map<std::string, std::string> recordFiles_;
  // The folders under quarantine/ that recovery moved something into.
  std::vector<std::string> quarantineTouched_;
  // Set once anything was seen that the clean-stop index would not carry
  // over faithfully; no index is written then.
  std::atomic<bool> irregular_{false};
  // Set by SaveCleanStopIndex: no more writes or deletes.
  bool sealed_ GUARDED_BY(mutex_) = false;
  // Set by Init, before the store is shared.
  bool loadedClean_ = false;
  // Running sum of Size over chunkMeta_, kept with wrap-around arithmetic
  // so that it always equals a plain walk over the index.
  int64_t usedSpace_ GUARDED_BY(mutex_) = 0;
  PeriodicTask cleanupTask_{[this] { cleanupTempFiles(); }};
  StoreStats stats_;
  // Set while checksum files may be lost or torn: a clean-stop index is not
  // written then, so that the next start repairs them.
  std::atomic<bool> checksumsUnrepaired_{false};
  std::jthread checksumRepair_;
};

// The internals of `store`, for its own sources and for tests.
ChunkStore::Impl& Internals(ChunkStore& store);

}  // namespace bx::storage
