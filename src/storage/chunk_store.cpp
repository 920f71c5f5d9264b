// The chunk operations but writes (chunk_write.cpp) and the start
// (store_startup.cpp, meta_load.cpp): reads, deletes, verification and damage
// marks, listings, space figures and the temporary-file sweep.
#include "storage/chunk_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/app_error.h"
#include "common/blocking.h"
#include "common/bus_error_guard.h"
#include "common/checksum.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "common/logger.h"
#include "storage/block_sums.h"
#include "storage/chunk_store_internal.h"

namespace bx::storage {

namespace {

std::string JoinClean(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Regions of this many blocks or fewer are checked through one pread into a
// buffer on the stack rather than through the mapping.
constexpr int64_t kReadCheckedBlocks = std::tuple_size_v<RegionBuffer> / kBlockSize;
static_assert(kReadCheckedBlocks * kBlockSize >= kCopiedRegionMax + kBlockSize - 1,
              "a copied region's blocks fit one read");

// The first block of `span` that does not match `sums`, read with pread into
// `buf` (kReadCheckedBlocks blocks); -1 when all match. A file that ends
// early fails its first short block, and sets `ended`. A span that fits the
// buffer is read in one call and left in it.
int64_t FirstBadBlockByReading(int fd, int64_t size, const std::vector<uint32_t>& sums,
                               BlockSpan span, bool& ended, char* buf) {
  ended = false;
  for (int64_t b = span.First; b < span.First + span.Count;) {
    // As many blocks as the buffer holds, in one call.
    const int64_t blocks = std::min<int64_t>(span.First + span.Count - b, kReadCheckedBlocks);
    const int64_t at = b * kBlockSize;
    const auto n = static_cast<size_t>(std::min(blocks * kBlockSize, size - at));
    if (const size_t got = PreadFull(fd, buf, n, at); got < n) {
      ended = true;  // the file is shorter than the chunk
      return b + static_cast<int64_t>(got) / kBlockSize;
    }
    const int64_t bad = FirstBadBlockIn(buf, n, b, sums);
    if (bad >= 0) return bad;
    b += blocks;
  }
  return -1;
}

// The budget for files locked in memory; null when none may be.
std::shared_ptr<PinBudget> PinBudgetFor(const StoreOptions& options) {
  int64_t bytes = options.PinBytes;
  if (bytes < 0) {
    const int64_t memory = int64_t{::sysconf(_SC_PHYS_PAGES)} * ::sysconf(_SC_PAGESIZE);
    bytes = std::min<int64_t>(memory / 8, int64_t{1} << 30);
  }
  if (!options.VerifyReads || bytes <= 0) return nullptr;
  return std::make_shared<PinBudget>(bytes);
}

// A file is locked in memory only when its change time lies this far back:
// a write within the same tick of the file system's clock could leave the
// change time as it was, and the store notices a write behind its back by
// the change time alone.
constexpr auto kSettledChange = std::chrono::milliseconds(50);

// A file time stamp on the system clock.
std::chrono::system_clock::time_point SystemTime(const timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

bool ChangedLongAgo(const timespec& changed) {
  return std::chrono::system_clock::now() - SystemTime(changed) >= kSettledChange;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The path of a chunk's file with extension `ext` in `dir`.
std::string FileIn(const std::string& dir, std::string_view chunkID, std::string_view ext) {
  std::string path = dir;
  path += '/';
  path += chunkID;
  path += ext;
  return path;
}

}  // namespace

bool IsValidChunkID(std::string_view chunkID) {
  return chunkID.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ChunkStore::Impl::Impl(std::string dataDir, int64_t capacity, StoreOptions options)
    : dataDir_(std::move(dataDir)),
      chunksDir_(JoinClean(dataDir_, "chunks")),
      metaDir_(JoinClean(dataDir_, "meta")),
      checksumsDir_(JoinClean(dataDir_, "checksums")),
      blockSumsDir_(JoinClean(dataDir_, "blocksums")),
      quarantineDir_(JoinClean(dataDir_, "quarantine")),
      cleanIndexPath_(JoinClean(dataDir_, "clean-stop.index")),
      syncWrites_(options.SyncWrites),
      directWriteUploads_(options.DirectWriteUploads),
      useIoUring_(options.UseIoUring),
      verifyReads_(options.VerifyReads),
      pinBudget_(PinBudgetFor(options)),
      fs_(options.FS),
      folderSync_([this](uint32_t folders) { return syncFolders(folders); }),
      capacity_(capacity),
      pinner_(makePinner(pinBudget_)) {}

ChunkStore::Impl::~Impl() {
  cleanupTask_.StopAndJoin();
  (void)stopChecksumRepair();
}

ChunkStore::ChunkStore(std::string dataDir, int64_t capacity, StoreOptions options)
    : impl_(std::make_unique<Impl>(std::move(dataDir), capacity, options)) {}

ChunkStore::~ChunkStore() = default;

ChunkStore::Impl& Internals(ChunkStore& store) {
  return *store.impl_;
}

std::shared_ptr<ChunkStore> NewChunkStore(std::string dataDir, int64_t capacity,
                                          StoreOptions options) {
  return std::make_shared<ChunkStore>(std::move(dataDir), capacity, options);
}

std::string ChunkStore::Impl::getChunkPath(std::string_view chunkID) const {
  return FileIn(chunksDir_, chunkID, ".dat");
}

std::string ChunkStore::Impl::getMetaPath(std::string_view chunkID) const {
  return FileIn(metaDir_, chunkID, ".json");
}

std::string ChunkStore::Impl::getChecksumPath(std::string_view chunkID) const {
  return FileIn(checksumsDir_, chunkID, ".sha256");
}

std::string ChunkStore::Impl::getBlockSumsPath(std::string_view chunkID) const {
  return FileIn(blockSumsDir_, chunkID, ".crc32c");
}

std::optional<std::vector<uint32_t>> ChunkStore::Impl::loadBlockSums(
    std::string_view chunkID, int64_t size, std::string_view sha256Hex) const {
  const std::string path = getBlockSumsPath(chunkID);
  UniqueFd fd(::open(path.c_str(), kDataOpenFlags));
  if (!fd.valid()) return std::nullopt;
  // One byte more than a whole file, so that a longer one is seen as such.
  std::string content;
  content.resize_and_overwrite(BlockSumsFileSize(size) + 1,
                               [&](char* p, size_t n) { return PreadFull(fd.get(), p, n, 0); });
  return DecodeBlockSums(content, size, sha256Hex);
}

void ChunkStore::Impl::putMeta(const StoredChunkMeta& meta) {
  const size_t before = chunkMeta_.size();
  int64_t old = 0;
  chunkMeta_.put(meta, &old);
  if (chunkMeta_.size() == before) usedSpace_ = WrapAdd(usedSpace_, -old);
  usedSpace_ = WrapAdd(usedSpace_, meta.Size);
}

void ChunkStore::Impl::eraseMeta(const std::string& chunkID) {
  int64_t old = 0;
  if (!chunkMeta_.erase(chunkID, &old)) return;
  usedSpace_ = WrapAdd(usedSpace_, -old);
  openFiles_.Drop(chunkID);
}

ChunkStore::Impl::Found ChunkStore::Impl::lookup(const std::string& chunkID, bool withChecksum) {
  ReaderLock lock(mutex_);
  const ChunkIndex::Rec* rec = chunkMeta_.find(chunkID);
  if (rec == nullptr) return Found{};
  Found found{true, rec->size(), rec->stamp(), {}};
  if (withChecksum) found.checksum = rec->checksum();
  return found;
}

Error ChunkStore::Impl::syncDirs(uint32_t folders) {
  if (!syncWrites_) return Error();
  return folderSync_.Sync(folders);
}

Error ChunkStore::Impl::syncFolders(uint32_t folders) {
  std::vector<std::string> dirs;
  for (const auto& [bit, dir] : {std::pair{kChunksFolder, &chunksDir_},
                                 {kMetaFolder, &metaDir_},
                                 {kChecksumsFolder, &checksumsDir_},
                                 {kBlockSumsFolder, &blockSumsDir_}}) {
    if ((folders & bit) != 0) dirs.push_back(*dir);
  }
  return fs_->SyncDirs(dirs);
}

void ChunkStore::Impl::removeTemp(const std::string& path) {
  Error err = fs_->Remove(path);
  if (err.Failed() && !IsNotExist(err)) noteIrregular();
}

Error ChunkStore::Impl::markDamaged(const std::string& chunkID, uint64_t stamp,
                                    std::optional<DamageReason> reason, bool warn) {
  {
    ReaderLock lock(mutex_);
    const ChunkIndex::Rec* rec = chunkMeta_.find(chunkID);
    // Deleted (and perhaps written anew) since it was looked up.
    if (rec == nullptr || rec->stamp() != stamp) {
      return NewAppError(kErrChunkNotFound, "ReadChunk", chunkID);
    }
    MutexLock damagedLock(damagedMu_);
    if (auto mark = damaged_.find(chunkID); mark != damaged_.end()) {
      if (reason) mark->second = *reason;  // the latest finding
    } else if (reason) {
      damaged_.emplace(chunkID, *reason);
      damagedCount_.fetch_add(1, std::memory_order_relaxed);
      if (warn) log::Warn("分片 %s 数据已损坏，停止提供读取", chunkID);
    }
  }
  return NewAppError(kErrInternal, "ReadChunk", "分片数据已损坏: " + chunkID);
}

void ChunkStore::Impl::clearDamaged(const std::string& chunkID) {
  if (damagedCount_.load(std::memory_order_relaxed) == 0) return;
  MutexLock lock(damagedMu_);
  if (damaged_.erase(chunkID) != 0) damagedCount_.fetch_sub(1, std::memory_order_relaxed);
}

bool ChunkStore::Impl::isDamaged(const std::string& chunkID) {
  if (damagedCount_.load(std::memory_order_relaxed) == 0) return false;
  MutexLock lock(damagedMu_);
  return damaged_.contains(chunkID);
}

std::vector<std::string> ChunkStore::Impl::DamagedChunks() {
  std::vector<std::string> ids;
  for (DamagedChunk& chunk : DamagedChunksWithReason()) ids.push_back(std::move(chunk.ChunkID));
  return ids;
}

std::vector<DamagedChunk> ChunkStore::Impl::DamagedChunksWithReason() {
  std::vector<DamagedChunk> chunks;
  {
    MutexLock lock(damagedMu_);
    chunks.reserve(damaged_.size());
    for (const auto& [id, reason] : damaged_) chunks.push_back(DamagedChunk{id, reason});
  }
  std::sort(chunks.begin(), chunks.end(),
            [](const DamagedChunk& a, const DamagedChunk& b) { return a.ChunkID < b.ChunkID; });
  return chunks;
}

std::string_view DamageReasonText(DamageReason reason) {
  switch (reason) {
    case DamageReason::kSizeDiffers:
      return "size_differs";
    case DamageReason::kChecksumMismatch:
      return "checksum_mismatch";
    case DamageReason::kFileMissing:
      return "file_missing";
    case DamageReason::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

Result<ChunkFile> ChunkStore::Impl::openChunk(const std::string& chunkID, std::string_view op) {
  Found meta;
  OpenChunkCache::Ptr file;
  bool notAFile = false;
  struct stat st {};
  // The file's size as last asked; the chunk's own while the answer is fresh.
  int64_t fileSize = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    // Opening under the lock keeps a delete (and a new chunk of the same
    // name) from slipping between the open and the caching of the old file.
    ReaderLock lock(mutex_);
    const ChunkIndex::Rec* rec = chunkMeta_.find(chunkID);
    if (rec == nullptr) return Fail(NewAppError(kErrChunkNotFound, std::string(op), chunkID));
    meta = Found{true, rec->size(), rec->stamp(), {}};
    fileSize = meta.size;
    file = openFiles_.Get(chunkID, now);
    // A cached file removed or replaced behind the store's back has no links
    // left, and one written behind its back has a new change time: open the
    // path again, as an uncached read would, so that nothing checked before
    // the write passes for checked. Asked at most once per kRestatInterval:
    // the call cost a 4 KiB range's reply a fifteenth of its CPU (1.2 of 17
    // µs on a virtual machine whose system calls are dear).
    if (file && !file->StatFresh(now)) {
      if (::fstat(file->Fd.get(), &st) != 0 || st.st_nlink == 0 ||
          !SameTime(st.st_ctim, file->Changed)) {
        file = nullptr;
      } else {
        fileSize = st.st_size;
      }
    }
    if (!file) {
      const std::string path = getChunkPath(chunkID);
      auto opened = std::make_shared<OpenChunk>();
      opened->Fd = UniqueFd(::open(path.c_str(), kDataOpenFlags));
      if (opened->Fd.valid()) {
        if (::fstat(opened->Fd.get(), &st) != 0) st.st_size = INT64_MAX;
        fileSize = st.st_size;
        if (S_ISREG(st.st_mode)) {
          // Read with the data file, under the same lock, so that both are
          // the same chunk's.
          if (verifyReads_) opened->Sums = loadBlockSums(chunkID, meta.size, rec->checksum());
          opened->Opened = now;
          opened->Changed = st.st_ctim;
          file = std::move(opened);
          openFiles_.Put(chunkID, file);
        } else {
          // Something else stands where the data belongs (a folder passes
          // for a file of its size); not cached, so that a file put back in
          // its place is opened afresh.
          openFiles_.Drop(chunkID);
          notAFile = true;
        }
      } else {
        const int e = errno;
        openFiles_.Drop(chunkID);
        if (e == ELOOP) {
          notAFile = true;  // a link
        } else if (e != ENOENT) {
          return Fail(Errorf("打开分片文件失败: %w", SysError("open", path, e)));
        }
      }
    }
  }
  if (notAFile) return Fail(markDamaged(chunkID, meta.stamp, DamageReason::kUnreadable));
  // A reply must never promise bytes the file does not hold, nor send bytes
  // that are not the chunk's.
  if (!file) return Fail(markDamaged(chunkID, meta.stamp, DamageReason::kFileMissing));
  if (fileSize != meta.size) {
    return Fail(markDamaged(chunkID, meta.stamp, DamageReason::kSizeDiffers));
  }
  if (isDamaged(chunkID)) return Fail(markDamaged(chunkID, meta.stamp, std::nullopt));
  file->SetStatFresh(now + kRestatInterval);
  return ChunkFile{std::move(file), meta.size, meta.stamp};
}

Result<ChunkRange> ChunkStore::Impl::openChunkRange(const std::string& chunkID, int64_t offset,
                                                    int64_t length) {
  Result<ChunkFile> opened = openChunk(chunkID, "ReadChunkRange");
  if (!opened) return Fail(opened.error());
  const int64_t size = opened->Size;
  if (length <= 0) {
    length = SaturatingSub(size, offset);
    if (length <= 0) {
      return Fail(NewAppError(kErrInvalidParam, "ReadChunkRange", "偏移量超出文件大小"));
    }
  }
  if (offset < 0) {
    return Fail(Errorf("读取分片数据失败: %w", SysError("read", getChunkPath(chunkID), EINVAL)));
  }
  // Never past what lies after `offset` (the file holds exactly the chunk's
  // size), whatever length was asked for.
  const int64_t want = std::min(length, std::max<int64_t>(SaturatingSub(size, offset), 0));
  opened->File->Demand(want);
  return ChunkRange{std::move(*opened), offset, want};
}

Result<std::string> ChunkStore::Impl::readRange(const std::string& chunkID,
                                                const ChunkRange& range) {
  std::string out;
  int readErr = 0;
  // Filled straight from the file: no zeroing of bytes about to be read.
  out.resize_and_overwrite(static_cast<size_t>(range.Length), [&](char* buf, size_t size) {
    return PreadFull(range.Fd(), buf, size, range.Offset, &readErr);
  });
  if (readErr != 0) {
    return Fail(Errorf("读取分片数据失败: %w", SysError("read", getChunkPath(chunkID), readErr)));
  }
  return out;
}

Result<std::string> ChunkStore::Impl::ReadChunkRange(const std::string& chunkID, int64_t offset,
                                                     int64_t length) {
  Result<ChunkRange> range = OpenChunkRange(chunkID, offset, length);
  if (!range) return Fail(range.error());
  if (Error err = CheckRead(chunkID, range->Chunk, range->Offset, range->Length); err.Failed()) {
    return Fail(std::move(err));
  }
  return readRange(chunkID, *range);
}

Error ChunkStore::Impl::CheckRead(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                                  int64_t length) {
  if (!verifyReads_ || !file.File || !file.File->Sums || checkedInMemory(file)) return Error();
  const std::vector<uint32_t>& sums = *file.File->Sums;
  int64_t bad = -1;
  bool whole = true;   // false: the mapping ran past the file's end
  bool ended = false;  // the same, found by reading
  const BlockSpan span = BlocksCovering(offset, length, file.Size);
  char buf[kReadCheckedBlocks * kBlockSize];
  if (span.Count <= kReadCheckedBlocks) {
    bad = FirstBadBlockByReading(file.Fd(), file.Size, sums, span, ended, buf);
  } else if (const char* map = file.File->Mapping(file.Size); map != nullptr) {
    // The pages checked are the ones the kernel sends next: nothing is
    // copied through the process. Their page-table entries are made in one
    // call rather than one fault per few pages (a fifth of the check's cost
    // on a 64 MiB read here); a kernel without the call faults them in.
    const int64_t from = span.First * kBlockSize;
    const int64_t to = std::min(file.Size, (span.First + span.Count) * kBlockSize);
    (void)::madvise(const_cast<char*>(map) + from, static_cast<size_t>(to - from),
                    MADV_POPULATE_READ);
    whole = RunGuardedAgainstBusError([&] {
      bad = FirstBadBlockIn(map + from, static_cast<size_t>(to - from), span.First, sums);
    });
  } else {
    bad = FirstBadBlockByReading(file.Fd(), file.Size, sums, span, ended, buf);
  }
  if (ended) whole = false;
  if (whole && bad < 0) return Error();
  return refuseRead(chunkID, file, whole);
}

Error ChunkStore::Impl::CheckBytes(const std::string& chunkID, const ChunkFile& file,
                                   int64_t offset, std::string_view bytes) {
  if (!verifyReads_ || !file.File || !file.File->Sums || bytes.empty()) return Error();
  const auto end = offset + static_cast<int64_t>(bytes.size());
  // Bytes past the chunk's recorded end: the file grew under the read.
  if (offset < 0 || end > file.Size) return refuseRead(chunkID, file, /*whole=*/false);
  // Read from the pages locked and checked.
  if (checkedInMemory(file)) return Error();
  // The whole blocks the bytes hold; the chunk's short last block counts as
  // whole when the bytes reach the chunk's end.
  const int64_t inFrom = (offset + kBlockSize - 1) / kBlockSize * kBlockSize;
  const int64_t inTo = end >= file.Size ? end : end / kBlockSize * kBlockSize;
  if (inFrom >= inTo) return CheckRead(chunkID, file, offset, end - offset);
  if (inFrom > offset) {
    if (Error err = CheckRead(chunkID, file, offset, inFrom - offset); err.Failed()) return err;
  }
  const int64_t bad =
      FirstBadBlockIn(bytes.data() + (inFrom - offset), static_cast<size_t>(inTo - inFrom),
                      inFrom / kBlockSize, *file.File->Sums);
  if (bad >= 0) return refuseRead(chunkID, file, /*whole=*/true);
  if (inTo < end) return CheckRead(chunkID, file, inTo, end - inTo);
  return Error();
}

bool ChunkStore::Impl::checkedInMemory(const ChunkFile& file) {
  const OpenChunk& f = *file.File;
  if (f.Verified()) return true;
  if (pinBudget_ != nullptr && f.Sums && f.Demanded() >= file.Size && ChangedLongAgo(f.Changed)) {
    pinner_->Queue(file.File, file.Size);
  }
  return false;
}

std::unique_ptr<Pinner> ChunkStore::Impl::makePinner(std::shared_ptr<PinBudget> budget) {
  return std::make_unique<Pinner>(
      std::move(budget),
      [](const OpenChunk& file, const char* map, int64_t size) {
        int64_t bad = 0;
        const bool whole = RunGuardedAgainstBusError(
            [&] { bad = FirstBadBlockIn(map, static_cast<size_t>(size), 0, *file.Sums); });
        return whole && bad < 0;
      },
      [this] {
        const auto now = std::chrono::steady_clock::now();
        openFiles_.ForgetIdle(now);
        uploadBlocks_->ReleaseIdle(now, kUploadBlocksIdle);
      });
}

Error ChunkStore::Impl::refuseRead(const std::string& chunkID, const ChunkFile& file, bool whole) {
  stats_.ReadChecksumFailures.fetch_add(1, std::memory_order_relaxed);
  // A region that ran past the file's end: the file shrank under the read.
  return markDamaged(chunkID, file.Stamp,
                     whole ? DamageReason::kChecksumMismatch : DamageReason::kSizeDiffers);
}

const char* ChunkStore::Impl::CheckedMemory(const ChunkFile& file, int64_t offset, int64_t length) {
  // Only a file already locked and checked whole: the check before the
  // reply (CheckRead) is what asks for the lock, so nothing is queued here.
  if (!file.File || !file.File->Verified() || offset < 0 || length < 0 ||
      length > file.Size - offset) {
    return nullptr;
  }
  return file.File->Mapping(file.Size) + offset;
}

Error ChunkStore::Impl::ReadChecked(const std::string& chunkID, const ChunkFile& file,
                                    int64_t offset, int64_t length, RegionBuffer& buf,
                                    std::string_view& out) {
  out = {};
  if (!file.File || offset < 0 || offset >= file.Size) return Error();  // nothing to read
  length = std::clamp<int64_t>(length, 0, std::min(kCopiedRegionMax, file.Size - offset));
  if (length == 0) return Error();
  const bool check = verifyReads_ && file.File->Sums;
  if (check && checkedInMemory(file)) {
    // Locked in memory and checked: copied from the pages checked, with no
    // call into the kernel. A file cut short behind the store's back is
    // refused, as a check reading past its end refuses it.
    const char* map = file.File->Mapping(file.Size);
    const auto n = static_cast<size_t>(length);
    if (RunGuardedAgainstBusError([&] { std::memcpy(buf.data(), map + offset, n); })) {
      out = std::string_view(buf.data(), n);
      return Error();
    }
    return refuseRead(chunkID, file, /*whole=*/false);
  }
  int64_t from = offset;  // the file offset of buf[0]
  size_t have = 0;        // bytes of the region read into buf
  if (check) {
    // The blocks that hold the region, checked; the region is cut out of
    // the very bytes checked.
    const BlockSpan span = BlocksCovering(offset, length, file.Size);
    bool ended = false;
    if (FirstBadBlockByReading(file.Fd(), file.Size, *file.File->Sums, span, ended, buf.data()) >=
        0) {
      return refuseRead(chunkID, file, !ended);
    }
    from = span.First * kBlockSize;
    have = static_cast<size_t>(length);
  } else {
    int readErr = 0;
    have = PreadFull(file.Fd(), buf.data(), static_cast<size_t>(length), offset, &readErr);
    if (readErr != 0) {
      return Errorf("读取分片数据失败: %w", SysError("read", getChunkPath(chunkID), readErr));
    }
  }
  // Unchecked, a file that shrank gives fewer bytes: the reply ends short,
  // as a reply sent from the file would.
  out = std::string_view(buf.data() + (offset - from), have);
  return Error();
}

void ChunkStore::Impl::renewBlockSums(const std::string& chunkID, const Found& meta,
                                      std::vector<uint32_t> sums) {
  // A record without a checksum has nothing to bind block checksums to.
  if (meta.checksum.empty()) return;
  if (loadBlockSums(chunkID, meta.size, meta.checksum) == sums) return;
  const std::string content = EncodeBlockSums(meta.size, meta.checksum, sums);
  const std::string path = getBlockSumsPath(chunkID);
  // A name of the pass's own, so that it never meets a write's temporary,
  // and no longer than a write's, so that it fits wherever theirs do.
  const std::string tmp = FileIn(blockSumsDir_, chunkID, ".scan.tmp");
  Error err = writeFile(tmp, content, /*flush=*/false);
  if (!err.Failed()) {
    // Only while the record checked is still the chunk's, or an older
    // chunk's checksums could land beside a newer chunk of the name.
    ReaderLock lock(mutex_);
    const ChunkIndex::Rec* rec = chunkMeta_.find(chunkID);
    if (rec == nullptr || rec->stamp() != meta.stamp) {
      err = NewError("分片已变更");
    } else {
      err = fs_->Rename(tmp, path);
      // The next read opens the file again and checks against them.
      if (!err.Failed()) openFiles_.Drop(chunkID);
    }
  }
  if (err.Failed()) {
    removeTemp(tmp);
    log::Debug("分片 %s 的块校验和未能重建: %v", chunkID, err);
    return;
  }
  log::Debug("分片 %s 的块校验和已重建", chunkID);
}

Error ChunkStore::Impl::DeleteChunk(const std::string& chunkID) {
  Error err;
  if (!IsValidChunkID(chunkID)) {
    err = NewAppError(kErrInvalidParam, "DeleteChunk", chunkID);
  } else if (!syncWrites_) {
    err = deleteChunk(chunkID);
  } else {
    // Flushes, and waits for another delete of the same identifier, happen
    // off the event loop.
    RunBlocking([&] { err = deleteChunk(chunkID); });
  }
  (err.Failed() ? stats_.DeleteFailures : stats_.Deletes).fetch_add(1, std::memory_order_relaxed);
  return err;
}

Error ChunkStore::Impl::deleteChunk(const std::string& chunkID) {
  {
    WriterLock lock(mutex_);
    // Deletes of one identifier run one after the other, so the second is
    // not acknowledged before the first is durable.
    while (deletesInProgress_.contains(chunkID)) deleteDone_.Wait(mutex_);
    if (sealed_) return NewError("分片存储已停止");
    if (writesInProgress_.contains(chunkID)) {
      // Nothing of that write is acknowledged yet: the delete comes first
      // and finds nothing to remove.
      log::Debug("分片已删除: %s", chunkID);
      return Error();
    }
    eraseMeta(chunkID);
    deletesInProgress_.insert(chunkID);
    clearDamaged(chunkID);
  }
  Error err = removeChunkFiles(chunkID);
  if (err.Failed()) noteIrregular();
  {
    WriterLock lock(mutex_);
    deletesInProgress_.erase(chunkID);
  }
  deleteDone_.NotifyAll();
  if (err.Failed()) return err;
  log::Debug("分片已删除: %s", chunkID);
  return Error();
}

Error ChunkStore::Impl::removeChunkFiles(const std::string& chunkID) {
  // A missing file is not an error: whatever exists of the chunk goes. The
  // names go in any order and one round of folder syncs makes them durable
  // together: a crash before it ends leaves the record without its data, or
  // the data without its record, and recovery sets either aside; a delete is
  // acknowledged only once the record's removal is durable, so it is never
  // undone. The checksum and block-checksum files' folders are not synced:
  // one that comes back without its record is set aside at the next start.
  removeTemp(getMetaPath(chunkID));
  removeTemp(getChunkPath(chunkID));
  removeTemp(getChecksumPath(chunkID));
  removeTemp(getBlockSumsPath(chunkID));
  if (Error err = syncDirs(kMetaFolder | kChunksFolder); err.Failed()) {
    return Errorf("删除分片文件失败: %w", err);
  }
  return Error();
}

Result<std::string> ChunkStore::Impl::GetChunkChecksum(const std::string& chunkID) {
  Found meta = lookup(chunkID, /*withChecksum=*/true);
  if (!meta.indexed) return Fail(NewAppError(kErrChunkNotFound, "GetChunkChecksum", chunkID));
  return std::move(meta.checksum);
}

Result<void> ChunkStore::Impl::VerifyChunk(const std::string& chunkID,
                                           const VerifyBlockHook& onBlock) {
  const Found meta = lookup(chunkID, /*withChecksum=*/true);
  if (!meta.indexed) return Fail(NewAppError(kErrChunkNotFound, "VerifyChunk", chunkID));
  const std::string path = getChunkPath(chunkID);
  // Every way the data cannot be checked marks the chunk, or a read would
  // go on serving what the scan could not vouch for; only an abandoned
  // pass (the node stopping) says nothing about the chunk.
  auto unverifiable = [&](DamageReason reason, Error err) -> Result<void> {
    (void)markDamaged(chunkID, meta.stamp, reason, /*warn=*/false);
    return Fail(std::move(err));
  };
  UniqueFd fd(::open(path.c_str(), kDataOpenFlags));
  if (!fd.valid()) {
    const int e = errno;
    Error err = Errorf("打开文件失败: %w", SysError("open", path, e));
    if (e == ENOENT) return unverifiable(DamageReason::kFileMissing, std::move(err));
    if (e == ELOOP) return unverifiable(DamageReason::kUnreadable, std::move(err));
    return Fail(std::move(err));  // out of descriptors, say: nothing about the chunk
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return unverifiable(DamageReason::kUnreadable,
                        Errorf("计算校验和失败: %w", SysError("read", path, e)));
  }
  bool abandoned = false;
  VerifyBlockHook hook;
  if (onBlock) {
    hook = [&](size_t n) { return (abandoned = !onBlock(n)) == false; };
  }
  // The block checksums come out of the same pass over the bytes.
  BlockSummingHasher hasher(GetHasher("sha256"));
  Result<ChecksumInfo> info = CalculateChecksumOf(fd.get(), path, hasher, hook);
  if (!info) {
    if (abandoned) return Fail(info.error());
    return unverifiable(DamageReason::kUnreadable, info.error());
  }
  if (info->Value == meta.checksum) {
    clearDamaged(chunkID);
    renewBlockSums(chunkID, meta, hasher.TakeSums());
    return {};
  }
  // A file of another length says more than its differing digest.
  (void)markDamaged(
      chunkID, meta.stamp,
      info->Size != meta.size ? DamageReason::kSizeDiffers : DamageReason::kChecksumMismatch,
      /*warn=*/false);
  return Fail(
      NewAppError(kErrChecksumMismatch, "VerifyChunk",
                  Format("chunk=%s, 期望=%s, 实际=%s", chunkID, meta.checksum, info->Value)));
}

Result<std::vector<ChunkMetaPtr>> ChunkStore::Impl::ListChunks() {
  ReaderLock lock(mutex_);
  std::vector<ChunkMetaPtr> list;
  list.reserve(chunkMeta_.size());
  chunkMeta_.forEach([&](const ChunkIndex::Rec& rec) { list.push_back(rec.ToMeta()); });
  return list;
}

std::vector<ChunkMetaPtr> ChunkStore::Impl::ListChunksBatch(ListCursor& cursor, size_t max) {
  ReaderLock lock(mutex_);
  std::vector<ChunkMetaPtr> list;
  list.reserve(max);
  chunkMeta_.walk(cursor, max, [&](const ChunkIndex::Rec& rec) { list.push_back(rec.ToMeta()); });
  return list;
}

int64_t ChunkStore::Impl::GetUsedSpace() {
  ReaderLock lock(mutex_);
  return calculateUsedSpace();
}

int64_t ChunkStore::Impl::GetAvailableSpace() {
  ReaderLock lock(mutex_);
  if (capacity_ <= 0) return 0;
  return std::max<int64_t>(SaturatingSub(capacity_, calculateUsedSpace()), 0);
}

int64_t ChunkStore::Impl::GetChunkCount() {
  ReaderLock lock(mutex_);
  return static_cast<int64_t>(chunkMeta_.size());
}

void ChunkStore::Impl::StartCleanup(std::chrono::steady_clock::duration interval) {
  cleanupTask_.Start(interval);
}

void ChunkStore::Impl::StopCleanup() {
  cleanupTask_.Stop();
}

void ChunkStore::Impl::cleanupTempFiles() {
  cleanupTempFiles(&std::chrono::system_clock::now);
}

void ChunkStore::Impl::cleanupTempFiles(
    const std::function<std::chrono::system_clock::time_point()>& now) {
  struct stat st {};
  if (::stat(chunksDir_.c_str(), &st) != 0 && errno == ENOENT) return;
  Result<std::vector<DirEntry>> entries = fs_->ListDir(chunksDir_);
  if (!entries) {
    log::Error("读取 chunks 目录失败: %v", entries.error());
    return;
  }
  const auto sweepTime = now();
  for (const DirEntry& entry : *entries) {
    if (entry.IsDir || !entry.Name.ends_with(".tmp")) continue;
    const std::string path = chunksDir_ + "/" + entry.Name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (sweepTime - SystemTime(st.st_mtim) <= kTempFileMaxAge) continue;
    if (Error err = fs_->Remove(path); err.Failed()) {
      log::Warn("删除临时文件失败 %s: %v", path, err);
    } else {
      log::Debug("删除过期临时文件: %s", path);
    }
  }
}

}  // namespace bx::storage

namespace bx::storage {

// The public operations count their outcome around the work itself.

Result<ChunkFile> ChunkStore::Impl::ReadChunk(const std::string& chunkID) {
  Result<ChunkFile> file = openChunk(chunkID, "ReadChunk");
  if (!file) {
    stats_.ReadFailures.fetch_add(1, std::memory_order_relaxed);
    return file;
  }
  stats_.Reads.fetch_add(1, std::memory_order_relaxed);
  stats_.BytesRead.fetch_add(static_cast<uint64_t>(file->Size), std::memory_order_relaxed);
  file->File->Demand(file->Size);
  return file;
}

Result<ChunkRange> ChunkStore::Impl::OpenChunkRange(const std::string& chunkID, int64_t offset,
                                                    int64_t length) {
  Result<ChunkRange> range = openChunkRange(chunkID, offset, length);
  if (!range) {
    stats_.RangeReadFailures.fetch_add(1, std::memory_order_relaxed);
    return range;
  }
  stats_.RangeReads.fetch_add(1, std::memory_order_relaxed);
  stats_.BytesRead.fetch_add(static_cast<uint64_t>(range->Length), std::memory_order_relaxed);
  return range;
}

int64_t ChunkStore::Impl::WritesInProgress() {
  ReaderLock lock(mutex_);
  return static_cast<int64_t>(writesInProgress_.size());
}

}  // namespace bx::storage

namespace bx::storage {

// The interface hands every operation to the implementation.

Error ChunkStore::Init() {
  return impl_->Init();
}

Result<ChunkMetaPtr> ChunkStore::WriteChunk(const std::string& chunkID, const std::string& fileID,
                                            int64_t index, Reader& reader) {
  return impl_->WriteChunk(chunkID, fileID, index, reader);
}

Result<ChunkFile> ChunkStore::ReadChunk(const std::string& chunkID) {
  return impl_->ReadChunk(chunkID);
}

Result<std::string> ChunkStore::ReadChunkRange(const std::string& chunkID, int64_t offset,
                                               int64_t length) {
  return impl_->ReadChunkRange(chunkID, offset, length);
}

Result<ChunkRange> ChunkStore::OpenChunkRange(const std::string& chunkID, int64_t offset,
                                              int64_t length) {
  return impl_->OpenChunkRange(chunkID, offset, length);
}

Error ChunkStore::CheckRead(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                            int64_t length) {
  return impl_->CheckRead(chunkID, file, offset, length);
}

Error ChunkStore::CheckBytes(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                             std::string_view bytes) {
  return impl_->CheckBytes(chunkID, file, offset, bytes);
}

const char* ChunkStore::CheckedMemory(const ChunkFile& file, int64_t offset, int64_t length) {
  return impl_->CheckedMemory(file, offset, length);
}

Error ChunkStore::ReadChecked(const std::string& chunkID, const ChunkFile& file, int64_t offset,
                              int64_t length, RegionBuffer& buf, std::string_view& out) {
  return impl_->ReadChecked(chunkID, file, offset, length, buf, out);
}

Error ChunkStore::DeleteChunk(const std::string& chunkID) {
  return impl_->DeleteChunk(chunkID);
}

Result<std::string> ChunkStore::GetChunkChecksum(const std::string& chunkID) {
  return impl_->GetChunkChecksum(chunkID);
}

Result<void> ChunkStore::VerifyChunk(const std::string& chunkID, const VerifyBlockHook& onBlock) {
  return impl_->VerifyChunk(chunkID, onBlock);
}

std::vector<std::string> ChunkStore::DamagedChunks() {
  return impl_->DamagedChunks();
}

std::vector<DamagedChunk> ChunkStore::DamagedChunksWithReason() {
  return impl_->DamagedChunksWithReason();
}

size_t ChunkStore::DamagedCount() const {
  return impl_->DamagedCount();
}

const StoreStats& ChunkStore::Stats() const {
  return impl_->Stats();
}

int64_t ChunkStore::WritesInProgress() {
  return impl_->WritesInProgress();
}

Result<std::vector<ChunkMetaPtr>> ChunkStore::ListChunks() {
  return impl_->ListChunks();
}

std::vector<ChunkMetaPtr> ChunkStore::ListChunksBatch(ListCursor& cursor, size_t max) {
  return impl_->ListChunksBatch(cursor, max);
}

Error ChunkStore::SaveCleanStopIndex() {
  return impl_->SaveCleanStopIndex();
}

bool ChunkStore::LoadedFromCleanStopIndex() const {
  return impl_->LoadedFromCleanStopIndex();
}

int64_t ChunkStore::GetUsedSpace() {
  return impl_->GetUsedSpace();
}

int64_t ChunkStore::GetAvailableSpace() {
  return impl_->GetAvailableSpace();
}

int64_t ChunkStore::GetChunkCount() {
  return impl_->GetChunkCount();
}

void ChunkStore::StartCleanup(std::chrono::steady_clock::duration interval) {
  impl_->StartCleanup(interval);
}

void ChunkStore::StopCleanup() {
  impl_->StopCleanup();
}

}  // namespace bx::storage
