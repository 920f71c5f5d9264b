// The plain line logger of the HTTP layer: the access log and the panic log
// write here instead of through the leveled global logger.
//
// Each line goes to standard error as "2006/01/02 15:04:05 <text>\n" (local
// date and time). A line of up to PIPE_BUF bytes goes out in one write(),
// which the kernel keeps whole on files, pipes and terminals, so such lines
// never interleave; longer lines are written under a lock, which keeps them
// apart from each other (on a pipe, a short line may land inside one).
//
//   StderrLogf("[%s] %s %s - %d (%v)", method, path, addr, status, elapsed);
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "common/format.h"

namespace bx {

// Writes `text` as one line with the date-time prefix; a line feed is added
// unless the text already ends with one.
void StderrLog(std::string_view text);

// As StderrLog of FormatArgs(fmt, args), formatted straight into the line.
void StderrLogArgs(std::string_view fmt, std::span<const FmtArg> args);

// Lets the calling thread hold its lines and write them together, one
// write() for many lines under load. While `schedule` is set, each line is
// kept; the first one kept since the last write calls `schedule`, which must
// make FlushStderrLines run on this thread soon: an event loop posts it
// behind the work already ready, so that one write carries the lines of all
// it served in that turn. Held lines are written in order, in pieces of
// whole lines of at most PIPE_BUF bytes, so that they never interleave with
// other writers' lines; past 64 KiB held they are written at once. A line
// is lost only if the process dies between its request and the end of that
// turn. HoldStderrLines({}) writes what is held and stops holding.
void HoldStderrLines(std::function<void()> schedule);
void FlushStderrLines();

template <class... A>
void StderrLogf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    StderrLogArgs(fmt, {});
  } else {
    const FmtArg captured[] = {FmtArg(a)...};
    StderrLogArgs(fmt, captured);
  }
}

}  // namespace bx
