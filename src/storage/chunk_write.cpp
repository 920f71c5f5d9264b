// What a write does: the body received into a temporary file and hashed on
// the way, the record and checksum files written beside it, the capacity
// checked, the data and the record flushed side by side, the names put in
// place, and their folders flushed side by side (see chunk_store.h's
// comment on durable writes for why this order is enough).
#include <atomic>
#include <climits>
#include <optional>

#include "common/app_error.h"
#include "common/blocking.h"
#include "common/cpu_helpers.h"
#include "common/format.h"
#include "common/hash_pipeline.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "storage/block_sums.h"
#include "storage/chunk_store_internal.h"

namespace bx::storage {

namespace {

// Upload bodies are copied through a buffer of this size, so a write needs
// this much memory whatever the chunk's size...
constexpr size_t kCopyBufferSize = 256 * 1024;
// ...or, where a helper thread hashes while the next block arrives, two
// buffers of this size: larger blocks mean fewer hand-overs between the
// threads, each of which may have to wake the other.
constexpr size_t kHandedOverBlockSize = 1024 * 1024;
// The longest name a chunk's files take: its checksum file's temporary.
constexpr std::string_view kLongestSuffix = ".sha256.tmp";
constexpr size_t kMaxChunkIDBytes = NAME_MAX - kLongestSuffix.size();
// Durable uploads hand the disk their bytes in windows of this size.
constexpr int64_t kWritebackWindow = 8 * 1024 * 1024;
// Past this many bytes, while enough such uploads are under way, a durable
// upload writes its blocks straight to the device (WritableFile::
// WriteDirect), one at a time while the next arrives, sparing the copy into
// the page cache and its write-back: a third of the CPU a 64 MiB chunk
// costs (on ext4: MB/s the same for one stream, 3-15% more for two, 13% for
// eight). Smaller chunks always go through the page cache, where one costs
// less to write and flush (1 MiB chunks directly: a third slower one at a
// time) and where a read soon after finds it.
constexpr int64_t kDirectFrom = kWritebackWindow;
// Upload blocks kept for the next uploads: two per upload under way, for
// this many at once, cover a busy node's steady stream.
constexpr size_t kSpareUploadBlocks = 16;

struct Received {
  std::unique_ptr<WritableFile> file;  // still open, not flushed
  int64_t written = 0;
  std::string checksum;
  std::vector<uint32_t> blockSums;
};

// Copies `reader` into a new temporary file at `tmpPath`, hashing the bytes
// on the way (on a helper thread while the next block arrives, where the
// process has a core to spare). With `durable`, the disk starts writing
// each whole window of the body while the next arrives, so the flush at the
// end waits for little more than the last. Such a body counts itself in
// `largeUploads` while it is past kDirectFrom, and from `directUploads` of
// them on (0: never) writes each further block straight to the device, on
// a helper thread while the next block arrives. On failure the temporary
// file is gone.
Result<Received> ReceiveBody(FileSystem& fs, const std::string& tmpPath, Reader& reader,
                             std::shared_ptr<BlockPool> blocks, bool durable,
                             std::atomic<int>& largeUploads, int directUploads) {
  Result<std::unique_ptr<WritableFile>> file = fs.NewWritableFile(tmpPath, 0666);
  if (!file) return Fail(Errorf("创建临时分片文件失败: %w", file.error()));
  // The block checksums are summed on the same thread as the SHA-256, in the
  // same pass over each block.
  auto hasher = std::make_unique<BlockSummingHasher>(GetHasher("sha256"));
  BlockSummingHasher& summing = *hasher;
  const size_t blockSize = blocks->BlockSize();
  HashPipeline hashing(std::move(hasher), std::move(blocks));
  Received out;
  int64_t startedTo = 0;  // writeback asked for up to here
  bool direct = false;    // blocks (whole, aligned) go past the page cache
  bool mayGoDirect = durable && directUploads > 0;
  struct LargeCount {
    std::atomic<int>& n;
    bool counted = false;
    ~LargeCount() {
      if (counted) n.fetch_sub(1, std::memory_order_relaxed);
    }
  } large{largeUploads};
  // The direct write under way, if any: the device takes one block while
  // the next arrives. Its block is hashed once the write has ended.
  struct Writing {
    AlignedBlock block;
    size_t size = 0;
    Error err;
    std::unique_ptr<BlockingJob> job;  // last: waited for before the rest goes
  } writing;
  auto endWrite = [&]() -> Error {
    if (!writing.job) return Error();
    writing.job->Wait();
    writing.job.reset();
    Error err = std::move(writing.err);
    hashing.Submit(std::move(writing.block), err.Failed() ? 0 : writing.size);
    return err;
  };
  auto discard = [&](AlignedBlock block, const Error& err) {
    hashing.Submit(std::move(block), 0);
    (void)endWrite();
    (void)(*file)->Close();
    (void)fs.Remove(tmpPath);
    return Fail(Errorf("写入分片数据失败: %w", err));
  };
  for (;;) {
    // Each block is filled before it is written and hashed: one write and
    // one hand-over per block, however little each read brings.
    AlignedBlock block = hashing.TakeBuffer();
    const std::span<char> buf(block.get(), blockSize);
    size_t filled = 0;
    bool ended = false;
    while (filled < buf.size()) {
      Result<size_t> n = reader.Read(buf.subspan(filled));
      if (!n) return discard(std::move(block), n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) {
      hashing.Submit(std::move(block), 0);
      break;
    }
    if (mayGoDirect && out.written >= kDirectFrom) {
      if (!large.counted) {
        largeUploads.fetch_add(1, std::memory_order_relaxed);
        large.counted = true;
      }
      if (largeUploads.load(std::memory_order_relaxed) >= directUploads) {
        direct = (*file)->WriteDirect();
        mayGoDirect = false;  // done, or refused by the file system for good
      }
    }
    if (direct) {
      // A direct write waits for the device: off the event loop, one at a
      // time, in order.
      if (Error err = endWrite(); err.Failed()) return discard(std::move(block), err);
      writing.block = std::move(block);
      writing.size = filled;
      writing.job = StartBlocking([f = file->get(), data = std::string_view(buf.data(), filled),
                                   &err = writing.err] { err = f->Append(data); });
    } else {
      if (Error err = (*file)->Append(std::string_view(buf.data(), filled)); err.Failed())
        return discard(std::move(block), err);
      hashing.Submit(std::move(block), filled);
    }
    out.written += static_cast<int64_t>(filled);
    if (durable && !direct && out.written - startedTo >= kWritebackWindow) {
      (*file)->StartWriteback(startedTo);
      startedTo = out.written;
    }
    if (ended) break;
  }
  if (Error err = endWrite(); err.Failed()) return discard(AlignedBlock(), err);
  // The rest is left to the flush that follows, off the event loop:
  // starting its writeback here can block this thread for milliseconds
  // (block allocation, a full device queue) while other connections wait.
  out.file = std::move(*file);
  out.checksum = hashing.HexDigest();  // every block hashed and summed
  out.blockSums = summing.TakeSums();
  return out;
}

}  // namespace

std::shared_ptr<BlockPool> NewUploadBlockPool() {
  return std::make_shared<BlockPool>(CpuHelperCount() > 0 ? kHandedOverBlockSize : kCopyBufferSize,
                                     kSpareUploadBlocks);
}

Error ChunkStore::Impl::writeFile(const std::string& path, std::string_view data, bool flush) {
  Result<std::unique_ptr<WritableFile>> file = fs_->NewWritableFile(path, 0644);
  if (!file) return file.error();
  Error err = (*file)->Append(data);
  if (!err.Failed() && flush) err = (*file)->Sync();
  if (Error closeErr = (*file)->Close(); !err.Failed()) err = closeErr;
  if (err.Failed()) (void)fs_->Remove(path);
  return err;
}

Result<std::unique_ptr<WritableFile>> ChunkStore::Impl::createFile(const std::string& path,
                                                                   std::string_view data) {
  Result<std::unique_ptr<WritableFile>> file = fs_->NewWritableFile(path, 0644);
  if (!file) return file;
  if (Error err = (*file)->Append(data); err.Failed()) {
    (void)(*file)->Close();
    (void)fs_->Remove(path);
    return Fail(std::move(err));
  }
  return file;
}

Error ChunkStore::Impl::writeTempFile(const std::string& path, std::string_view data) {
  return writeFile(path + ".tmp", data, syncWrites_);
}

Error ChunkStore::Impl::replaceFile(const std::string& path, std::string_view data) {
  if (Error err = writeTempFile(path, data); err.Failed()) return err;
  if (Error err = fs_->Rename(path + ".tmp", path); err.Failed()) {
    (void)fs_->Remove(path + ".tmp");
    return err;
  }
  return Error();
}

Error ChunkStore::Impl::saveChunkMeta(const StoredChunkMeta& meta) {
  // Encoding a record of strings and integers cannot fail.
  return replaceFile(getMetaPath(meta.ChunkID), json::MarshalIndent(meta, "", "  "));
}

Error ChunkStore::Impl::saveChecksum(const std::string& chunkID, const std::string& checksum) {
  return replaceFile(getChecksumPath(chunkID), Format("sha256:%s", checksum));
}

void ChunkStore::Impl::releaseLocked(const std::string& chunkID) {
  writesInProgress_.erase(chunkID);
}

Result<ChunkMetaPtr> ChunkStore::Impl::writeChunk(const std::string& chunkID,
                                                  const std::string& fileID, int64_t index,
                                                  Reader& reader) {
  // A NUL would cut the path short in a system call, and an identifier that
  // is not UTF-8 could not come back unchanged from its metadata file. "."
  // and ".." could be stored but never named in a request path again. The
  // longest file name of a chunk must fit the file system's name limit.
  if (!IsValidChunkID(chunkID) || chunkID == "." || chunkID == ".." ||
      chunkID.size() > kMaxChunkIDBytes || !IsValidUtf8(chunkID)) {
    return Fail(NewAppError(kErrInvalidParam, "WriteChunk", chunkID));
  }
  {
    WriterLock lock(mutex_);
    while (deletesInProgress_.contains(chunkID)) deleteDone_.Wait(mutex_);
    if (sealed_) return Fail(NewError("分片存储已停止"));
    if (chunkMeta_.contains(chunkID) || writesInProgress_.contains(chunkID)) {
      return Fail(NewAppError(kErrInternal, "WriteChunk", "分片已存在: " + chunkID));
    }
    writesInProgress_.insert(chunkID);
  }

  // The body arrives without the lock; the reservation keeps the temporary
  // file name, and every other name of the chunk, to this one write.
  const std::string tmpPath = getChunkPath(chunkID) + ".tmp";
  Result<Received> received = ReceiveBody(*fs_, tmpPath, reader, uploadBlocks_, syncWrites_,
                                          largeUploads_, directWriteUploads_);
  // The spare blocks are given back to the heap once uploads stop.
  pinner_->Start();
  if (!received) {
    removeTemp(tmpPath);  // ReceiveBody removed it unless that failed
    WriterLock lock(mutex_);
    releaseLocked(chunkID);
    return Fail(received.error());
  }
  std::optional<Result<ChunkMetaPtr>> result;
  auto finish = [&] {
    result = commitWrite(chunkID, fileID, index, tmpPath, *received->file, received->written,
                         std::move(received->checksum), received->blockSums);
  };
  // Flushing takes milliseconds: off the event loop, so that other
  // connections carry on meanwhile (and their flushes can be shared).
  if (syncWrites_) {
    const auto start = std::chrono::steady_clock::now();
    RunBlocking(finish);
    stats_.DurableSeconds.Observe(std::chrono::steady_clock::now() - start);
  } else {
    finish();
  }
  return std::move(*result);
}

Result<ChunkMetaPtr> ChunkStore::Impl::commitWrite(const std::string& chunkID,
                                                   const std::string& fileID, int64_t index,
                                                   const std::string& tmpPath, WritableFile& file,
                                                   int64_t written, std::string checksum,
                                                   const std::vector<uint32_t>& blockSums) {
  const std::string chunkPath = getChunkPath(chunkID);
  const std::string metaPath = getMetaPath(chunkID);
  const std::string sumPath = getChecksumPath(chunkID);
  const std::string blocksPath = getBlockSumsPath(chunkID);
  bool reserved = false;
  // Undoes whatever the write has put on disk so far; the chunk was never
  // acknowledged, so it may as well never have been.
  auto fail = [&](Error err) -> Result<ChunkMetaPtr> {
    (void)file.Close();
    for (const std::string* path : {&metaPath, &sumPath, &blocksPath, &chunkPath}) {
      removeTemp(*path + ".tmp");
      removeTemp(*path);  // the record is a file; never a directory
    }
    WriterLock lock(mutex_);
    if (reserved) reservedSpace_ = WrapAdd(reservedSpace_, -written);
    releaseLocked(chunkID);
    return Fail(std::move(err));
  };

  auto meta = std::make_shared<StoredChunkMeta>();
  meta->ChunkID = chunkID;
  meta->FileID = fileID;
  meta->Index = index;
  meta->Size = written;
  meta->Checksum = std::move(checksum);
  meta->ChecksumType = "sha256";

  // Every file is written before anything is flushed, under a temporary
  // name, while no lock is held; the data's writeback, started while the
  // body arrived, overlaps the writing of the others.
  Result<std::unique_ptr<WritableFile>> record =
      createFile(metaPath + ".tmp", json::MarshalIndent(*meta, "", "  "));
  if (!record) return fail(Errorf("保存分片元数据失败: %w", record.error()));
  // Neither of these is flushed: the checksum file holds what the record
  // holds and is repaired from it after a crash, and the block checksums
  // are checked against the record's SHA-256 when loaded and rebuilt from
  // the data by the integrity pass; a read of a chunk without whole ones
  // goes unchecked. Both serve without the write failing for them.
  const bool haveSum =
      !writeFile(sumPath + ".tmp", Format("sha256:%s", meta->Checksum), /*flush=*/false).Failed();
  const bool haveBlocks =
      !writeFile(blocksPath + ".tmp", EncodeBlockSums(written, meta->Checksum, blockSums),
                 /*flush=*/false)
           .Failed();

  {
    WriterLock lock(mutex_);
    if (capacity_ > 0) {
      const int64_t used = WrapAdd(calculateUsedSpace(), reservedSpace_);
      int64_t total;
      const bool over =
          __builtin_add_overflow(used, written, &total) ? written > 0 : total > capacity_;
      if (over) {
        lock.Unlock();
        (void)(*record)->Close();
        return fail(NewAppError(
            kErrInsufficientSpace, "WriteChunk",
            Format("存储空间不足: 需要 %d, 可用 %d", written, SaturatingSub(capacity_, used))));
      }
    }
    reservedSpace_ = WrapAdd(reservedSpace_, written);
    reserved = true;
  }

  // First round: the bytes of the data and of the record, side by side.
  // Neither is renamed into place before its bytes are durable, or a crash
  // could leave a name of the right length over other bytes. (The checksum
  // and block-checksum files are checked against the record wherever they
  // are used, so they may come back torn.)
  if (syncWrites_) {
    WritableFile* const both[] = {&file, record->get()};
    if (Error err = fs_->SyncFiles(both); err.Failed()) {
      (void)(*record)->Close();
      return fail(Errorf("写入分片数据失败: %w", err));
    }
  }
  // Nothing was buffered in user space, so a failed close loses nothing that
  // the written count claims.
  (void)file.Close();
  (void)(*record)->Close();

  if (Error err = fs_->Rename(tmpPath, chunkPath); err.Failed()) {
    return fail(Errorf("重命名分片文件失败: %w", err));
  }
  if (haveSum && fs_->Rename(sumPath + ".tmp", sumPath).Failed())
    (void)fs_->Remove(sumPath + ".tmp");
  if (haveBlocks && fs_->Rename(blocksPath + ".tmp", blocksPath).Failed())
    (void)fs_->Remove(blocksPath + ".tmp");
  if (Error err = fs_->Rename(metaPath + ".tmp", metaPath); err.Failed()) {
    return fail(Errorf("保存分片元数据失败: %w", err));
  }
  // Second round: the data's and the record's names, side by side, shared
  // with concurrent writers and deletes. Until it ends a crash may keep
  // either name without the other; recovery sets such a half aside, and the
  // chunk was not acknowledged.
  if (Error err = syncDirs(kChunksFolder | kMetaFolder); err.Failed()) {
    return fail(Errorf("写入分片数据失败: %w", err));
  }

  WriterLock lock(mutex_);
  reservedSpace_ = WrapAdd(reservedSpace_, -written);
  releaseLocked(chunkID);
  putMeta(*meta);
  lock.Unlock();
  log::Debug("分片写入完成: chunk=%s, size=%d, checksum=%s", chunkID, written, meta->Checksum);
  return ChunkMetaPtr(std::move(meta));
}

Result<ChunkMetaPtr> ChunkStore::Impl::WriteChunk(const std::string& chunkID,
                                                  const std::string& fileID, int64_t index,
                                                  Reader& reader) {
  Result<ChunkMetaPtr> meta = writeChunk(chunkID, fileID, index, reader);
  if (!meta) {
    stats_.WriteFailures.fetch_add(1, std::memory_order_relaxed);
    return meta;
  }
  stats_.Writes.fetch_add(1, std::memory_order_relaxed);
  stats_.BytesWritten.fetch_add(static_cast<uint64_t>((*meta)->Size), std::memory_order_relaxed);
  return meta;
}

}  // namespace bx::storage
