// Directory listings for the full load: every name of a folder read with
// large getdents64 calls, and put into name order, in memory that goes back
// to the system as a whole once the load is done.
#pragma once

#include <dirent.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace bx::storage {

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

// The names in one directory, read with large getdents64 calls, in the
// order the directory gives them.
struct DirListing {
  MappedArray<char> names;  // each name followed by a NUL
  MappedArray<uint32_t> offsets;
  // Each entry's kind as the directory reports it (DT_REG, DT_DIR, DT_LNK...),
  // asked of the entry itself, never of a link's target, where the file
  // system does not say.
  MappedArray<unsigned char> type;
  bool isRegular(uint32_t i) const { return type[i] == DT_REG; }
  uint32_t size() const { return static_cast<uint32_t>(offsets.size()); }
  const char* cname(uint32_t i) const { return names.data() + offsets[i]; }
  std::string_view name(uint32_t i) const {
    const uint32_t end =
        i + 1 < offsets.size() ? offsets[i + 1] - 1 : static_cast<uint32_t>(names.size() - 1);
    return std::string_view(names.data() + offsets[i], end - offsets[i]);
  }
};

// Every name in the folder at `path` but "." and "..", in the folder's own
// order. Errors as FileSystem::ListDir reports them.
Result<DirListing> ListNames(const std::string& path);

// Orders `names` (positions in `listing`) by name, compared as byte strings.
void SortByName(const DirListing& listing, MappedArray<uint32_t>& names);

// The names at `order` in `listing`, copied in that order.
DirListing InOrder(const DirListing& listing, const MappedArray<uint32_t>& order);

}  // namespace bx::storage
