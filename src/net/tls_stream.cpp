/*
 * Drives an OpenSSL server session over a non-blocking socket and turns its results into Asio
 * error codes. Handshake has to succeed before Read or Write will touch the session; until then
 * Usable refuses them. A call that does not succeed goes through Failed, which also records in
 * want_ what the socket must be waited on for. Errors met after some bytes have moved are kept in
 * read_error_ or write_error_ and returned by later calls.
 */
#include "net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

#include "net/ssl_error.h"

namespace bx::net::internal {

// ctx_ is declared before ssl_ and so is initialized first; ssl_ has to use the member because the
// parameter has been moved from. A failed SSL_new leaves ssl_ null, which Handshake reports as
// no_memory.
TlsStream::TlsStream(tcp::socket& sock, std::shared_ptr<const TlsContext> ctx)
    : sock_(sock), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_->native())) {
  if (ssl_ != nullptr) {
    SSL_set_fd(ssl_, sock_.native_handle());
    SSL_set_accept_state(ssl_);
  }
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

bool TlsStream::ReadableWithoutSocket() const {
  // A kept error is news too: the peer may have sent its close notice and
  // nothing more, and the socket would then never wake a waiter.
  if (read_error_) return true;
  // With read-ahead on, SSL_has_pending also counts an incomplete record. Without read_starved_ a
  // caller would keep retrying a read that cannot finish until the socket delivers more.
  return ssl_ != nullptr && !read_starved_ && SSL_has_pending(ssl_) == 1;
}

void TlsStream::KeepErrorForLater(size_t total, error_code& ec, error_code& later) {
  if (total == 0) return;
  // would_block is not kept, since the next call finds out afresh whether the socket is ready.
  if (ec != boost::asio::error::would_block) later = ec;
  ec = {};
}

void TlsStream::Failed(int ret, error_code& ec) {
  // SSL_get_error looks at the thread's error queue, which is why callers clear it before each SSL
  // call.
  const int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      want_ = tcp::socket::wait_read;
      ec = boost::asio::error::would_block;
      return;
    case SSL_ERROR_WANT_WRITE:
      want_ = tcp::socket::wait_write;
      ec = boost::asio::error::would_block;
      return;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      return;
    case SSL_ERROR_SYSCALL: {
      // errno is copied first, before another call can change it.
      const int sys = errno;
      ERR_clear_error();
      if (!sock_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
      } else if (sys == 0) {
        ec = boost::asio::error::eof;
      } else {
        ec = error_code(sys, boost::system::system_category());
      }
      return;
    }
    default: {
      const unsigned long last = TakeNewestSslError();
      if (!handshake_done_ && ERR_GET_REASON(last) == SSL_R_HTTP_REQUEST) plain_http_ = true;
      if (!sock_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
      } else if (last != 0) {
        ec = error_code(static_cast<int>(last), boost::asio::error::get_ssl_category());
      } else {
        ec = boost::asio::error::eof;
      }
    }
  }
}

void TlsStream::Handshake(error_code& ec) {
  ec = {};
  if (handshake_done_) return;
  if (!sock_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return;
  }
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return;
  }
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    handshake_done_ = true;
    return;
  }
  Failed(ret, ec);
}

bool TlsStream::Usable(error_code& ec) const {
  // A closed socket's number may already be another connection's: the
  // library must never touch it again.
  if (!sock_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return false;
  }
  if (ssl_ == nullptr || !handshake_done_) {
    ec = boost::asio::error::not_connected;
    return false;
  }
  return true;
}

size_t TlsStream::Read(void* data, size_t n, error_code& ec) {
  if (!Usable(ec)) return 0;
  // The kept error is not cleared, so later reads report it again.
  if (read_error_) {
    ec = read_error_;
    return 0;
  }
  ERR_clear_error();
  size_t got = 0;
  const int ret = SSL_read_ex(ssl_, data, n, &got);
  if (ret == 1) {
    read_starved_ = false;
    return got;
  }
  Failed(ret, ec);
  read_starved_ = ec == boost::asio::error::would_block;
  return 0;
}

size_t TlsStream::Write(const void* data, size_t n, error_code& ec) {
  if (!Usable(ec)) return 0;
  if (write_error_) {
    ec = write_error_;
    return 0;
  }
  ERR_clear_error();
  size_t put = 0;
  const int ret = SSL_write_ex(ssl_, data, n, &put);
  if (ret == 1) return put;
  Failed(ret, ec);
  return 0;
}

// `ec` must be clear on entry, because Write leaves it alone on success; send sees to that. For
// 40000 bytes the writes are 16384, 16384 and 7232; if the last would block, the result is 32768
// with no error.
size_t TlsStream::WriteAll(const void* data, size_t n, error_code& ec) {
  size_t total = 0;
  while (total < n) {
    const size_t put = Write(static_cast<const char*>(data) + total, n - total, ec);
    if (ec) {
      KeepErrorForLater(total, ec, write_error_);
      break;
    }
    total += put;
  }
  return total;
}

void TlsStream::Shutdown() {
  if (ssl_ == nullptr || !handshake_done_ || !sock_.is_open()) return;
  ERR_clear_error();
  // One call sends the close notice without waiting for the peer's; the result is ignored and the
  // queue emptied for the thread's next SSL call.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace bx::net::internal
