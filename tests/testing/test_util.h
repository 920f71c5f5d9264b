// Helpers shared by the tests: temporary directories and bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bx::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Reads a whole file; "" when it cannot be read.
std::string ReadAll(const std::string& path);

// "[LEVEL] message" of every line the global logger wrote in `log`, in
// order, with the time prefix and the source location cut off.
std::vector<std::string> LogMessages(const std::string& log);

// Writes a whole file, creating or truncating it; aborts the test on failure.
void WriteAll(const std::string& path, const std::string& data);

// `n` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t n, uint32_t seed);

// How many of the 4 KiB pages [first, last) of a file are in the page
// cache; SIZE_MAX when that cannot be told.
size_t CachedPages(const std::string& path, size_t first, size_t last);

// Whether `path` is on a file system kept in memory (tmpfs, ramfs), where
// every page is cached, written directly or not.
bool InMemoryFileSystem(const std::string& path);

// Redirects a file descriptor (1 or 2) into a file while alive, so a test can
// read what was written there.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Everything written so far.
  std::string Text() const;

 private:
  int fd_;
  int saved_;
  std::string file_;
};

// A TCP socket bound to a free loopback port, listening when asked; closed
// on destruction. A bound socket that does not listen keeps its port taken
// without accepting anybody.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace bx::testing
