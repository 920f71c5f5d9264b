/*
 * Maps a chunk file on demand and can lock that mapping in memory for the caller that claimed the
 * one try. Pin builds on Mapping, goes through residency, budget, mlock and the caller's check in
 * that order, and publishes the outcome in pin_. The destructor undoes what was kept: first the
 * mapping, then the budget charge.
 */
#include "storage/open_chunk.h"

#include <sys/mman.h>
#include <unistd.h>

namespace bx::storage {
namespace {

// True when every page of [map, map + size) is in the page cache.
bool AllResident(const char* map, int64_t size) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page, rounded up: with 4096-byte pages, 4097 bytes need (4097 + 4095) / 4096 = 2.
  std::vector<unsigned char> in((static_cast<size_t>(size) + page - 1) / page);
  if (::mincore(const_cast<char*>(map), static_cast<size_t>(size), in.data()) != 0) return false;
  for (unsigned char c : in) {
    if ((c & 1) == 0) return false;
  }
  return true;
}

}  // namespace

OpenChunk::~OpenChunk() {
  if (map_ != nullptr) ::munmap(map_, mapLength_);  // unlocks it too
  if (locked_ > 0) budget_->Give(locked_);
}

const char* OpenChunk::Mapping(int64_t size) const {
  // The first call's size fixes the mapping, and its failure is final too; Pin therefore compares
  // its own size with mapLength_.
  std::call_once(mapOnce_, [&] {
    if (size <= 0 || !Fd.valid()) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, Fd.get(), 0);
    if (p == MAP_FAILED) return;
    map_ = p;
    mapLength_ = static_cast<size_t>(size);
  });
  return static_cast<const char*>(map_);
}

bool OpenChunk::ClaimPin() const {
  int state = kUnpinned;
  return pin_.compare_exchange_strong(state, kPinning, std::memory_order_acq_rel);
}

bool OpenChunk::Pin(int64_t size, const std::shared_ptr<PinBudget>& budget,
                    const std::function<bool(const char*)>& check) const {
  const char* map = Mapping(size);
  // Take comes last, so a failure before it has nothing to give back.
  bool locked = map != nullptr && static_cast<size_t>(size) <= mapLength_ &&
                AllResident(map, size) && budget->Take(size);
  if (locked && ::mlock(map, static_cast<size_t>(size)) != 0) {
    budget->Give(size);
    locked = false;
  }
  const bool ok = locked && check(map);
  if (locked && !ok) {
    ::munlock(map, static_cast<size_t>(size));
    budget->Give(size);
  } else if (ok) {
    budget_ = budget;
    locked_ = size;
  }
  pin_.store(ok ? kVerified : kNotPinned, std::memory_order_release);
  return ok;
}

}  // namespace bx::storage
