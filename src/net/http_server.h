// An HTTP/1.1 server over Boost.Beast and Asio.
//
// The server accepts on one listening socket and serves every connection in
// a stackful coroutine on a pool of threads (one per core by default). A
// handler runs inside its connection's coroutine: reading the request body or
// writing the reply suspends only that connection, so handler code reads
// like sequential code and a slow client never holds a thread. Handlers may
// do blocking file I/O; work that blocks for long (a disk flush) goes through
// RunBlocking (common/blocking.h), which suspends only the calling handler.
//
// What the server does for its handlers:
//   - keep-alive and pipelined requests; Content-Length and chunked request
//     bodies with no size limit of their own; "100 Continue" sent when a
//     handler first reads the body of a request that expects it;
//   - 431 for a request header above MaxHeaderBytes, 400 for a malformed
//     request, both followed by closing the connection;
//   - a Date header on every reply; a reply goes out with Content-Length
//     when the handler set one or when the handler returned having written
//     less than kReplyBufferBytes, chunked otherwise (HTTP/1.0: delimited by
//     closing the connection);
//   - a reply shorter than its declared Content-Length closes the connection;
//     bytes past the declared length are never sent (the write reports an
//     error);
//   - a handler that wrote nothing gets 200 with an empty body; only the
//     first WriteHeader counts and the headers are taken as they are at that
//     moment (codes below 200 are ignored: "100 Continue" is the server's);
//     the server writes Content-Length, Transfer-Encoding, Connection and,
//     unless the handler set one, Date itself;
//   - request body the handler left unread is discarded when it is small;
//     otherwise the connection is closed after the reply. Read the body
//     before writing more than a few KiB of reply: once the reply header is
//     on the wire, the rest of the body is discarded.
//   - a handler that throws gets no reply beyond what it wrote; the
//     connection is closed and the failure logged at ERROR.
//
// Time-outs (0 = none): read, from the first byte of a request to the end of
// its body; write, from the end of the request header to the end of the
// reply; idle, waiting for the next request on a kept-alive connection (0
// falls back to the read time-out). The first request of a connection is
// timed from the moment it is accepted. A write or idle time-out, or a read
// time-out before the handler runs, closes the connection at once. A read
// time-out while the handler runs fails its body reads with "read tcp ...:
// i/o timeout" but leaves the reply until the write time-out: the handler's
// answer (a 500, say) still reaches the client, and the connection closes
// after it. A failing write reads "write tcp ...: i/o timeout".
//
// A request runs on a coroutine with a 1 MiB stack (committed as touched,
// with a guard page), taken when its first bytes arrive and given back when
// the connection goes idle: apart from the first WarmIdleConnections,
// which wait on their coroutine, an idle connection holds no stack and no
// read buffer, so tens of thousands of them cost little memory and few
// kernel memory maps. A connection that cannot get its stack, or that arrives past
// MaxConnections, is closed at once, counted, logged at most once a second
// with the count, and serving goes on. The pool threads block SIGPIPE, so a
// write to a peer that left fails with EPIPE instead of ending the process.
//
//   HttpServer srv("127.0.0.1:0", handler, {.ReadTimeout = 30s});
//   auto port = srv.Listen();             // the bound port
//   std::thread t([&] { srv.Serve(); });  // until Shutdown
//   ...
//   srv.Shutdown(std::chrono::steady_clock::now() + 30s);
//   t.join();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "net/http_types.h"

namespace bx::net {

class TlsCredentials;

struct ServerOptions {
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
  std::chrono::milliseconds IdleTimeout{0};
  size_t MaxHeaderBytes = 1 << 20;
  int Threads = 0;  // 0: one per core this process may run on
  // The coroutine stack a request runs on. Memory is committed as it is
  // touched; the guard page turns an overflow into a crash, not damage.
  size_t StackBytes = 1 << 20;
  // Idle keep-alive connections that keep their coroutine (its stack and a
  // read buffer) while waiting for the next request, which then starts
  // without a new one; past it idle connections give both back.
  int64_t WarmIdleConnections = 512;
  // Connections open at once; past it a new connection is closed at once
  // and counted as refused. 0: no limit.
  int64_t MaxConnections = 0;
  // Bytes of unfinished request heads held across all connections; a
  // request whose head would pass it is answered 431 and its connection
  // closed. 0: no limit.
  size_t MaxTotalHeaderBytes = 64 << 20;
  // When set, the listener speaks HTTPS only: each connection takes the
  // credentials' current context at its accept (net/tls_context.h). A
  // handshake that fails ends the connection quietly; a plain-HTTP request
  // is answered 400 and the connection closed.
  std::shared_ptr<TlsCredentials> Tls = nullptr;
};

// Replies without a declared length are held back up to this many bytes, so
// that small replies go out with Content-Length in one write.
inline constexpr size_t kReplyBufferBytes = 64 * 1024;
// Most bytes one sendfile call may send before the connection yields its
// thread to the others. Small enough that a thread serving several readers
// refills each socket soon after it drains (one loop per core serves every
// connection on it), large enough that the calls cost little.
inline constexpr int64_t kSendFileSlice = 2 * 1024 * 1024;
// Helper threads that run handlers' blocking work (RunBlocking), shared by
// every server of the process: at most this many flushes wait at once.
inline constexpr int kBlockingThreads = 16;

namespace internal {
struct ServerCore;
}

class HttpServer {
 public:
  // `addr` is "host:port"; the host may be empty (every interface, IPv6 and
  // IPv4), an IPv4 or bracketed IPv6 address, or a name; port 0 picks a
  // free port.
  HttpServer(std::string addr, Handler handler, ServerOptions opts = {});
  // Shuts down at once if still serving and waits briefly for the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound port. The error reads like
  // "listen tcp 0.0.0.0:9000: bind: address already in use".
  Result<uint16_t> Listen();
  // Serves until Shutdown, blocking the calling thread; returns
  // ErrServerClosed() after Shutdown, another error when accepting fails.
  bx::Error Serve();
  // Listen, then Serve.
  bx::Error ListenAndServe();
  // Stops accepting, closes idle connections and waits for requests in
  // progress until `deadline`; then closes the remaining connections and
  // returns "context deadline exceeded". Safe to call from any thread, also
  // before or without Serve.
  bx::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Figures for monitoring; safe to call from any thread at any time.
  struct Stats {
    int64_t OpenConnections = 0;     // accepted and not yet closed
    int64_t RefusedConnections = 0;  // closed at accept: no room for them
  };
  Stats GetStats() const;

 private:
  std::shared_ptr<internal::ServerCore> core_;
};

// "http: Server closed": what Serve returns once Shutdown was called.
const bx::Error& ErrServerClosed();
bool IsServerClosed(const bx::Error& err);

// What body reads return once a chunked request body is malformed (a broken
// or overflowing chunk-size line, bad framing): the client's fault.
const bx::Error& ErrMalformedChunked();

// What a reply write returns when the status (204, 304) allows no body.
const bx::Error& ErrBodyNotAllowed();
// What a reply write returns for bytes past the declared Content-Length
// (those bytes are not sent).
const bx::Error& ErrContentLength();

}  // namespace bx::net
