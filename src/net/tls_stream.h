// One server connection's TLS over its non-blocking TCP socket.
//
// OpenSSL reads from and writes to the socket's descriptor itself, so bytes
// are copied no more often than the library needs: received records are
// decrypted straight into the caller's buffer, and sent bytes are encrypted
// into the library's record buffer and written from there.
//
// The calls mirror the socket's: read_some and send never block (they fail
// with would_block, and wanted() says what to wait for), while
// async_read_some and async_write_some wait on the socket and so serve
// Asio's and Beast's composed operations (asio::async_write,
// http::async_read_some). The stream does not own the socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "net/tls_context.h"

typedef struct ssl_st SSL;

namespace bx::net::internal {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  TlsStream(tcp::socket& sock, std::shared_ptr<const TlsContext> ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }

  // One step of the server's handshake; would_block until it needs no more
  // from the peer. A plain-HTTP request where the handshake should be sets
  // plain_http().
  void Handshake(error_code& ec);
  bool handshake_done() const { return handshake_done_; }
  bool plain_http() const { return plain_http_; }
  // What the last would_block waits for on the socket.
  tcp::socket::wait_type wanted() const { return want_; }
  // True when decrypted bytes, or received records not yet looked at, wait
  // inside the library: a read may succeed although the socket holds
  // nothing.
  bool ReadableWithoutSocket() const;

  // Decrypts what has arrived into `bufs`; would_block when nothing has.
  // End of stream (the peer's close, with or without its close notice) is
  // asio::error::eof. Like a socket's, a call returns bytes or an error,
  // never both: an error met after some bytes is kept for the next call.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, error_code& ec);
  // Encrypts and sends as much of `bufs` as the socket takes now, in whole
  // records; small buffers are gathered into one record. `flags` are
  // ignored. Bytes or an error, never both, as for read_some.
  template <class ConstBuffers>
  size_t send(const ConstBuffers& bufs, int flags, error_code& ec);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token);
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token);

  // Sends the close notice if the socket takes it at once.
  void Shutdown();

 private:
  // False, with the reason in `ec`, when no record may be read or written.
  bool Usable(error_code& ec) const;
  size_t Read(void* data, size_t n, error_code& ec);
  size_t Write(const void* data, size_t n, error_code& ec);
  // Write until all of `data` is sent or the socket is full: with partial
  // writes on, each Write ends after one record, and going back to the
  // event loop for every 16 KiB would cost a pass each.
  size_t WriteAll(const void* data, size_t n, error_code& ec);
  // Maps the result of an SSL call that did not succeed.
  void Failed(int ret, error_code& ec);
  // After `total` bytes went through, an error other than would_block is
  // kept in `later` and the call reports only the bytes: Beast's and Asio's
  // operations take a result with both as a broken contract.
  static void KeepErrorForLater(size_t total, error_code& ec, error_code& later);

  // An operation that waits on the socket until the call goes through.
  template <class Buffers, bool kWrite>
  struct WaitingOp {
    TlsStream& s;
    Buffers bufs;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0, bool done = false) {
      if (done) return self.complete(ec, n);
      if (!ec) {
        if constexpr (kWrite) {
          n = s.send(bufs, 0, ec);
        } else {
          n = s.read_some(bufs, ec);
        }
        if (ec == boost::asio::error::would_block) {
          waited = true;
          s.sock_.async_wait(s.want_, std::move(self));
          return;
        }
      }
      if (!waited) {
        // Done without waiting: the handler must not run inside the call.
        boost::asio::post(s.sock_.get_executor(),
                          boost::asio::append(std::move(self), ec, n, true));
        return;
      }
      self.complete(ec, n);
    }
  };

  static constexpr size_t kGatherBytes = 16 * 1024;

  tcp::socket& sock_;
  std::shared_ptr<const TlsContext> ctx_;
  SSL* ssl_;
  tcp::socket::wait_type want_ = tcp::socket::wait_read;
  bool handshake_done_ = false;
  bool plain_http_ = false;
  // The last read found only part of a record: what the library holds is
  // not enough, and the socket must be waited on.
  bool read_starved_ = false;
  // Errors met after bytes were delivered, reported by the next call.
  error_code read_error_;
  error_code write_error_;
  std::unique_ptr<char[]> gather_;
};

template <class MutableBuffers>
size_t TlsStream::read_some(const MutableBuffers& bufs, error_code& ec) {
  ec = {};
  size_t total = 0;
  for (auto it = boost::asio::buffer_sequence_begin(bufs);
       it != boost::asio::buffer_sequence_end(bufs); ++it) {
    boost::asio::mutable_buffer b(*it);
    while (b.size() > 0) {
      const size_t n = Read(b.data(), b.size(), ec);
      if (ec) {
        KeepErrorForLater(total, ec, read_error_);
        return total;
      }
      total += n;
      b += n;
      if (!ReadableWithoutSocket()) return total;
    }
  }
  return total;
}

template <class ConstBuffers>
size_t TlsStream::send(const ConstBuffers& bufs, int /*flags*/, error_code& ec) {
  ec = {};
  auto it = boost::asio::buffer_sequence_begin(bufs);
  const auto end = boost::asio::buffer_sequence_end(bufs);
  while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
  if (it == end) return 0;
  boost::asio::const_buffer first(*it);
  auto next = it;
  ++next;
  if (first.size() >= kGatherBytes || next == end) return WriteAll(first.data(), first.size(), ec);
  // Several small pieces (a reply head and its body): one record, one
  // system call. A retry after would_block gathers the same bytes again.
  if (!gather_) gather_.reset(new char[kGatherBytes]);
  size_t n = 0;
  for (; it != end && n < kGatherBytes; ++it) {
    boost::asio::const_buffer b(*it);
    const size_t take = std::min(b.size(), kGatherBytes - n);
    if (take == 0) continue;
    std::memcpy(gather_.get() + n, b.data(), take);
    n += take;
  }
  return WriteAll(gather_.get(), n, ec);
}

template <class MutableBuffers, class Token>
auto TlsStream::async_read_some(const MutableBuffers& bufs, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code, size_t)>(
      WaitingOp<MutableBuffers, false>{*this, bufs}, token, sock_);
}

template <class ConstBuffers, class Token>
auto TlsStream::async_write_some(const ConstBuffers& bufs, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code, size_t)>(
      WaitingOp<ConstBuffers, true>{*this, bufs}, token, sock_);
}

}  // namespace bx::net::internal
