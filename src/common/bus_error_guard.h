// Reading a file through a mapping raises SIGBUS when the file has shrunk
// below the pages read, which would end the process. Code that reads a
// mapping of a file it does not control runs under this guard instead, and
// learns that the read was cut short.
//
//   bool whole = RunGuardedAgainstBusError([&] { crc = Crc32c(map + at, n); });
//
// The guarded code must not yield, allocate or hold locks: a bus error
// jumps straight out of it. Bus errors anywhere else keep their usual
// effect.
#pragma once

#include <utility>

namespace bx {

// Runs fn(arg); false when a bus error cut it short.
bool RunGuardedAgainstBusErrorImpl(void (*fn)(void*), void* arg);

template <typename F>
bool RunGuardedAgainstBusError(F&& f) {
  return RunGuardedAgainstBusErrorImpl(
      [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
}

}  // namespace bx
