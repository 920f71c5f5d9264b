// Raw loopback sockets for tests that misbehave on purpose: send any bytes,
// stop half-way, reset the connection, read until the server closes, and
// count a process's open descriptors. Every wait is bounded.
//
//   RawConn c(port);
//   c.Send("GET / HTTP/1.1\r\n");          // and never finish the header
//   RawRead r = c.ReadUntilClosed(5s);     // r.closed: the server hung up
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/node_harness.h"

namespace bx::testing {

struct RawRead {
  std::string data;     // everything received
  bool closed = false;  // the peer closed (FIN or reset) before the time ran out
};

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends everything (blocking); false when the connection broke.
  bool Send(std::string_view data) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  // No more bytes from us; the server sees the end of the stream.
  void HalfClose() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the peer closes or `timeout` passes.
  RawRead ReadUntilClosed(std::chrono::milliseconds timeout) {
    RawRead out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.data.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // True when the peer has closed: a read would see the end or a reset now.
  bool PeerClosed() {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0;
  }

 private:
  int fd_ = -1;
};

// The status of the first reply in `raw` ("HTTP/1.1 404 ..." -> 404); 0 when
// there is none.
inline int StatusOf(std::string_view raw) {
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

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
