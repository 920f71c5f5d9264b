// Small file-system helpers over POSIX calls that report failures as
// SystemError values ("open /a/b: no such file or directory").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace bx {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR.
Error WriteAll(int fd, std::string_view data);

// Creates `path` and every missing parent with mode 0755; an existing
// directory is fine.
Error MkdirAll(const std::string& path);

// Creates or truncates `path` with `mode` and writes `data` into it.
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace bx
