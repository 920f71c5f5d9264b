#include "storage/chunk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/app_error.h"
#include "common/blocking.h"
#include "common/checksum.h"
#include "common/cpu_helpers.h"
#include "common/format.h"
#include "common/hash_pipeline.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/usable_cores.h"
#include "common/utf8.h"
#include "storage/batch_file_reader.h"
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
// Bulk look-ups in the index ask for a slot this many records ahead of
// using it, so that the cache misses of a million look-ups overlap.
constexpr size_t kPrefetchAhead = 8;
// Durable uploads hand the disk their bytes in windows of this size.
constexpr int64_t kWritebackWindow = 8 * 1024 * 1024;

std::string JoinClean(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Go-style int64 arithmetic: wraps instead of being undefined on overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

struct Received {
  std::unique_ptr<WritableFile> file;  // still open, not flushed
  int64_t written = 0;
  std::string checksum;
};

// Copies `reader` into a new temporary file at `tmpPath`, hashing the bytes
// on the way (on a helper thread while the next block arrives, where the
// process has a core to spare). With `writeback`, the disk starts writing
// each window of the body while the next arrives, so the flush at the end
// waits for little. On failure the temporary file is gone.
Result<Received> ReceiveBody(FileSystem& fs, const std::string& tmpPath, Reader& reader,
                             bool writeback) {
  Result<std::unique_ptr<WritableFile>> file = fs.NewWritableFile(tmpPath, 0666);
  if (!file) return Fail(Errorf("创建临时分片文件失败: %w", file.error()));
  HashPipeline hashing(GetHasher("sha256"),
                       CpuHelperCount() > 0 ? kHandedOverBlockSize : kCopyBufferSize);
  Received out;
  int64_t startedTo = 0;  // writeback asked for up to here
  auto discard = [&](const Error& err) {
    (void)(*file)->Close();
    (void)fs.Remove(tmpPath);
    return Fail(Errorf("写入分片数据失败: %w", err));
  };
  for (;;) {
    // Each block is filled before it is written and hashed: one write and
    // one hand-over per block, however little each read brings.
    std::span<char> buf = hashing.Buffer();
    size_t filled = 0;
    bool ended = false;
    while (filled < buf.size()) {
      Result<size_t> n = reader.Read(buf.subspan(filled));
      if (!n) return discard(n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    if (Error err = (*file)->Append(std::string_view(buf.data(), filled)); err.Failed())
      return discard(err);
    hashing.Submit(filled);
    out.written += static_cast<int64_t>(filled);
    if (writeback && out.written - startedTo >= kWritebackWindow) {
      (*file)->StartWriteback(startedTo);
      startedTo = out.written;
    }
    if (ended) break;
  }
  if (writeback) (*file)->StartWriteback(startedTo);
  out.file = std::move(*file);
  out.checksum = hashing.HexDigest();
  return out;
}

bool IsTempName(std::string_view name) {
  return name.ends_with(".tmp");
}

// Reads a whole small file named relative to an open directory into `out`;
// `dir` only names it in errors. A read that returns less than asked is
// taken as the end of a regular file, which spares a second call.
Error ReadSmallFileAt(int dirFd, const std::string& dir, const char* name, std::string& out) {
  auto path = [&] { return dir + "/" + name; };
  // Without an access-time update where the owner may skip it: a first
  // read would otherwise dirty every record's inode. Non-blocking, so that
  // a pipe under a record's name reads as empty instead of holding the load.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::openat(dirFd, name, kFlags | O_NOATIME));
  if (!fd.valid() && errno == EPERM) fd = UniqueFd(::openat(dirFd, name, kFlags));
  if (!fd.valid()) return SysError("open", path(), errno);
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path(), errno);
    }
    out.append(buf, static_cast<size_t>(n));
    if (n == 0 || static_cast<size_t>(n) < sizeof buf) return Error();
  }
}

Error ReadInto(const std::string& path, std::string& out) {
  Result<std::string> data = ReadFile(path);
  if (!data) return data.error();
  out = std::move(*data);
  return Error();
}

// The metadata file exactly as this node writes it (MarshalIndent of the
// record with two spaces), with plain printable ASCII texts and plain
// integers: parsed here without the general decoder. Anything else (escapes,
// other spacing or key order, other number forms) returns false and is left
// to json::Unmarshal, so the outcome is always the decoder's.
bool ParseCanonicalMeta(std::string_view s, StoredChunkMeta& m) {
  size_t pos = 0;
  auto lit = [&](std::string_view want) {
    if (s.substr(pos, want.size()) != want) return false;
    pos += want.size();
    return true;
  };
  auto str = [&](std::string& out) {
    const size_t start = pos;
    while (pos < s.size()) {
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        out.assign(s.substr(start, pos - start));
        ++pos;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++pos;
    }
    return false;
  };
  auto num = [&](int64_t& out) {
    bool neg = false;
    if (pos < s.size() && s[pos] == '-') {
      neg = true;
      ++pos;
    }
    const size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    // No leading zeros, no overflow (18 digits always fit).
    if (digits == 0 || digits > 18 || (digits > 1 && s[start] == '0')) return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  };
  return lit("{\n  \"chunk_id\": \"") && str(m.ChunkID) && lit(",\n  \"file_id\": \"") &&
         str(m.FileID) && lit(",\n  \"index\": ") && num(m.Index) && lit(",\n  \"size\": ") &&
         num(m.Size) && lit(",\n  \"checksum\": \"") && str(m.Checksum) &&
         lit(",\n  \"checksum_type\": \"") && str(m.ChecksumType) &&
         lit(",\n  \"stored_at\": \"") && str(m.StoredAt) && lit("\n}") && pos == s.size();
}

}  // namespace

namespace {

// A growing array of plain values in memory mapped for it alone, for the
// full load's large temporaries: given back to the system as a whole when
// it goes, where the same bytes from the heap could stay in the process
// (a heap only shrinks from its top). Zero-filled as it grows.
template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  MappedArray(MappedArray&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(o.size_), cap_(std::exchange(o.cap_, 0)) {}
  MappedArray& operator=(MappedArray&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~MappedArray() {
    if (p_ != nullptr) ::munmap(p_, cap_ * sizeof(T));
  }
  size_t size() const { return size_; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(const T& v) {
    reserve(size_ + 1);
    p_[size_++] = v;
  }
  void append(const T* v, size_t n) {
    reserve(size_ + n);
    std::memcpy(static_cast<void*>(p_ + size_), v, n * sizeof(T));
    size_ += n;
  }

 private:
  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t bytes = std::max({n * sizeof(T), 2 * cap_ * sizeof(T), size_t{1} << 20});
    bytes = (bytes + 4095) & ~size_t{4095};
    void* p = p_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : ::mremap(p_, cap_ * sizeof(T), bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<T*>(p);
    cap_ = bytes / sizeof(T);
  }

  T* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace

// The names in one directory, read with large getdents64 calls, in the
// order the directory gives them.
struct DirListing {
  MappedArray<char> names;  // each name followed by a NUL
  MappedArray<uint32_t> offsets;
  MappedArray<bool> isDir;
  uint32_t size() const { return static_cast<uint32_t>(offsets.size()); }
  const char* cname(uint32_t i) const { return names.data() + offsets[i]; }
  std::string_view name(uint32_t i) const {
    const uint32_t end =
        i + 1 < offsets.size() ? offsets[i + 1] - 1 : static_cast<uint32_t>(names.size() - 1);
    return std::string_view(names.data() + offsets[i], end - offsets[i]);
  }
};

namespace {

// Errors as FileSystem::ListDir reports them.
Result<DirListing> ListNames(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  DirListing out;
  constexpr size_t kBufSize = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd.get(), buf.get(), kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("readdirent", path, errno));
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* d = reinterpret_cast<const Dirent64*>(buf.get() + off);
      off += d->reclen;
      const std::string_view name(d->name);
      if (name == "." || name == "..") continue;
      bool dir = d->type == DT_DIR;
      if (d->type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd.get(), d->name, &st, AT_SYMLINK_NOFOLLOW) == 0) dir = S_ISDIR(st.st_mode);
      }
      out.offsets.push_back(static_cast<uint32_t>(out.names.size()));
      out.names.append(name.data(), name.size() + 1);  // with its NUL
      out.isDir.push_back(dir);
    }
  }
  return out;
}

// Orders `names` (positions in `listing`) by name, compared as byte
// strings. Most of a million comparisons are settled by eight bytes taken
// after the prefix that all the names share, held beside the position, so
// that few need the names themselves.
void SortByName(const DirListing& listing, MappedArray<uint32_t>& names) {
  const size_t n = names.size();
  if (n == 0) return;
  const std::string_view first = listing.name(names[0]);
  size_t shared = first.size();
  for (size_t i = 1; i < n && shared > 0; ++i) {
    const std::string_view name = listing.name(names[i]);
    const size_t limit = std::min(shared, name.size());
    size_t k = 0;
    while (k < limit && name[k] == first[k]) ++k;
    shared = k;
  }
  struct Keyed {
    uint64_t key;  // the bytes after the shared prefix, big-endian, zero-padded
    uint32_t pos;
  };
  MappedArray<Keyed> keyed;
  keyed.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view rest = listing.name(names[i]).substr(shared);
    uint64_t key = 0;
    for (size_t b = 0; b < 8; ++b) {
      key = key << 8 | (b < rest.size() ? static_cast<unsigned char>(rest[b]) : 0u);
    }
    keyed[i] = Keyed{key, names[i]};
  }
  // Names hold no NUL, so a shorter name's padding sorts before any byte of
  // a longer one, and equal keys mean equal first bytes.
  auto less = [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return listing.name(a.pos) < listing.name(b.pos);
  };
  Keyed* const lo = keyed.data();
  Keyed* const hi = lo + n;
  // A large folder is sorted in two halves side by side, then merged.
  constexpr size_t kSplitFrom = 1 << 16;
  if (n >= kSplitFrom && UsableCores() > 1) {
    Keyed* const mid = lo + n / 2;
    {
      std::jthread upper([&] { std::sort(mid, hi, less); });
      std::sort(lo, mid, less);
    }
    // Merged straight into the positions: no second keyed array.
    const Keyed* a = lo;
    const Keyed* b = mid;
    for (size_t i = 0; i < n; ++i) {
      // Ties go to the first half, as std::merge does.
      if (b == hi || (a != mid && !less(*b, *a))) {
        names[i] = (a++)->pos;
      } else {
        names[i] = (b++)->pos;
      }
    }
    return;
  }
  std::sort(lo, hi, less);
  for (size_t i = 0; i < n; ++i) names[i] = keyed[i].pos;
}

// The names at `order` in `listing`, copied in that order. A large folder's
// names fill more than the processor's caches, and the directory's order is
// not the name order: every later pass over the names in name order (the
// kernel copying each one as it opens the file among them) would otherwise
// miss the cache once per name.
DirListing InOrder(const DirListing& listing, const MappedArray<uint32_t>& order) {
  constexpr size_t kAhead = 16;
  DirListing out;
  const size_t n = order.size();
  out.offsets.resize(n);
  out.isDir.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(listing.cname(order[i + kAhead]));
    const std::string_view name = listing.name(order[i]);
    out.offsets[i] = static_cast<uint32_t>(out.names.size());
    out.names.append(name.data(), name.size() + 1);  // with its NUL
    out.isDir[i] = listing.isDir[order[i]];
  }
  return out;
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
      quarantineDir_(JoinClean(dataDir_, "quarantine")),
      cleanIndexPath_(JoinClean(dataDir_, "clean-stop.index")),
      syncWrites_(options.SyncWrites),
      useIoUring_(options.UseIoUring),
      fs_(options.FS),
      chunksSync_([this] { return fs_->SyncDir(chunksDir_); }),
      metaSync_([this] { return fs_->SyncDir(metaDir_); }),
      checksumsSync_([this] { return fs_->SyncDir(checksumsDir_); }),
      capacity_(capacity) {}

ChunkStore::Impl::~Impl() {
  cleanupTask_.StopAndJoin();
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
  std::string path = chunksDir_;
  path += '/';
  path += chunkID;
  path += ".dat";
  return path;
}

std::string ChunkStore::Impl::getMetaPath(std::string_view chunkID) const {
  std::string path = metaDir_;
  path += '/';
  path += chunkID;
  path += ".json";
  return path;
}

std::string ChunkStore::Impl::getChecksumPath(std::string_view chunkID) const {
  std::string path = checksumsDir_;
  path += '/';
  path += chunkID;
  path += ".sha256";
  return path;
}

Error ChunkStore::Impl::Init() {
  for (const std::string* dir : {&chunksDir_, &metaDir_, &checksumsDir_}) {
    if (Error err = fs_->MkdirAll(*dir); err.Failed()) {
      return Errorf("创建存储目录 %s 失败: %w", *dir, err);
    }
  }
  // The folders' own names must survive a crash too, or a whole store of
  // acknowledged chunks could go with them.
  if (syncWrites_) {
    const std::string parent = std::filesystem::path(dataDir_).lexically_normal().parent_path();
    for (const std::string& dir : {dataDir_.empty() ? std::string(".") : dataDir_,
                                   parent.empty() ? std::string(".") : parent}) {
      if (Error err = fs_->SyncDir(dir); err.Failed()) return Errorf("同步存储目录失败: %w", err);
    }
  }
  if (loadCleanStopIndex()) return Error();
  return recover();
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

Error ChunkStore::Impl::loadMeta() {
  Result<DirListing> listing = ListNames(metaDir_);
  if (!listing) {
    if (IsNotExist(listing.error())) return Error();
    return listing.error();
  }
  return loadMetaFrom(*listing);
}

Error ChunkStore::Impl::loadMetaFrom(const DirListing& folder) {
  // The record files' names, in name order: the last name wins and
  // warnings come out sorted. Files read in this order (the order they were
  // most likely written in) also cost the kernel far less than in the
  // directory's hash order.
  const DirListing listing = [&] {
    MappedArray<uint32_t> records;
    for (uint32_t i = 0; i < folder.size(); ++i) {
      if (!folder.isDir[i] && folder.name(i).ends_with(".json")) records.push_back(i);
    }
    SortByName(folder, records);
    return InOrder(folder, records);
  }();
  const size_t count = listing.size();

  // Reading, parsing and the size check of each record's data file run in
  // parallel, a batch of names at a time; each batch's records are kept in
  // the index's compact form in one buffer, taken into the index in name
  // order while later batches are still being read. Each file is opened
  // relative to its directory, which spares the kernel a walk down the
  // whole path for every one of a million files. Where the kernel offers
  // io_uring, a whole batch of opens, reads and closes goes down in one
  // call (system calls, not the work they do, were most of the load);
  // otherwise, and for whatever the ring leaves undone, each file is read
  // with as few calls as its size allows. The size check is a plain stat:
  // through the ring it ran on the kernel's worker threads and cost more.
  enum : uint8_t { kOK, kReadErr, kParseErr, kBadID };
  struct Loaded {
    uint8_t status;  // kOK when value-initialised
    bool dataOK;
    uint32_t length;
    uint64_t offset;  // in its batch's records
  };
  // A batch's outcome per file, its records in the index's compact form,
  // back to back, and its failures; `done` is set once a reading thread has
  // filled them in. Each batch's memory goes back once it is indexed, so
  // that later batches reuse it instead of touching new pages.
  struct Batch {
    std::vector<Loaded> loaded;
    std::string records;
    std::vector<Error> errors;  // one per failed file, in order
    std::atomic<bool> done{false};
  };
  constexpr size_t kBatch = 256;
  const size_t batches = (count + kBatch - 1) / kBatch;
  const auto batch = std::make_unique<Batch[]>(batches);
  UniqueFd dirFd(::open(metaDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The size check needs the chunks folder, which a bare loadMeta may lack.
  UniqueFd chunksFd(::open(chunksDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool checkData = chunksFd.valid();
  // One ring per thread; the first tells whether the kernel has them.
  std::unique_ptr<BatchFileReader> firstRing = useIoUring_ && dirFd.valid() && count > 0
                                                   ? BatchFileReader::Create(dirFd.get(), kBatch)
                                                   : nullptr;
  const bool rings = firstRing != nullptr;
  std::atomic<size_t> next{0};
  // With rings the kernel keeps a batch's files in flight itself, so one
  // thread per core suffices; without, threads beyond the cores keep the
  // disk busy while files are not cached.
  const size_t cores = static_cast<size_t>(std::max(UsableCores(), 1));
  const size_t helpers = count < 4 * kBatch ? 0
                         : rings            ? cores
                                            : std::clamp<size_t>(4 * cores, 4, 16);

  // What each reading thread keeps from one batch to the next.
  struct ReadState {
    std::unique_ptr<BatchFileReader> ring;
    StoredChunkMeta meta;
    std::string data;
    std::string dataName;
    std::vector<BatchFileReader::Item> items;
  };
  // Reads, parses and checks the records of batch `b`.
  auto readBatch = [&](size_t b, ReadState& st) {
    const size_t begin = b * kBatch;
    const size_t end = std::min(begin + kBatch, count);
    Batch& out = batch[b];
    out.loaded.assign(end - begin, Loaded{});
    st.items.clear();
    if (st.ring) {
      st.items.resize(end - begin);
      for (size_t i = begin; i < end; ++i) st.items[i - begin].ReadName = listing.cname(i);
      if (!st.ring->Run(st.items)) st.ring.reset();
    }
    for (size_t i = begin; i < end; ++i) {
      const char* name = listing.cname(i);
      const BatchFileReader::Item* item = st.items.empty() ? nullptr : &st.items[i - begin];
      Loaded& l = out.loaded[i - begin];
      std::string_view content;
      if (item != nullptr && item->Read) {
        content = item->Content;
      } else {
        Error readErr = dirFd.valid() ? ReadSmallFileAt(dirFd.get(), metaDir_, name, st.data)
                                      : ReadInto(metaDir_ + "/" + name, st.data);
        if (readErr.Failed()) {
          l.status = kReadErr;
          out.errors.push_back(std::move(readErr));
          continue;
        }
        content = st.data;
      }
      StoredChunkMeta& meta = st.meta;
      if (!ParseCanonicalMeta(content, meta)) {
        meta = StoredChunkMeta();
        if (Error err = json::Unmarshal(content, meta); err.Failed()) {
          l.status = kParseErr;
          out.errors.push_back(std::move(err));
          continue;
        }
      }
      if (!IsValidChunkID(meta.ChunkID)) {
        l.status = kBadID;
        out.errors.push_back(NewAppError(kErrInvalidParam, "loadMeta", meta.ChunkID));
        continue;
      }
      if (checkData) {
        st.dataName.assign(meta.ChunkID).append(".dat");
        struct stat sb {};
        l.dataOK = ::fstatat(chunksFd.get(), st.dataName.c_str(), &sb, 0) == 0 &&
                   S_ISREG(sb.st_mode) && sb.st_size == meta.Size;
      }
      l.offset = out.records.size();
      ChunkIndex::EncodeMeta(meta, out.records);
      l.length = static_cast<uint32_t>(out.records.size() - l.offset);
    }
    out.done.store(true, std::memory_order_release);
    out.done.notify_one();
  };

  // Takes batch `b`'s records into the index in name order, then lets its
  // buffers go.
  chunkMeta_.reserve(chunkMeta_.size() + count);
  auto indexBatch = [&](size_t b) NO_THREAD_SAFETY_ANALYSIS {  // recover(): before sharing
    Batch& in = batch[b];
    size_t errorAt = 0;
    const size_t begin = b * kBatch;
    const size_t end = std::min(begin + kBatch, count);
    for (size_t i = begin; i < end; ++i) {
      const std::string_view name = listing.name(i);
      const Loaded& l = in.loaded[i - begin];
      if (i + kPrefetchAhead < end && in.loaded[i + kPrefetchAhead - begin].status == kOK) {
        const Loaded& ahead = in.loaded[i + kPrefetchAhead - begin];
        chunkMeta_.prefetch(ChunkIndex::EncodedID(
            std::string_view(in.records.data() + ahead.offset, ahead.length)));
      }
      if (l.status != kOK) {
        const Error& err = in.errors[errorAt++];
        if (l.status == kReadErr) {
          log::Warn("读取分片元数据失败 %s: %v", name, err);
          noteIrregular();
        } else if (l.status == kParseErr) {
          log::Warn("解析分片元数据失败 %s: %v", name, err);
          unreadableRecords_.emplace_back(name);
        } else {
          // Paths are built from indexed identifiers, so one that could leave
          // the chunks directory is never let into the index.
          log::Warn("解析分片元数据失败 %s: %v", name, err);
          noteIrregular();
        }
        continue;
      }
      const std::string_view record(in.records.data() + l.offset, l.length);
      const std::string_view id = ChunkIndex::EncodedID(record);
      // A record under another name than its own, or a second record of one
      // identifier, is not what a delete would remove.
      if (name.size() != id.size() + 5 || !name.starts_with(id)) noteIrregular();
      int64_t old = 0;
      bool replaced = false;
      const ChunkIndex::Rec* rec = chunkMeta_.putEncoded(record, &old, &replaced);
      if (replaced) {
        usedSpace_ = WrapAdd(usedSpace_, -old);
        noteIrregular();
      }
      if (rec != nullptr) usedSpace_ = WrapAdd(usedSpace_, rec->size());
      if (checkData) {
        if (!l.dataOK) {
          incompleteRecords_.emplace(id);
        } else if (!incompleteRecords_.empty()) {
          incompleteRecords_.erase(std::string(id));
        }
      }
    }
    std::vector<Loaded>().swap(in.loaded);
    std::string().swap(in.records);
    std::vector<Error>().swap(in.errors);
  };

  // The helpers read; this thread takes each batch into the index as soon
  // as it and every batch before it are read, and reads batches itself
  // while the next one to take is not ready. Taking records in is a good
  // part of a large load and, so overlapped, adds little to its wall time.
  auto help = [&](ReadState st) {
    if (rings && !st.ring) st.ring = BatchFileReader::Create(dirFd.get(), kBatch);
    for (size_t b; (b = next.fetch_add(1)) < batches;) readBatch(b, st);
  };
  std::vector<std::jthread> threads;
  for (size_t t = 1; t < helpers; ++t) threads.emplace_back(help, ReadState());
  ReadState own;
  own.ring = std::move(firstRing);
  for (size_t b = 0; b < batches;) {
    if (batch[b].done.load(std::memory_order_acquire)) {
      indexBatch(b++);
      continue;
    }
    if (const size_t r = next.fetch_add(1); r < batches) {
      readBatch(r, own);
      continue;
    }
    batch[b].done.wait(false, std::memory_order_acquire);
  }
  threads.clear();
  log::Info("已加载 %d 个分片元数据", chunkMeta_.size());
  return Error();
}

Error ChunkStore::Impl::recover() {
  // Each folder is listed once; the listings serve every step below. With
  // a million names a listing takes a good part of a second, so the three
  // are taken side by side, and the records are read as soon as their own
  // folder is listed: the other two are needed only afterwards.
  DirListing listings[3];
  const std::string* folders[3] = {&chunksDir_, &metaDir_, &checksumsDir_};
  std::optional<Result<DirListing>> listed[3];
  std::jthread chunkLister([&] { listed[0].emplace(ListNames(*folders[0])); });
  std::jthread checksumLister([&] { listed[2].emplace(ListNames(*folders[2])); });
  listed[1].emplace(ListNames(*folders[1]));
  if (!*listed[1]) return Errorf("读取存储目录 %s 失败: %w", metaDir_, listed[1]->error());
  listings[1] = std::move(**listed[1]);

  unreadableRecords_.clear();
  incompleteRecords_.clear();
  {
    UniqueFd chunksFd(::open(chunksDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!chunksFd.valid())
      return Errorf("读取存储目录 %s 失败: %w", chunksDir_, SysError("open", chunksDir_, errno));
  }
  if (Error err = loadMetaFrom(listings[1]); err.Failed()) return err;

  chunkLister.join();
  checksumLister.join();
  for (const int d : {0, 2}) {
    Result<DirListing>& listing = *listed[d];
    if (!listing) return Errorf("读取存储目录 %s 失败: %w", *folders[d], listing.error());
    listings[d] = std::move(*listing);
  }
  // No write can be in flight yet, so every temporary file is a leftover.
  // (Temporaries never carry a record's name, so the load did not see them.)
  int removedTemps = 0;
  for (int d = 0; d < 3; ++d) {
    const DirListing& listing = listings[d];
    for (uint32_t i = 0; i < listing.size(); ++i) {
      if (listing.isDir[i] || !IsTempName(listing.name(i))) continue;
      const std::string path = *folders[d] + "/" + listing.cname(i);
      if (Error err = fs_->Remove(path); err.Failed()) {
        log::Warn("删除临时文件失败 %s: %v", path, err);
        noteIrregular();
      } else {
        ++removedTemps;
      }
    }
  }

  // Identifiers whose files were set aside in this pass: the listings
  // above still name them.
  std::unordered_set<std::string> setAsideIDs;
  int badRecords = 0, orphans = 0, broken = 0;
  // Records that cannot be read leave their chunk without a record.
  constexpr std::string_view kMetaExt = ".json";
  for (const std::string& name : unreadableRecords_) {
    const std::string id = name.substr(0, name.size() - kMetaExt.size());
    if (chunkMeta_.contains(id)) {  // another file named the same chunk
      quarantineFile(metaDir_, name);
    } else {
      quarantine(id, "元数据为空或无法解析");
      setAsideIDs.insert(id);
    }
    ++badRecords;
  }

  // Every record needs a data file of the recorded size (loadMeta checked).
  std::vector<std::string> incomplete(incompleteRecords_.begin(), incompleteRecords_.end());
  incompleteRecords_.clear();
  std::sort(incomplete.begin(), incomplete.end());
  for (const std::string& id : incomplete) {
    eraseMeta(id);
    quarantine(id, "数据文件缺失或大小与记录不符");
    setAsideIDs.insert(id);
    ++broken;
  }

  // Data and checksum files that no record names: both folders are looked
  // up in the index side by side (it does not change meanwhile), then set
  // aside in order.
  const std::pair<int, std::string_view> kinds[2] = {{0, ".dat"}, {2, ".sha256"}};
  std::vector<std::string_view> unnamed[2];
  auto findUnnamed = [&](int k) NO_THREAD_SAFETY_ANALYSIS {  // recover(): before sharing
    const auto& [d, ext] = kinds[k];
    const DirListing& listing = listings[d];
    for (uint32_t i = 0; i < listing.size(); ++i) {
      if (i + kPrefetchAhead < listing.size()) {
        const std::string_view ahead = listing.name(i + kPrefetchAhead);
        if (ahead.ends_with(ext)) chunkMeta_.prefetch(ahead.substr(0, ahead.size() - ext.size()));
      }
      const std::string_view name = listing.name(i);
      if (listing.isDir[i] || !name.ends_with(ext)) continue;
      const std::string_view id = name.substr(0, name.size() - ext.size());
      if (chunkMeta_.contains(id)) continue;
      unnamed[k].push_back(name);
    }
    std::sort(unnamed[k].begin(), unnamed[k].end());
  };
  {
    std::jthread checksums(findUnnamed, 1);
    findUnnamed(0);
  }
  for (int k = 0; k < 2; ++k) {
    const std::string_view ext = kinds[k].second;
    for (const std::string_view name : unnamed[k]) {
      std::string id(name.substr(0, name.size() - ext.size()));
      if (setAsideIDs.contains(id)) continue;
      quarantine(id, "没有对应的元数据记录");
      setAsideIDs.insert(std::move(id));
      ++orphans;
    }
  }

  const int setAside = badRecords + broken + orphans;
  if (removedTemps + setAside == 0) return Error();
  if (syncWrites_) {
    std::vector<std::string> dirs = {chunksDir_, metaDir_, checksumsDir_};
    if (setAside > 0) {
      // quarantine/ and its folders may be new: their names too.
      for (const char* sub : {"chunks", "meta", "checksums"}) {
        const std::string dir = quarantineDir_ + "/" + sub;
        if (::access(dir.c_str(), F_OK) == 0) dirs.push_back(dir);
      }
      dirs.push_back(quarantineDir_);
      dirs.push_back(dataDir_.empty() ? std::string(".") : dataDir_);
    }
    for (const std::string& dir : dirs) {
      if (Error err = fs_->SyncDir(dir); err.Failed()) return Errorf("同步存储目录失败: %w", err);
    }
  }
  log::Info(
      "启动恢复完成: 删除临时文件 %d 个, 隔离元数据损坏 %d 个, 数据缺失或不完整 %d 个, "
      "无记录数据 %d 个 (已移至 %s)",
      removedTemps, badRecords, broken, orphans, quarantineDir_);
  return Error();
}

void ChunkStore::Impl::quarantineFile(const std::string& dir, const std::string& name) {
  const std::string from = dir + "/" + name;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const std::string toDir = quarantineDir_ + "/" + std::filesystem::path(dir).filename().string();
  if (Error err = fs_->MkdirAll(toDir); err.Failed()) {
    log::Warn("隔离文件失败 %s: %v", from, err);
    noteIrregular();
    return;
  }
  // Never over an earlier quarantined file of the same name.
  std::string to = toDir + "/" + name;
  for (int n = 1; ::lstat(to.c_str(), &st) == 0; ++n) {
    to = toDir + "/" + name + "." + std::to_string(n);
  }
  if (Error err = fs_->Rename(from, to); err.Failed()) {
    log::Warn("隔离文件失败 %s: %v", from, err);
    noteIrregular();
  }
}

void ChunkStore::Impl::quarantine(const std::string& chunkID, std::string_view reason) {
  log::Warn("分片 %s 已移入隔离目录: %s", chunkID, reason);
  quarantineFile(metaDir_, chunkID + ".json");
  quarantineFile(chunksDir_, chunkID + ".dat");
  quarantineFile(checksumsDir_, chunkID + ".sha256");
}

Error ChunkStore::Impl::writeTempFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  Result<std::unique_ptr<WritableFile>> file = fs_->NewWritableFile(tmp, 0644);
  if (!file) return file.error();
  Error err = (*file)->Append(data);
  if (!err.Failed() && syncWrites_) err = (*file)->Sync();
  if (Error closeErr = (*file)->Close(); !err.Failed()) err = closeErr;
  if (err.Failed()) (void)fs_->Remove(tmp);
  return err;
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

Error ChunkStore::Impl::syncDirs(std::initializer_list<GroupSync*> dirs) {
  if (!syncWrites_) return Error();
  for (GroupSync* dir : dirs) {
    if (Error err = dir->Sync(); err.Failed()) return err;
  }
  return Error();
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
  Result<Received> received = ReceiveBody(*fs_, tmpPath, reader, syncWrites_);
  if (!received) {
    removeTemp(tmpPath);  // ReceiveBody removed it unless that failed
    WriterLock lock(mutex_);
    releaseLocked(chunkID);
    return Fail(received.error());
  }
  std::optional<Result<ChunkMetaPtr>> result;
  auto finish = [&] {
    result = commitWrite(chunkID, fileID, index, tmpPath, *received->file, received->written,
                         std::move(received->checksum));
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
                                                   int64_t written, std::string checksum) {
  const std::string chunkPath = getChunkPath(chunkID);
  const std::string metaPath = getMetaPath(chunkID);
  const std::string sumPath = getChecksumPath(chunkID);
  bool reserved = false;
  // Undoes whatever the write has put on disk so far; the chunk was never
  // acknowledged, so it may as well never have been.
  auto fail = [&](Error err) -> Result<ChunkMetaPtr> {
    (void)file.Close();
    for (const std::string* path : {&metaPath, &sumPath, &chunkPath}) {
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

  // The record and the checksum file are made durable under temporary
  // names while no lock is held (the data's writeback, already started,
  // overlaps their flushes); only renames remain after the capacity check.
  // The checksum file serves outside tools only, so the write goes on
  // without it.
  if (Error err = writeTempFile(metaPath, json::MarshalIndent(*meta, "", "  ")); err.Failed()) {
    return fail(Errorf("保存分片元数据失败: %w", err));
  }
  const bool haveSum = !writeTempFile(sumPath, Format("sha256:%s", meta->Checksum)).Failed();
  if (syncWrites_) {
    if (Error err = file.Sync(); err.Failed()) return fail(Errorf("写入分片数据失败: %w", err));
  }
  // Nothing was buffered in user space, so a failed close loses nothing that
  // the written count claims.
  (void)file.Close();

  {
    WriterLock lock(mutex_);
    if (capacity_ > 0) {
      const int64_t used = WrapAdd(calculateUsedSpace(), reservedSpace_);
      int64_t total;
      const bool over =
          __builtin_add_overflow(used, written, &total) ? written > 0 : total > capacity_;
      if (over) {
        lock.Unlock();
        return fail(NewAppError(
            kErrInsufficientSpace, "WriteChunk",
            Format("存储空间不足: 需要 %d, 可用 %d", written, SaturatingSub(capacity_, used))));
      }
    }
    reservedSpace_ = WrapAdd(reservedSpace_, written);
    reserved = true;
  }

  if (Error err = fs_->Rename(tmpPath, chunkPath); err.Failed()) {
    return fail(Errorf("重命名分片文件失败: %w", err));
  }
  if (haveSum && fs_->Rename(sumPath + ".tmp", sumPath).Failed())
    (void)fs_->Remove(sumPath + ".tmp");
  // The data file's name must be durable before the record that points at
  // it, or a crash could leave a record without its data.
  if (Error err = syncDirs({&chunksSync_, &checksumsSync_}); err.Failed()) {
    return fail(Errorf("写入分片数据失败: %w", err));
  }
  if (Error err = fs_->Rename(metaPath + ".tmp", metaPath); err.Failed()) {
    return fail(Errorf("保存分片元数据失败: %w", err));
  }
  if (Error err = syncDirs({&metaSync_}); err.Failed())
    return fail(Errorf("保存分片元数据失败: %w", err));

  WriterLock lock(mutex_);
  reservedSpace_ = WrapAdd(reservedSpace_, -written);
  releaseLocked(chunkID);
  putMeta(*meta);
  lock.Unlock();
  log::Debug("分片写入完成: chunk=%s, size=%d, checksum=%s", chunkID, written, meta->Checksum);
  return ChunkMetaPtr(std::move(meta));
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
  }
  return "unknown";
}

Result<ChunkFile> ChunkStore::Impl::openChunk(const std::string& chunkID, std::string_view op) {
  Found meta;
  OpenChunkCache::Ptr file;
  struct stat st {};
  {
    // Opening under the lock keeps a delete (and a new chunk of the same
    // name) from slipping between the open and the caching of the old file.
    ReaderLock lock(mutex_);
    const ChunkIndex::Rec* rec = chunkMeta_.find(chunkID);
    if (rec == nullptr) return Fail(NewAppError(kErrChunkNotFound, std::string(op), chunkID));
    meta = Found{true, rec->size(), rec->stamp(), {}};
    const auto now = std::chrono::steady_clock::now();
    file = openFiles_.Get(chunkID, now);
    // A cached file removed or replaced behind the store's back has no links
    // left: open the path again, as an uncached read would.
    if (file && (::fstat(file->Fd.get(), &st) != 0 || st.st_nlink == 0)) file = nullptr;
    if (!file) {
      const std::string path = getChunkPath(chunkID);
      auto opened = std::make_shared<OpenChunk>();
      opened->Fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (opened->Fd.valid()) {
        if (::fstat(opened->Fd.get(), &st) != 0) st.st_size = INT64_MAX;
        opened->Opened = now;
        file = std::move(opened);
        openFiles_.Put(chunkID, file);
      } else {
        const int e = errno;
        openFiles_.Drop(chunkID);
        if (e != ENOENT) return Fail(Errorf("打开分片文件失败: %w", SysError("open", path, e)));
      }
    }
  }
  // A reply must never promise bytes the file does not hold, nor send bytes
  // that are not the chunk's.
  if (!file) return Fail(markDamaged(chunkID, meta.stamp, DamageReason::kFileMissing));
  if (st.st_size != meta.size) {
    return Fail(markDamaged(chunkID, meta.stamp, DamageReason::kSizeDiffers));
  }
  if (isDamaged(chunkID)) return Fail(markDamaged(chunkID, meta.stamp, std::nullopt));
  return ChunkFile{std::move(file), meta.size};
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
  return ChunkRange{std::move(opened->File), offset, want};
}

Result<std::string> ChunkStore::Impl::readRange(const std::string& chunkID,
                                                const ChunkRange& range) {
  std::string out;
  int readErr = 0;
  // Filled straight from the file: no zeroing of bytes about to be read.
  out.resize_and_overwrite(static_cast<size_t>(range.Length), [&](char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(range.Fd(), buf + got, size - got,
                          static_cast<off_t>(range.Offset + static_cast<int64_t>(got)));
      if (n < 0) {
        if (errno == EINTR) continue;
        readErr = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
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
  return readRange(chunkID, *range);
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
  // record goes first, so a crash part-way leaves at most files that no
  // record names, which recovery sets aside.
  removeTemp(getMetaPath(chunkID));
  if (Error err = syncDirs({&metaSync_}); err.Failed())
    return Errorf("删除分片元数据失败: %w", err);
  removeTemp(getChunkPath(chunkID));
  removeTemp(getChecksumPath(chunkID));
  if (Error err = syncDirs({&chunksSync_, &checksumsSync_}); err.Failed()) {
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
  Result<ChecksumInfo> info = CalculateChecksum(getChunkPath(chunkID), "sha256", onBlock);
  if (!info) {
    if (IsNotExist(info.error())) {
      (void)markDamaged(chunkID, meta.stamp, DamageReason::kFileMissing, /*warn=*/false);
    }
    return Fail(info.error());
  }
  if (info->Value == meta.checksum) {
    clearDamaged(chunkID);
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
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (sweepTime - mtime <= kTempFileMaxAge) continue;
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

Result<ChunkFile> ChunkStore::Impl::ReadChunk(const std::string& chunkID) {
  Result<ChunkFile> file = openChunk(chunkID, "ReadChunk");
  if (!file) {
    stats_.ReadFailures.fetch_add(1, std::memory_order_relaxed);
    return file;
  }
  stats_.Reads.fetch_add(1, std::memory_order_relaxed);
  stats_.BytesRead.fetch_add(static_cast<uint64_t>(file->Size), std::memory_order_relaxed);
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
