// A small blocking HTTP client over a raw loopback socket for the server
// tests: it sends exactly the bytes a test gives it and parses replies with
// Beast, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace bx::testing {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

inline constexpr milliseconds kWait{5000};

struct Response {
  int status = 0;
  int version = 11;
  std::string head;  // status line and headers as received
  std::string body;
  http::fields fields;
  bool keep_alive = true;

  bool Has(std::string_view name) const { return fields.find(name) != fields.end(); }
  std::string Get(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : std::string(it->value());
  }
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port (or `host`, "::1" for IPv6); nullptr on failure.
  static std::unique_ptr<RawClient> Connect(uint16_t port, const std::string& host = "127.0.0.1") {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<RawClient>(new RawClient(fd));
  }

  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The client's own port, as the server sees it.
  uint16_t LocalPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has arrived; returns everything up to and
  // including it (consumed), or nullopt on close or time-out.
  std::optional<std::string> ReadUntil(std::string_view marker, milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t pos = buf_.find(marker);
      if (pos != std::string::npos) {
        std::string out = buf_.substr(0, pos + marker.size());
        buf_.erase(0, pos + marker.size());
        return out;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Reads one reply. `head_request`: the reply has no body whatever its
  // headers say. nullopt when the connection ends first or time runs out.
  std::optional<Response> ReadResponse(bool head_request = false, milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.eager(true);
    if (head_request) p.skip(true);
    Response r;
    for (;;) {
      boost::beast::error_code ec;
      if (!buf_.empty()) {
        if (r.head.empty()) {
          size_t end = buf_.find("\r\n\r\n");
          if (end != std::string::npos) r.head = buf_.substr(0, end + 4);
        }
        size_t n = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          return std::nullopt;
        }
        if (p.is_done()) break;
        if (n > 0) continue;
      }
      if (!Fill(deadline)) {
        if (!closed_ || !p.got_some()) return std::nullopt;
        // A reply delimited by the end of the connection.
        p.put_eof(ec);
        if (ec || !p.is_done()) return std::nullopt;
        break;
      }
    }
    auto msg = p.release();
    r.status = msg.result_int();
    r.version = msg.version();
    r.keep_alive = msg.keep_alive();
    r.body = std::move(msg.body());
    r.fields = std::move(msg.base());
    return r;
  }

  // Waits for the server to close the connection; the bytes that arrived
  // meanwhile are kept in received().
  bool WaitClosed(milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return closed_;
  }

  const std::string& received() const { return buf_; }
  int fd() const { return fd_; }

 private:
  explicit RawClient(int fd) : fd_(fd) {}

  // Receives more bytes; false on close (closed_ set) or at the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;  // orderly close or reset
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace bx::testing
