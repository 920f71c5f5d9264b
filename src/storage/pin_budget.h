// How many bytes of chunk files the store may lock in memory at once.
//
// A chunk whose whole file is locked in memory and was checked against its
// block checksums needs no further check while it stays locked: its pages
// cannot be dropped and read back from the disk in between. The budget
// bounds the memory taken from the page cache's reclaim that way.
#pragma once

#include <atomic>
#include <cstdint>

namespace bx::storage {

class PinBudget {
 public:
  explicit PinBudget(int64_t bytes) : left_(bytes) {}
  PinBudget(const PinBudget&) = delete;
  PinBudget& operator=(const PinBudget&) = delete;

  // Takes `bytes` from the budget; false (nothing taken) when too few are
  // left.
  bool Take(int64_t bytes) {
    int64_t left = left_.load(std::memory_order_relaxed);
    do {
      if (bytes <= 0 || left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(int64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t Left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> left_;
};

}  // namespace bx::storage
