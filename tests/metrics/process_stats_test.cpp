#include "metrics/process_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace bx::metrics {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Open descriptors found without /proc: every number up to the limit that
// the kernel knows as a descriptor.
int64_t ProbeOpenDescriptors() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t top = std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20);
  int64_t n = 0;
  for (rlim_t fd = 0; fd < top; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
  }
  return n;
}

// Mapping memory makes it virtual only; writing to it makes it resident.
// Resident memory must follow the second, in bytes.
TEST(ProcessStatsTest, ResidentMemoryFollowsTouchedPagesInBytes) {
  const int64_t atStart = ResidentMemoryBytes();
  EXPECT_GT(atStart, 1 * kMiB);  // a test executable with its libraries

  constexpr size_t kSize = 64 * kMiB;
  void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const int64_t mapped = ResidentMemoryBytes();
  EXPECT_LT(mapped - atStart, 16 * kMiB);

  auto* bytes = static_cast<volatile char*>(map);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < kSize; i += page) bytes[i] = 1;
  const int64_t touched = ResidentMemoryBytes();
  EXPECT_GE(touched - mapped, 48 * kMiB);
  EXPECT_LE(touched - mapped, 96 * kMiB);

  ASSERT_EQ(::munmap(map, kSize), 0);
  EXPECT_LE(ResidentMemoryBytes(), touched - 48 * kMiB);
}

// The count is exact, leaving out the descriptor that reading it takes,
// and follows descriptors as they are opened, wherever they land, and
// closed.
TEST(ProcessStatsTest, OpenDescriptorsCountsEveryDescriptorExactly) {
  const int64_t base = OpenDescriptors();
  EXPECT_EQ(base, ProbeOpenDescriptors());
  EXPECT_GE(base, 3);  // at least the standard streams

  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const int high = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 1000);
  ASSERT_GE(high, 1000);
  fds.push_back(high);
  EXPECT_EQ(OpenDescriptors(), base + 6);
  EXPECT_EQ(OpenDescriptors(), ProbeOpenDescriptors());

  for (int fd : fds) ::close(fd);
  EXPECT_EQ(OpenDescriptors(), base);
}

}  // namespace
}  // namespace bx::metrics
