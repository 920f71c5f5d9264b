#include "common/stderr_log.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>
#include <mutex>
#include <string>

#include "common/fileutil.h"

namespace bx {

namespace {
std::mutex& StderrMutex() {
  static std::mutex mu;
  return mu;
}

// The line being written by this thread, its storage kept from one line to
// the next (a busy server writes one per request).
std::string& LineBuffer() {
  thread_local std::string line;
  return line;
}

// Starts `line` with the date-time prefix of the current second.
void StartLine(std::string& line) {
  // The prefix changes once a second: each thread keeps its last one, which
  // spares a busy server the time-zone conversion (and its lock) per line.
  struct Prefix {
    std::time_t second = -1;
    char text[32];
    size_t size = 0;
  };
  thread_local Prefix prefix;
  const std::time_t now = std::time(nullptr);
  if (now != prefix.second) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    prefix.size = std::strftime(prefix.text, sizeof prefix.text, "%Y/%m/%d %H:%M:%S ", &tm);
    prefix.second = now;
  }
  line.assign(prefix.text, prefix.size);
}

// Writes `rest` as one piece where the kernel allows it.
void WriteWhole(std::string_view rest) {
  if (rest.size() <= PIPE_BUF) {
    // One write() of a short line stays whole on a pipe, a file or a
    // terminal, so the usual line needs no lock (under load, the threads
    // would queue on it for every request).
    ssize_t written;
    do {
      written = ::write(STDERR_FILENO, rest.data(), rest.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<size_t>(written) == rest.size()) return;
    rest.remove_prefix(static_cast<size_t>(written));  // only when the device is full or similar
  }
  std::lock_guard lock(StderrMutex());
  (void)WriteAll(STDERR_FILENO, rest);
}

// Lines this thread holds for FlushStderrLines.
struct HeldLines {
  std::function<void()> schedule;  // empty: lines are written at once
  std::string text;                // whole lines, in order
  bool scheduled = false;
};
HeldLines& Held() {
  thread_local HeldLines held;
  return held;
}
constexpr size_t kHeldMax = 64 * 1024;

// Writes `text` (whole lines) in pieces of whole lines of at most PIPE_BUF
// bytes; a longer line goes alone.
void WriteLines(std::string_view text) {
  while (!text.empty()) {
    size_t cut = 0;  // end of the last whole line that fits
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);  // every held line ends with one
      const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      if (end > PIPE_BUF && cut > 0) break;
      cut = end;
      if (end > PIPE_BUF) break;  // one long line, alone
      at = end;
    }
    WriteWhole(text.substr(0, cut));
    text.remove_prefix(cut);
  }
}

// Ends `line` with a line feed if needed and writes it, or holds it.
void WriteLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  HeldLines& held = Held();
  if (held.schedule) {
    held.text += line;
    if (held.text.size() >= kHeldMax) {
      FlushStderrLines();
    } else if (!held.scheduled) {
      held.scheduled = true;
      held.schedule();
    }
  } else {
    WriteWhole(line);
  }
  // A rare long line does not stay with the thread.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

}  // namespace

void HoldStderrLines(std::function<void()> schedule) {
  FlushStderrLines();
  Held().schedule = std::move(schedule);
}

void FlushStderrLines() {
  HeldLines& held = Held();
  held.scheduled = false;
  if (held.text.empty()) return;
  WriteLines(held.text);
  held.text.clear();
  if (held.text.capacity() > kHeldMax) std::string().swap(held.text);
}

void StderrLog(std::string_view text) {
  std::string& line = LineBuffer();
  StartLine(line);
  line.append(text);
  WriteLine(line);
}

void StderrLogArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string& line = LineBuffer();
  StartLine(line);
  AppendFormatArgs(line, fmt, args);
  WriteLine(line);
}

}  // namespace bx
