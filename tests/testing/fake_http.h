// In-memory stand-ins for the two sides of an HTTP exchange, for unit tests
// of handlers and middlewares that need no socket; and a loopback server with
// a raw client for tests that want the real server in between.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/fileutil.h"
#include "common/reader.h"
#include "net/http_server.h"
#include "net/http_types.h"

namespace bx::testing {

// A reader over a fixed text; optionally fails once `fail_after` bytes have
// been delivered, the way a dropped connection would.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::optional<size_t> fail_after = std::nullopt)
      : data_(std::move(data)), fail_after_(fail_after) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t end = fail_after_ ? std::min(*fail_after_, data_.size()) : data_.size();
    if (pos_ >= end && fail_after_) return Fail(NewError("connection reset by peer"));
    size_t n = std::min(buf.size(), end - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::optional<size_t> fail_after_;
  size_t pos_ = 0;
};

// Records what a handler wrote: the status of the first WriteHeader, the
// headers as they were at that moment, and the body.
class FakeResponseWriter : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    ++write_header_calls;
    if (status_) return;
    status_ = status;
    sent_header = header_;
  }

  Result<size_t> Write(std::string_view data) override {
    if (!status_) WriteHeader(200);
    body += data;
    return data.size();
  }

  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override {
    ++send_file_calls;
    return net::ResponseWriter::SendFile(fd, offset, count);
  }

  // The status sent, or 0 when nothing was sent.
  int status() const { return status_.value_or(0); }

  net::Headers sent_header;
  std::string body;
  int write_header_calls = 0;
  int send_file_calls = 0;

 private:
  net::Headers header_;
  std::optional<int> status_;
};

// A request with a body read from memory. The target may carry a query.
struct FakeRequest {
  FakeRequest(std::string method, std::string_view target, std::string body = "",
              bool declare_length = true)
      : body_size(body.size()), reader(std::move(body)) {
    req.method = std::move(method);
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.remote_addr = "127.0.0.1:54321";
    if (declare_length) req.content_length = static_cast<int64_t>(body_size);
    req.body = &reader;
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  size_t body_size;
  StringReader reader;
  net::Request req;
};

// One reply as the client sees it.
struct Reply {
  int status = 0;
  net::Headers header;
  std::string body;  // de-chunked; may be shorter than Content-Length
};

// Sends one raw request on a new loopback connection and reads the reply
// until the server closes the connection (the request asks it to).
inline Reply Exchange(uint16_t port, const std::string& request) {
  Reply reply;
  bx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return reply;
  }
  EXPECT_FALSE(bx::WriteAll(fd.get(), request).Failed());
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ADD_FAILURE() << "read: " << std::strerror(errno);  // time-out included
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ADD_FAILURE() << "no reply head in: " << raw;
    return reply;
  }
  std::string_view head(raw.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    size_t colon = field.find(':');
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.header.Add(field.substr(0, colon), value);
  }
  std::string_view body(raw);
  body.remove_prefix(head_end + 4);
  if (reply.header.Get("Transfer-Encoding") != "chunked") {
    reply.body = std::string(body);
    return reply;
  }
  for (;;) {
    size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0 || size > body.size()) break;
    reply.body.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
  return reply;
}

// A handler served by a real HTTP server on a loopback port, shut down when
// the object goes.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::Handler handler)
      : server_("127.0.0.1:0", std::move(handler),
                net::ServerOptions{.ReadTimeout = std::chrono::seconds(5),
                                   .WriteTimeout = std::chrono::seconds(5),
                                   .IdleTimeout = std::chrono::seconds(5),
                                   .Threads = 2}) {
    auto port = server_.Listen();
    EXPECT_TRUE(port) << port.error().Text();
    port_ = port.value_or(0);
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoopbackServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread_.join();
  }

  // A body gets a Content-Length unless `headers` declare chunked transfer
  // (the body must then be chunked already). Unless `ask_close` is false the
  // request asks the server to close the connection after the reply; the
  // reply is read until the connection closes either way.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::map<std::string, std::string>& headers = {}, bool ask_close = true) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool chunked = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      chunked = chunked || (k == "Transfer-Encoding" && v == "chunked");
    }
    if (!chunked && (!body.empty() || method == "POST")) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += ask_close ? "Connection: close\r\n\r\n" : "\r\n";
    req += body;
    return Exchange(port_, req);
  }

 private:
  net::HttpServer server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bx::testing
