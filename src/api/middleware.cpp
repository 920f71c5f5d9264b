/*
 * Wraps HTTP handlers in checks and bookkeeping, each layer a closure that owns the next handler
 * and either calls it or answers itself. Configuration is captured once and only read, while the
 * state of a request lives in locals of the call. A declared oversized body is refused at once; an
 * undeclared one surfaces later as a BodyTooLargeError from r.Body, and the handler reading it can
 * give the same 413 through WriteBodyTooLarge.
 */
#include "api/middleware.h"

#include <openssl/crypto.h>

#include <cxxabi.h>
#include <algorithm>
#include <boost/context/detail/exception.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "api/json_io.h"
#include "api/models.h"
#include "api/response_writer.h"
#include "api/scoped_body.h"
#include "common/app_error.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/stderr_log.h"

namespace bx::api {

namespace {

// The client sees a fixed text; the exception's own message goes only to the log.
void answerPanic(net::ResponseWriter& w, const net::Request& r, std::string_view value) {
  StderrLogf("[PANIC] %s %s: %v", EscapeControl(r.Method), EscapeControl(r.Path),
             EscapeControl(value));
  WriteJSON(w, 500, NewErrorResponse(500, "内部服务器错误"));
}

// Delivers at most `limit` bytes of the wrapped body. The read that finds a
// byte beyond the limit still returns the bytes within it; every read after
// that fails with errBodyTooLarge.
class maxBytesReader final : public Reader {
 public:
  maxBytesReader(Reader& body, int64_t limit) : body_(body), limit_(limit), remaining_(limit) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (err_.Failed()) return Fail(err_);
    if (buf.empty()) return size_t{0};
    // One byte more than what is left tells "at the limit" from "past it".
    if (static_cast<int64_t>(buf.size()) - 1 > remaining_) {
      // With 10 bytes left and a 4096-byte buffer this asks for 11; once nothing is left it asks
      // for 1, so zero bytes then mean the body ended at the limit. Testing size - 1 instead of
      // remaining_ + 1 keeps a limit of INT64_MAX from overflowing.
      buf = buf.first(static_cast<size_t>(std::max<int64_t>(remaining_, 0) + 1));
    }
    auto n = body_.Read(buf);
    if (!n) {
      // Kept, so later reads repeat this failure without touching the body again.
      err_ = n.error();
      return n;
    }
    if (static_cast<int64_t>(*n) <= remaining_) {
      remaining_ -= static_cast<int64_t>(*n);
      return n;
    }
    size_t within = static_cast<size_t>(std::max<int64_t>(remaining_, 0));
    remaining_ = 0;
    err_ = Error(std::make_shared<BodyTooLargeError>(limit_));
    // Returning 0 here would look like a normal end of body, as ReadBody takes it, and a cut-off
    // body would pass as complete.
    if (within == 0) return Fail(err_);
    return within;
  }

 private:
  Reader& body_;
  const int64_t limit_;
  int64_t remaining_;
  Error err_;
};

}  // namespace

net::Handler RecoveryMiddleware(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // Both unwinding types need their own clauses ahead of catch (...), which would otherwise
    // swallow them and answer 500.
    try {
      next(w, r);
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind on
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // a coroutine stack being torn down must unwind on
    } catch (const std::exception& e) {
      answerPanic(w, r, e.what());
    } catch (...) {
      answerPanic(w, r, "unknown exception");
    }
  };
}

net::Handler SecurityHeadersMiddleware(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // Set before next runs, since the handlers below may send the head, and so that their refusals
    // carry these headers too.
    net::Headers& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("X-XSS-Protection", "1; mode=block");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("Content-Security-Policy", "default-src 'self'");
    h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(w, r);
  };
}

net::Handler LoggingMiddleware(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto start = std::chrono::steady_clock::now();
    responseWriter wrapped(w);
    // An exception from next skips the log line below; RecoveryMiddleware, installed further out,
    // reports it instead.
    next(wrapped, r);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    StderrLogf("[%s] %s %s - %d (%v)", EscapeControl(r.Method), EscapeControl(r.Path),
               EscapeControl(r.RemoteAddr), wrapped.statusCode, elapsed);
  };
}

Middleware AuthMiddleware(std::string token) {
  // The expected header is built once; an empty token admits nobody.
  auto expected = std::make_shared<const std::string>(token.empty() ? "" : "Bearer " + token);
  return [expected](net::Handler next) -> net::Handler {
    return [expected, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // The length test must come first: CRYPTO_memcmp reads got.size() bytes from both strings.
      const std::string got = r.Header.Get("Authorization");
      // Only the length may leak through timing, never the token's bytes.
      bool ok = !expected->empty() && got.size() == expected->size() &&
                CRYPTO_memcmp(got.data(), expected->data(), got.size()) == 0;
      if (ok) {
        next(w, r);
        return;
      }
      Error err = NewAppError(kErrUnauthorized, "AuthMiddleware", "无效的认证令牌");
      int status = AsAppError(err)->HTTPStatus();
      WriteJSON(w, status, NewErrorResponse(status, err.Text()));
    };
  };
}

Middleware IPWhitelistMiddleware(const std::vector<std::string>& allowedIPs) {
  // Shared by the handlers built from this middleware; an empty list refuses every client.
  auto allowed =
      std::make_shared<const std::unordered_set<std::string>>(allowedIPs.begin(), allowedIPs.end());
  return [allowed](net::Handler next) -> net::Handler {
    return [allowed, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      if (allowed->contains(RemoteHost(r.RemoteAddr))) {
        next(w, r);
        return;
      }
      WriteJSON(w, 403, NewErrorResponse(403, "IP地址被拒绝"));
    };
  };
}

const std::string& BodyTooLargeError::Text() const {
  static const std::string kText = "http: request body too large";
  return kText;
}

void WriteBodyTooLarge(net::ResponseWriter& w, int64_t limit) {
  WriteJSON(w, 413, NewErrorResponse(413, Format("请求过大，最大允许 %d 字节", limit)));
}

Middleware RequestSizeLimitMiddleware(int64_t maxSize) {
  return [maxSize](net::Handler next) -> net::Handler {
    return [maxSize, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // A length equal to maxSize passes; a body without a declared length is caught only while
      // being read.
      if (r.ContentLength && *r.ContentLength > maxSize) return WriteBodyTooLarge(w, maxSize);
      if (r.Body == nullptr) {
        next(w, r);
        return;
      }
      // Both objects live in this frame, so the handlers must be done with r.Body when next
      // returns; swap is destroyed before limited.
      maxBytesReader limited(*r.Body, maxSize);
      ScopedBody swap(r, limited);
      next(w, r);
    };
  };
}

std::string RemoteHost(const std::string& remote_addr) {
  std::string_view a = remote_addr;
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return remote_addr;
  std::string_view host;
  size_t after_host = 0;  // where ']' may no longer appear
  size_t host_start = 0;  // where '[' may no longer appear
  // For "[::1]:8080", end is 4 and colon is 5, giving "::1"; a closing bracket not directly
  // followed by the last colon leaves the address whole.
  if (a.front() == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return remote_addr;
    host = a.substr(1, end - 1);
    host_start = 1;
    after_host = end + 1;
  } else {
    host = a.substr(0, colon);
    // An IPv6 address without brackets is ambiguous: in "::1:80" the last group could be a port.
    if (host.find(':') != std::string_view::npos) return remote_addr;
  }
  if (a.find('[', host_start) != std::string_view::npos ||
      a.find(']', after_host) != std::string_view::npos) {
    return remote_addr;
  }
  if (host.empty()) return remote_addr;
  return std::string(host);
}

}  // namespace bx::api
