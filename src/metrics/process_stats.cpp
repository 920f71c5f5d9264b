/*
 * Reads two figures of the running process from Linux's /proc, afresh on each call.
 */
#include "metrics/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace bx::metrics {

int64_t ResidentMemoryBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // statm counts pages, not bytes: 2560 resident pages of 4096 bytes give 10485760.
  return resident * ::sysconf(_SC_PAGESIZE);
}

int64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace bx::metrics
