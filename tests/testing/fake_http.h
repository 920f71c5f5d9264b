// In-memory stand-ins for the two sides of an HTTP exchange, for unit tests
// of handlers and middlewares that need no socket; and a loopback server for
// tests that want the real server in between.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/reader.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "testing/http_call.h"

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

  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count, net::SendCheck* check) override {
    ++send_file_calls;
    return net::ResponseWriter::SendFile(fd, offset, count, check);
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
    req.Method = std::move(method);
    size_t q = target.find('?');
    req.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    req.RemoteAddr = "127.0.0.1:54321";
    if (declare_length) req.ContentLength = static_cast<int64_t>(body_size);
    req.Body = &reader;
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  size_t body_size;
  StringReader reader;
  net::Request req;
};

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

  uint16_t port() const { return port_; }

  // One request through HttpCall (the bound of a read here is 5 s); a
  // failure of the test unless a complete reply arrives and the connection
  // then closes as the request asks.
  HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {}) {
    HttpReply r = HttpCall(port_, method, target, body, headers, kReplyWait);
    EXPECT_TRUE(r.ok) << "no complete reply to " << method << " " << target << ": " << r.head;
    return r;
  }

 private:
  net::HttpServer server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bx::testing
