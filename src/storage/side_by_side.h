// Runs a few blocking calls (flushes) at once so that their waits overlap.
//
//   Error err = SideBySide(2, [&](size_t i) { return files[i]->Sync(); });
//
// fn(0) runs on the calling thread, the others on helper threads that are
// kept once made: making a thread costs tens of microseconds, about what a
// small chunk's flush itself costs on a fast disk.
#pragma once

#include <cstddef>
#include <functional>

#include "common/error.h"

namespace bx::storage {

// Runs fn(0) ... fn(n - 1) side by side and returns, once all have ended,
// the failure of the lowest index that failed. Never runs two calls on one
// helper at once; with no helper to be had, the rest run one after another
// on the calling thread.
Error SideBySide(size_t n, const std::function<Error(size_t)>& fn);

}  // namespace bx::storage
