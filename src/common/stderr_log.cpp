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

// Ends `line` with a line feed if needed and writes it.
void WriteLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteWhole(line);
  // A rare long line does not stay with the thread.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

}  // namespace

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
