/*
 * Wraps POSIX file calls so that failures come back as system errors that carry the errno.
 * Whole-file reads and writes hold their descriptor in a UniqueFd, so early returns close it too.
 */
#include "common/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "", errno);
    }
    // A write may take only part of the data: 3 bytes of 10 leave 7 for the next turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error MkdirAll(const std::string& path) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this one.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/a/b/" is trimmed to "/a/b" and recurses into "/a", whose slash is at 0, so the recursion
  // ends there. A name without a slash has no parent to create.
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(trimmed.substr(0, slash)); err.Failed()) return err;
  }
  if (::mkdir(trimmed.c_str(), 0755) != 0) {
    // The stat below may overwrite errno, so the value from mkdir is kept for the report.
    int e = errno;
    // Another task may have created it meanwhile.
    if (e == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, e);
  }
  return Error();
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return SysError("open", path, errno);
  if (Error err = WriteAll(fd.get(), data); err.Failed()) {
    // WriteAll knows only the descriptor, so its errno is moved into an error that names the path.
    // As<SystemError> finds one because WriteAll fails only through SysError.
    return SysError("write", path, err.As<SystemError>()->Errno());
  }
  // Closing by hand lets a failure at close be reported; release keeps the destructor from closing
  // the same number again.
  if (::close(fd.release()) != 0) return SysError("close", path, errno);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop reads until the end, so a file that grows or
  // reports size 0 is still read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace bx
