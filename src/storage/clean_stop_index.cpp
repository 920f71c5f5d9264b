// The clean-stop index: the whole chunk index in one file, written when the
// node stops cleanly and read once at the next start instead of every
// metadata file.
//
// File layout (little-endian):
//   "BXCLNIX1"            magic and version
//   u64 count             records
//   i64 usedSpace         sum of their sizes
//   3 x stamp             meta/, chunks/, checksums/: device, inode, mtime
//                         and ctime (seconds and nanoseconds each)
//   u64 payloadBytes
//   payload               the records (ChunkIndex::encode)
//   32 bytes              a 256-bit check sum of everything before (four
//                         64-bit multiply-mix lanes: catches torn and
//                         damaged files at memory speed; not a defence
//                         against someone who forges one on purpose)
//
// The stamps prove that the folders are as the index describes them: any
// name created, renamed or removed in a folder changes its mtime and ctime,
// and ctime cannot be set back by hand. The index is written only once the
// clock has moved past the stamps, so that a change made right after the
// stop cannot share their time stamp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/logger.h"
#include "storage/chunk_store_internal.h"

namespace bx::storage {

namespace {

constexpr std::string_view kMagic = "BXCLNIX1";

struct DirStamp {
  uint64_t dev = 0, ino = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const DirStamp&) const = default;
};
constexpr size_t kStampBytes = 6 * 8;
constexpr size_t kHeaderBytes = kMagic.size() + 8 + 8 + 3 * kStampBytes + 8;
constexpr size_t kDigestBytes = 32;

Result<DirStamp> StampOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
  return DirStamp{static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino),
                  st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec};
}

void Put64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

uint64_t Get64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::string DigestBytes(std::string_view data) {
  uint64_t lane[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                      0x27D4EB2F165667C5ULL};
  constexpr uint64_t kMul = 0x9FB21C651E98DF25ULL;
  size_t i = 0;
  for (; i + 32 <= data.size(); i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, data.data() + i + 8 * k, 8);
      lane[k] = (lane[k] ^ w) * kMul;
      lane[k] ^= lane[k] >> 29;
    }
  }
  char tail[32] = {};
  std::memcpy(tail, data.data() + i, data.size() - i);
  std::string out(kDigestBytes, '\0');
  for (int k = 0; k < 4; ++k) {
    uint64_t w;
    std::memcpy(&w, tail + 8 * k, 8);
    const uint64_t v = MixBits(lane[k] ^ MixBits(w + data.size() + static_cast<uint64_t>(k)));
    std::memcpy(out.data() + 8 * k, &v, 8);
  }
  return out;
}

// Waits (briefly) until the coarse clock that stamps file changes has moved
// past `latest`; false when it does not within a tenth of a second.
bool WaitPast(int64_t sec, int64_t nsec) {
  for (int i = 0; i < 100; ++i) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > sec || (now.tv_sec == sec && now.tv_nsec > nsec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

Error ChunkStore::Impl::SaveCleanStopIndex() {
  {
    WriterLock lock(mutex_);
    if (sealed_) return Error();
    sealed_ = true;
    if (!writesInProgress_.empty() || !deletesInProgress_.empty()) {
      log::Info("未写入干净停止索引: 仍有写入或删除未完成");
      return Error();
    }
  }
  // From here on the index cannot change: no write or delete is under way
  // and none can start.
  if (!finishChecksumRepair() || irregular_.load(std::memory_order_relaxed) ||
      damagedCount_.load(std::memory_order_relaxed) != 0) {
    log::Info("未写入干净停止索引: 存储中有需要完整加载处理的文件");
    return Error();
  }
  // What the folders hold may still be in memory only (every file without
  // durable writes; the checksum and block-checksum files with them): on
  // the disk before an index that vouches for it.
  {
    UniqueFd rootFd(
        ::open(dataDir_.empty() ? "." : dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid() || ::syncfs(rootFd.get()) != 0) {
      log::Info("未写入干净停止索引: 无法同步存储目录");
      return Error();
    }
  }
  std::array<DirStamp, 3> stamps;
  const std::string* dirs[3] = {&metaDir_, &chunksDir_, &checksumsDir_};
  for (int d = 0; d < 3; ++d) {
    Result<DirStamp> stamp = StampOf(*dirs[d]);
    if (!stamp) return Errorf("写入干净停止索引失败: %w", stamp.error());
    stamps[d] = *stamp;
  }
  for (const DirStamp& st : stamps) {
    for (auto [sec, nsec] : {std::pair{st.mtimeSec, st.mtimeNsec}, {st.ctimeSec, st.ctimeNsec}}) {
      if (!WaitPast(sec, nsec)) {
        log::Info("未写入干净停止索引: 目录时间戳晚于当前时间");
        return Error();
      }
    }
  }

  std::string data;
  size_t count = 0;
  size_t payloadAt = 0;
  {
    // Sealed, the index no longer changes; it is read under the lock all
    // the same, as everywhere else.
    ReaderLock lock(mutex_);
    count = chunkMeta_.size();
    data.reserve(kHeaderBytes + count * 64 + kDigestBytes);
    data.append(kMagic);
    Put64(data, count);
    Put64(data, static_cast<uint64_t>(usedSpace_));
    for (const DirStamp& st : stamps) {
      for (uint64_t v :
           {st.dev, st.ino, static_cast<uint64_t>(st.mtimeSec), static_cast<uint64_t>(st.mtimeNsec),
            static_cast<uint64_t>(st.ctimeSec), static_cast<uint64_t>(st.ctimeNsec)}) {
        Put64(data, v);
      }
    }
    payloadAt = data.size();
    Put64(data, 0);  // payload size, filled in below
    chunkMeta_.encode(data);
  }
  const uint64_t payload = data.size() - payloadAt - 8;
  std::memcpy(data.data() + payloadAt, &payload, 8);
  data.append(DigestBytes(data));

  // Flushed and renamed into place, then the name made durable: a crash
  // part-way leaves no index or a whole one.
  const std::string tmp = cleanIndexPath_ + ".tmp";
  Result<std::unique_ptr<WritableFile>> file = fs_->NewWritableFile(tmp, 0644);
  if (!file) return Errorf("写入干净停止索引失败: %w", file.error());
  Error err = (*file)->Append(data);
  if (!err.Failed()) err = (*file)->Sync();
  if (Error closeErr = (*file)->Close(); !err.Failed()) err = closeErr;
  if (!err.Failed()) err = fs_->Rename(tmp, cleanIndexPath_);
  if (err.Failed()) {
    (void)fs_->Remove(tmp);
    return Errorf("写入干净停止索引失败: %w", err);
  }
  const std::string root = dataDir_.empty() ? std::string(".") : dataDir_;
  if (Error syncErr = fs_->SyncDir(root); syncErr.Failed()) {
    return Errorf("写入干净停止索引失败: %w", syncErr);
  }
  log::Info("已写入干净停止索引: %d 个分片", count);
  return Error();
}

bool ChunkStore::Impl::loadCleanStopIndex() {
  // A stop that died while writing the index leaves only its temporary.
  const std::string tmp = cleanIndexPath_ + ".tmp";
  if (::access(tmp.c_str(), F_OK) == 0) {
    if (Error err = fs_->Remove(tmp); err.Failed()) log::Warn("删除临时文件失败 %s: %v", tmp, err);
  }
  UniqueFd fd(::open(cleanIndexPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) log::Warn("无法读取干净停止索引 %s，完整加载", cleanIndexPath_);
    return false;
  }
  // Whatever comes of it, the file is used at most once.
  auto refuse = [&](std::string_view why) {
    log::Warn("干净停止索引不可用 (%s)，完整加载", why);
    fd = UniqueFd();
    if (Error err = fs_->Remove(cleanIndexPath_); err.Failed() && !IsNotExist(err)) {
      log::Warn("删除干净停止索引失败: %v", err);
    }
    return false;
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("无法读取");
  const auto fileSize = static_cast<size_t>(st.st_size);
  if (fileSize < kHeaderBytes + kDigestBytes) return refuse("文件不完整");
  // Mapped with its pages filled at once: no copy, few faults.
  void* map = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (map == MAP_FAILED) return refuse("无法读取");
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{map, fileSize};
  const std::string_view data(static_cast<const char*>(map), fileSize);
  const std::string_view body(data.data(), fileSize - kDigestBytes);
  if (!body.starts_with(kMagic)) return refuse("格式不符");
  if (DigestBytes(body) != data.substr(body.size())) return refuse("校验和不符");
  const char* p = data.data() + kMagic.size();
  const uint64_t count = Get64(p);
  const auto used = static_cast<int64_t>(Get64(p + 8));
  p += 16;
  const std::string* dirs[3] = {&metaDir_, &chunksDir_, &checksumsDir_};
  for (int d = 0; d < 3; ++d, p += kStampBytes) {
    const DirStamp want{Get64(p),
                        Get64(p + 8),
                        static_cast<int64_t>(Get64(p + 16)),
                        static_cast<int64_t>(Get64(p + 24)),
                        static_cast<int64_t>(Get64(p + 32)),
                        static_cast<int64_t>(Get64(p + 40))};
    Result<DirStamp> now = StampOf(*dirs[d]);
    if (!now || !(*now == want)) return refuse("目录已在停止后改变");
  }
  const uint64_t payload = Get64(p);
  p += 8;
  if (payload != body.size() - kHeaderBytes) return refuse("格式不符");
  int64_t sum = 0;
  ChunkIndex loaded;
  if (!loaded.decode(std::string_view(p, payload), count, &sum) || sum != used) {
    return refuse("格式不符");
  }
  // Removed (durably) before the store takes any write: never trusted twice.
  fd = UniqueFd();
  if (Error err = fs_->Remove(cleanIndexPath_); err.Failed()) {
    log::Warn("删除干净停止索引失败: %v", err);
    return false;
  }
  if (syncWrites_) {
    const std::string root = dataDir_.empty() ? std::string(".") : dataDir_;
    if (Error err = fs_->SyncDir(root); err.Failed()) {
      log::Warn("删除干净停止索引失败: %v", err);
      return false;
    }
  }
  chunkMeta_.swap(loaded);
  usedSpace_ = used;
  loadedClean_ = true;
  log::Info("已加载 %d 个分片元数据", chunkMeta_.size());
  log::Info("已使用干净停止索引, 跳过启动恢复");
  return true;
}

}  // namespace bx::storage
