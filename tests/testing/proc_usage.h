// What a running process holds, read from /proc: open descriptors, memory
// maps, resident memory. Every wait is bounded.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/test_util.h"

namespace bx::testing {

// Open descriptors of process `pid`; -1 when /proc cannot be read.
inline int CountOpenFds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

// A "<field>: N kB" figure of /proc/<pid>/status (VmRSS, VmHWM); -1 when
// it cannot be read.
inline long ProcStatusKib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Memory maps of process `pid` (lines of /proc/<pid>/maps); -1 when it
// cannot be read.
inline int CountMaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return -1;
  int count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

// Waits (bounded) until `pid` has at most `limit` descriptors open.
inline bool WaitFdsAtMost(pid_t pid, int limit, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return CountOpenFds(pid) <= limit; }, timeout);
}

}  // namespace bx::testing
