// A minimal HTTP/1.1 responder on 127.0.0.1 for tests: one thread, one
// connection at a time, one request per connection. Each request is
// answered by the handler's Reply, or held open unanswered until the server
// is destroyed. Every wait inside is bounded.
//
//   FakeHttpServer master([](const auto& req) {
//     return FakeHttpServer::Reply::Status(req.target == "/health" ? 200 : 404);
//   });
//   CheckMasterConnectivity(master.base_url());
//
// Given a certificate, it speaks HTTPS instead (TLS 1.2 or later): a
// connection whose handshake fails is closed without a request, and
// handshakes() counts the ones that succeeded.
//
//   FakeHttpServer master(Always(200), MakeTestCert(ca, "m", {"IP:127.0.0.1"}));
//   master.base_url();   // "https://127.0.0.1:<port>"
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_certs.h"

namespace bx::testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // request line and header lines, as received
    std::string body;  // by Content-Length
    std::string sni;   // the server name the TLS client asked for, if any
  };
  struct Reply {
    Reply() = default;
    Reply(int s, std::string b = "") : status(s), body(std::move(b)) {}  // Reply{404}

    int status = 200;
    std::string body;
    bool never_answer = false;  // accept, read, and then say nothing
    std::string raw;            // when set, sent verbatim instead of a reply

    static Reply Status(int status, std::string body = "") {
      Reply r;
      r.status = status;
      r.body = std::move(body);
      return r;
    }
    static Reply Silent() {
      Reply r;
      r.never_answer = true;
      return r;
    }
    static Reply Raw(std::string bytes) {
      Reply r;
      r.raw = std::move(bytes);
      return r;
    }
  };
  using Handler = std::function<Reply(const Request&)>;

  // With `tls`, the server's certificate and key.
  explicit FakeHttpServer(Handler handler, std::optional<TestCert> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://…" with TLS.
  std::string base_url() const;
  std::vector<Request> requests() const;
  // TLS handshakes completed (0 without TLS).
  int handshakes() const { return handshakes_; }

 private:
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
  };

  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
  std::atomic<int> handshakes_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // connections left unanswered
  std::thread thread_;
};

// A handler that answers every request with `status` and no body.
inline FakeHttpServer::Handler Always(int status) {
  return [status](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{status}; };
}

}  // namespace bx::testing
