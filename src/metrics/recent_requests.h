// Requests of the last minute, in one-second slots: how many, and how long
// they took. Feeds the status page, which shows the node's recent load
// without a Prometheus server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/mutex.h"

namespace bx::metrics {

class RecentRequests {
 public:
  static constexpr int kWindowSeconds = 60;

  struct Summary {
    uint64_t Count = 0;         // requests that ended within the window
    int64_t WindowSeconds = 0;  // the window's length (shorter right after start)
    int64_t MeanMicros = 0;     // mean latency, 0 without requests
    int64_t MaxMicros = 0;      // longest latency
  };

  RecentRequests() : start_(std::chrono::steady_clock::now()) {}

  // Counts a request that ended at `now` after `elapsed`.
  void Add(std::chrono::steady_clock::duration elapsed,
           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The requests of the `kWindowSeconds` seconds up to `now`.
  Summary Read(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  struct Slot {
    int64_t second = -1;  // seconds since start_ this slot holds
    uint64_t count = 0;
    int64_t sumNanos = 0;
    int64_t maxNanos = 0;
  };
  int64_t secondOf(std::chrono::steady_clock::time_point t) const;

  const std::chrono::steady_clock::time_point start_;
  mutable Mutex mu_;
  std::array<Slot, kWindowSeconds> slots_ GUARDED_BY(mu_){};
};

}  // namespace bx::metrics
