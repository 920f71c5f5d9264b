// The plain line logger of the HTTP layer: the access log and the panic log
// write here instead of through the leveled global logger.
//
// Each line goes to standard error as "2006/01/02 15:04:05 <text>\n" (local
// date and time), in one write under a lock, so lines written at the same
// moment by different requests never interleave.
//
//   StderrLogf("[%s] %s %s - %d (%v)", method, path, addr, status, elapsed);
#pragma once

#include <string_view>

#include "common/format.h"

namespace bx::protocol {

// Writes `text` as one line with the date-time prefix; a line feed is added
// unless the text already ends with one.
void StderrLog(std::string_view text);

template <class... A>
void StderrLogf(std::string_view fmt, const A&... a) {
  StderrLog(Format(fmt, a...));
}

}  // namespace bx::protocol
