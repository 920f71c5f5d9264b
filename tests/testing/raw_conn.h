// One loopback TCP connection for tests that speak HTTP byte by byte,
// including clients that misbehave on purpose: send any bytes, stop
// half-way, reset the connection, read until a marker or until the server
// closes, and read one reply through Beast's parser. Every wait is bounded.
//
//   RawConn c(port);                       // or RawConn(port, "::1")
//   c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
//   HttpReply r = c.ReadReply();           // r.ok: a complete reply arrived
//   c.Send("GET / HTTP/1.1\r\n");          // and never finish the header
//   bool closed = c.WaitClosed(5s);        // what came meanwhile: c.received()
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace bx::testing {

// What a TLS client trusts and shows (PEM text).
struct TlsClientConfig {
  std::string CAPem = {};                // trusted roots; empty: verify nothing
  std::string CertPem = {};              // client certificate; empty: none
  std::string KeyPem = {};               // its key
  std::string ServerName = "localhost";  // sent as SNI and checked in the certificate
};

// The default bound on a read.
inline constexpr std::chrono::milliseconds kReplyWait{5000};

// One reply as the client saw it. When it is incomplete, the fields hold
// what had arrived: the status once the head was in, the body read so far.
struct HttpReply {
  int status = 0;  // 0 when no reply head arrived
  // The status line and header fields as received, blank line included.
  std::string head;
  // The header fields in the order received.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;         // de-chunked; empty for a reply to HEAD
  bool keep_alive = false;  // the server keeps the connection open after this reply
  bool ok = false;          // a complete reply arrived

  // Header lookup by name in any case; Get gives "" when the field is absent.
  bool Has(std::string_view name) const;
  std::string Get(std::string_view name) const;
};

class RawConn {
 public:
  // Connects to `host` (IPv4 or IPv6 digits) on `port`; ok() tells whether
  // it did. Nagle's delay is off: every Send leaves at once.
  explicit RawConn(int port, const std::string& host = "127.0.0.1");
  // The same on the heap; nullptr when the connection cannot be made.
  static std::unique_ptr<RawConn> Connect(int port, const std::string& host = "127.0.0.1");
  ~RawConn();
  RawConn(RawConn&& other) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  RawConn& operator=(RawConn&&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The client's own port, as the server sees it.
  uint16_t LocalPort() const;

  // Makes the connection TLS: handshakes within `timeout`; from then on
  // Send and every read go through TLS. False (with the reason in `why`)
  // when the handshake fails; with TLS 1.3 a server that refuses the
  // client's certificate may only say so on the first read.
  bool StartTls(const TlsClientConfig& config, std::string* why = nullptr,
                std::chrono::milliseconds timeout = kReplyWait);
  // The common name of the server certificate's subject; "" without TLS.
  std::string PeerCommonName() const;

  // Sends everything (blocking); false when the connection broke.
  bool Send(std::string_view data);
  // No more bytes from us; the server sees the end of the stream.
  void HalfClose();
  // Over TLS: sends the close notice and nothing else; the TCP connection
  // stays open both ways.
  void CloseNotify();
  // Closes with a reset instead of a FIN.
  void Reset();
  void Close();

  // Reads until `marker` has arrived; returns everything up to and including
  // it (consumed), or nullopt on close or time-out.
  std::optional<std::string> ReadUntil(std::string_view marker,
                                       std::chrono::milliseconds timeout = kReplyWait);
  // Reads exactly one reply, leaving whatever follows it for the next read.
  // `head_request`: the reply has no body whatever its headers say. A reply
  // delimited by the end of the connection is complete when the server
  // closes.
  HttpReply ReadReply(bool head_request = false, std::chrono::milliseconds timeout = kReplyWait);
  // Reads until the server closes (FIN or reset) or `timeout` passes; true
  // when it closed. The bytes that arrived are kept in received().
  bool WaitClosed(std::chrono::milliseconds timeout = kReplyWait);
  // True when the peer has closed: a read would see the end or a reset now.
  // Takes no bytes.
  bool PeerClosed();

  // Bytes received and not consumed by ReadUntil or ReadReply.
  const std::string& received() const { return buf_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // Receives more bytes; false on close (closed_ set) or at the deadline.
  bool Fill(Deadline deadline);

  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
  SSL_CTX* tls_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The status of the first reply in `raw` ("HTTP/1.1 404 ..." -> 404); 0 when
// there is none.
int StatusOf(std::string_view raw);

}  // namespace bx::testing
