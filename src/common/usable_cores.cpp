/*
 * Counts the CPUs in the affinity mask, else asks the standard library.
 */
#include "common/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace bx {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency() may return 0 when unknown; max raises that to 1.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace bx
