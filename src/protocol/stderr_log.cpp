/*
 * Builds each log line whole in memory, then writes it to standard error while holding one
 * process-wide mutex.
 */
#include "protocol/stderr_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "common/fileutil.h"

namespace bx::protocol {

namespace {
std::mutex& StderrMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void StderrLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The formatted prefix takes 20 characters plus the terminator, so it fits in 32.
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);

  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';

  std::lock_guard lock(StderrMutex());
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace bx::protocol
