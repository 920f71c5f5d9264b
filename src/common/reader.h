// A byte stream read to its end: the one definition shared by the chunk
// store (which consumes upload bodies) and the HTTP layer (which produces
// them from a connection, possibly suspending a coroutine inside Read).
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"

namespace bx {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf. Returns the count read; 0 (for a
  // non-empty buf) means the stream has ended. A failure is an error value.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

}  // namespace bx
