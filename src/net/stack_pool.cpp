#include "net/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cerrno>
#include <utility>

namespace bx::net::internal {

namespace {

size_t PageSize() {
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return kPage;
}

void Unmap(const boost::context::stack_context& sctx) {
  ::munmap(static_cast<char*>(sctx.sp) - sctx.size, sctx.size);
}

}  // namespace

StackPool::StackPool(size_t bytes, size_t keep)
    : size_(((bytes + PageSize() - 1) / PageSize() + 1) * PageSize()), keep_(keep) {
  idle_.reserve(keep_);  // Give never allocates
}

StackPool::~StackPool() {
  for (const auto& sctx : idle_) Unmap(sctx);
}

std::optional<boost::context::stack_context> StackPool::Take() {
  boost::context::stack_context sctx;
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      sctx = idle_.back();
      idle_.pop_back();
    }
  }
  if (sctx.sp == nullptr) {
    void* vp = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (vp == MAP_FAILED) return std::nullopt;
    // Splitting off the guard page takes a map of its own, and may fail.
    if (::mprotect(vp, PageSize(), PROT_NONE) != 0) {
      const int e = errno;
      ::munmap(vp, size_);
      errno = e;
      return std::nullopt;
    }
    sctx.size = size_;
    sctx.sp = static_cast<char*>(vp) + size_;
  }
#if defined(__SANITIZE_ADDRESS__)
  // A stack unwound by an exception leaves its frames' redzones marked in
  // the sanitizer's shadow; the next coroutine on this memory starts clean.
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(sctx.sp) - sctx.size + PageSize(),
                              sctx.size - PageSize());
#endif
  return sctx;
}

void StackPool::Give(boost::context::stack_context sctx) noexcept {
  {
    MutexLock lock(mu_);
    if (idle_.size() < keep_) {
      idle_.push_back(sctx);
      return;
    }
  }
  Unmap(sctx);
}

}  // namespace bx::net::internal
