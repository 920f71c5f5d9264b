/*
 * Raises the soft descriptor limit and works out how many connections fit under a given limit.
 */
#include "common/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace bx {

namespace {

// The kernel's ceiling for any process's limit.
rlim_t NrOpen() {
  rlim_t n = 1 << 20;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long v = 0;
    // The fallback of 1048576 stays when no positive number can be read.
    if (std::fscanf(f, "%lu", &v) == 1 && v > 0) n = v;
    std::fclose(f);
  }
  return n;
}

}  // namespace

int64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? NrOpen() : lim.rlim_max;
  if (want > lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    // A refused raise leaves lim as it was read, so the result is still the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return static_cast<int64_t>(lim.rlim_cur);
}

int64_t DefaultMaxConnections(int64_t limit) {
  // 1024 keeps back 256 and leaves 768; 65536 keeps back 4096 and leaves 61440; 200 would go
  // negative and gives 16.
  const int64_t reserve = std::max<int64_t>(256, limit / 16);
  return std::max<int64_t>(16, limit - reserve);
}

}  // namespace bx
