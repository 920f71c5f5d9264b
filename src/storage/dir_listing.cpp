#include "storage/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "common/fileutil.h"
#include "common/usable_cores.h"

namespace bx::storage {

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
      unsigned char type = d->type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd.get(), d->name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
      }
      out.offsets.push_back(static_cast<uint32_t>(out.names.size()));
      out.names.append(name.data(), name.size() + 1);  // with its NUL
      out.type.push_back(type);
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
  out.type.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(listing.cname(order[i + kAhead]));
    const std::string_view name = listing.name(order[i]);
    out.offsets[i] = static_cast<uint32_t>(out.names.size());
    out.names.append(name.data(), name.size() + 1);  // with its NUL
    out.type[i] = listing.type[order[i]];
  }
  return out;
}

}  // namespace bx::storage
