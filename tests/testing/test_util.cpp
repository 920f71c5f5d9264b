/*
 * Gives tests short-lived resources, bounded polling, whole-file reads and writes, log parsing and
 * page-cache queries. The directory, descriptor capture and socket types acquire in their
 * constructor and release in their destructor, so scope decides how long each lasts. Captured
 * output goes through a temporary file that is read back by path. Set-up failures throw
 * std::runtime_error, while the page-cache query reports failure through its return value.
 */
#include "testing/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bx::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/bxtest.XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = dir;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition that came true during the final sleep, and gives a zero
  // timeout one try.
  return cond();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << data;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/bxcapture.XXXXXX";
  int tmp = ::mkstemp(tmpl);
  if (tmp < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  // The duplicate keeps the original target open so the destructor can put it back.
  saved_ = ::dup(fd_);
  ::dup2(tmp, fd_);
  ::close(tmp);
}

CaptureFd::~CaptureFd() {
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::unlink(file_.c_str());
}

std::string CaptureFd::Text() const {
  return ReadAll(file_);
}

LoopbackSocket::LoopbackSocket(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (listening && ::listen(fd_, 4) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  ::close(fd_);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    // First " [" and last " (" bound the message, so parentheses inside it survive: "T [INFO] up
    // (x) (a.cc:7)" has start 1 and end 15, giving "[INFO] up (x)". Lines lacking either mark are
    // skipped.
    size_t start = line.find(" [");
    size_t end = line.rfind(" (");
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    messages.push_back(line.substr(start + 1, end - start - 1));
  }
  return messages;
}

size_t CachedPages(const std::string& path, size_t first, size_t last) {
  constexpr size_t kPage = 4096;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  // The mapping starts at page 0, so `resident` is indexed by file page: first 2 and last 5 map
  // 20480 bytes and count entries 2 to 4. `first` must not exceed `last`.
  const size_t length = last * kPage;
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return SIZE_MAX;
  std::vector<unsigned char> resident(last);
  const bool ok = ::mincore(map, length, resident.data()) == 0;
  ::munmap(map, length);
  if (!ok) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(resident.begin() + static_cast<std::ptrdiff_t>(first),
                                           resident.end(),
                                           [](unsigned char page) { return (page & 1) != 0; }));
}

bool InMemoryFileSystem(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

}  // namespace bx::testing
