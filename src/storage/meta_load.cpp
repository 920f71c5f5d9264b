// The full load: every record in meta/ read, parsed and checked against its
// data file's size, in parallel batches, and taken into the index in name
// order. What it cannot use it notes for recovery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/app_error.h"
#include "common/fileutil.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/usable_cores.h"
#include "storage/batch_file_reader.h"
#include "storage/chunk_store_internal.h"
#include "storage/dir_listing.h"

namespace bx::storage {

namespace {

// A record is a few hundred bytes; reading stops past this many, so that a
// huge file under a record's name costs the load no more than this (what
// was read of it does not parse, and recovery sets it aside).
constexpr size_t kMaxRecordBytes = 1 << 20;

// Reads a small file named relative to an open directory into `out`, up to
// just past kMaxRecordBytes; `dir` only names it in errors. A read that
// returns less than asked is taken as the end of a regular file, which
// spares a second call.
Error ReadSmallFileAt(int dirFd, const std::string& dir, const char* name, std::string& out) {
  auto path = [&] { return dir + "/" + name; };
  // Without an access-time update where the owner may skip it: a first
  // read would otherwise dirty every record's inode. Non-blocking, so that
  // a pipe under a record's name reads as empty instead of holding the load;
  // never through a link, which could lead anywhere (a device that never
  // ends, another store's record).
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  UniqueFd fd(::openat(dirFd, name, kFlags | O_NOATIME));
  if (!fd.valid() && errno == EPERM) fd = UniqueFd(::openat(dirFd, name, kFlags));
  if (!fd.valid()) return SysError("open", path(), errno);
  out.clear();
  char buf[4096];
  while (out.size() <= kMaxRecordBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe with nothing in it: as empty as a pipe can be.
      if (errno == EAGAIN) return Error();
      return SysError("read", path(), errno);
    }
    out.append(buf, static_cast<size_t>(n));
    if (n == 0 || static_cast<size_t>(n) < sizeof buf) return Error();
  }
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
      const std::string_view name = folder.name(i);
      if (!name.ends_with(".json")) continue;
      if (folder.isRegular(i)) {
        records.push_back(i);
      } else {
        // A folder, pipe, socket, device or link under a record's name is
        // never a record; recovery sets it aside.
        strayRecords_.emplace_back(name);
      }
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
  const int dirErrno = dirFd.valid() ? 0 : errno;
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
                                      : SysError("open", metaDir_, dirErrno);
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
        // The data file itself: a link in its place is not the chunk's data,
        // wherever it points.
        l.dataOK = ::fstatat(chunksFd.get(), st.dataName.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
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
          // the chunks directory is never let into the index; the record is
          // as unusable as one that does not parse.
          log::Warn("解析分片元数据失败 %s: %v", name, err);
          unreadableRecords_.emplace_back(name);
        }
        continue;
      }
      const std::string_view record(in.records.data() + l.offset, l.length);
      const std::string_view id = ChunkIndex::EncodedID(record);
      // A record under another name than its own, or a second record of one
      // identifier, is not what a delete would remove: recovery moves the
      // first to its own name and sets the second aside.
      const bool ownName = name.size() == id.size() + 5 && name.starts_with(id);
      int64_t old = 0;
      bool replaced = false;
      const ChunkIndex::Rec* rec = chunkMeta_.putEncoded(record, &old, &replaced);
      if (replaced) {
        usedSpace_ = WrapAdd(usedSpace_, -old);
        auto moved = recordFiles_.find(std::string(id));
        if (moved == recordFiles_.end()) {
          shadowedRecords_.emplace_back(std::string(id) + ".json");
        } else {
          shadowedRecords_.push_back(std::move(moved->second));
          recordFiles_.erase(moved);
        }
      }
      if (!ownName) recordFiles_.emplace(id, name);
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

}  // namespace bx::storage
