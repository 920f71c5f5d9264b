// A small blocking HTTP/1.1 client for the node's calls to the master node.
//
// Every call opens its own connection on its own I/O context, so one client
// may be used from several threads at once. The time-out covers the whole
// request: name resolution, connecting, the TLS handshake, sending, and
// receiving the status, headers and body. Addresses are
// "http://host[:port][/path]" or "https://host[:port][/path]".
//
// An https:// call speaks TLS 1.2 or later over the same connection. The
// server's certificate must chain to a trusted CA (the system's store, or
// only the certificates of TlsClientOptions::CAFile) and name the host of the
// address: a DNS name is sent as SNI and matched against the certificate's
// DNS names, an IP address is matched against its IP addresses only. The
// trusted certificates are loaded once per client, at its first https://
// call or TlsError(), whichever comes first; a client that only speaks
// http:// never loads them.
//
//   HttpClient client(std::chrono::seconds(5));
//   Result<HttpResponse> r = client.Get("http://127.0.0.1:9000/health");
//   if (!r) log::Warn("%v", r.error());   // says which failure it was
//
//   HttpClient tls(std::chrono::seconds(5), TlsClientOptions{.CAFile = "/etc/bx/ca.pem"});
//   if (Error err = tls.TlsError(); err.Failed()) log::Fatal("%v", err);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http_types.h"

namespace bx::net {

struct HttpResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
};

// How an https:// server is trusted.
struct TlsClientOptions {
  // A PEM file whose certificates are the only ones trusted to vouch for the
  // server (any of them, a root or an intermediate); empty: the system's
  // default trust store (which SSL_CERT_FILE and SSL_CERT_DIR can move).
  std::string CAFile;
};

class HttpClient {
 public:
  // Replies with a larger body are refused.
  static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

  explicit HttpClient(std::chrono::milliseconds timeout, const TlsClientOptions& tls = {});

  // Why https:// calls cannot be made, e.g. `tls: cannot load CA file
  // /etc/bx/ca.pem: open /etc/bx/ca.pem: no such file or directory`; the
  // empty error when they can. Every https:// call fails with it too;
  // http:// calls are not affected.
  Error TlsError() const;

  Result<HttpResponse> Get(const std::string& url);
  // Sends `body` with the given Content-Type (e.g. "application/json").
  Result<HttpResponse> Post(const std::string& url, std::string_view content_type,
                            std::string body);
  // Like Get, but done once the status and headers have arrived: the body is
  // neither awaited nor read (HttpResponse::Body stays empty).
  Result<HttpResponse> GetStatus(const std::string& url);

  // Errors read like `Get "http://h:1/health": dial tcp 127.0.0.1:1:
  // connect: connection refused`, `Post "…": malformed address: …`,
  // `Get "…": request timed out after 5s (Client.Timeout exceeded while
  // awaiting headers)`, `Get "https://…": tls: failed to verify certificate:
  // certificate has expired` or `Get "https://…": tls: handshake failed:
  // wrong version number`.
  Result<HttpResponse> Do(std::string_view method, const std::string& url,
                          std::string_view content_type, std::string body, bool read_body = true);

 private:
  struct TlsSetup;

  // Made once, at first use, and only read afterwards, so calls on several
  // threads share it; copies of the client share it too.
  TlsSetup& Tls() const;

  std::chrono::milliseconds timeout_;
  std::shared_ptr<TlsSetup> tls_;
};

}  // namespace bx::net
