#include "storage/open_chunk.h"

#include <sys/mman.h>

namespace bx::storage {

OpenChunk::~OpenChunk() {
  if (map_ != nullptr) ::munmap(map_, mapLength_);
}

const char* OpenChunk::Mapping(int64_t size) const {
  std::call_once(mapOnce_, [&] {
    if (size <= 0 || !Fd.valid()) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, Fd.get(), 0);
    if (p == MAP_FAILED) return;
    map_ = p;
    mapLength_ = static_cast<size_t>(size);
  });
  return static_cast<const char*>(map_);
}

}  // namespace bx::storage
