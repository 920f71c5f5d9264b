// The middlewares of the API listener, outermost first as the server installs
// them: RecoveryMiddleware, SecurityHeadersMiddleware, LoggingMiddleware, then
// the optional AuthMiddleware, IPWhitelistMiddleware and
// RequestSizeLimitMiddleware. The replies they produce themselves are JSON
// envelopes with `code` equal to the status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/router.h"
#include "net/http_types.h"

namespace bx::api {

// Turns an exception escaping the handlers below (the panic) into a 500
// envelope "内部服务器错误" and a "[PANIC] ..." line on the standard-error log.
// The reply goes to the writer this middleware received.
net::Handler RecoveryMiddleware(net::Handler next);

// Sets the six security headers, replacing earlier values, then calls next.
net::Handler SecurityHeadersMiddleware(net::Handler next);

// Writes one access-log line per request after the handlers below return:
// "[METHOD] /path ip:port - status (elapsed)".
net::Handler LoggingMiddleware(net::Handler next);

// Lets through only requests whose Authorization header is exactly "Bearer "
// followed by `token`; an empty token refuses everything. Refusal: 401 with
// the text of the BX0017 application error.
Middleware AuthMiddleware(std::string token);

// Lets through only clients whose remote host (without port or brackets) is
// one of `allowedIPs`, compared as text. Refusal: 403 "IP地址被拒绝".
Middleware IPWhitelistMiddleware(const std::vector<std::string>& allowedIPs);

// Refuses a declared body length above `maxSize` with 413 before reading any
// of it; otherwise the handlers below read the body through a limiter that
// fails once more than `maxSize` bytes arrive, with a BodyTooLargeError.
Middleware RequestSizeLimitMiddleware(int64_t maxSize);

// What the limiter's reads fail with past the limit: "http: request body too
// large". A handler that meets it answers with WriteBodyTooLarge.
class BodyTooLargeError final : public ErrorObject {
 public:
  explicit BodyTooLargeError(int64_t limit) : limit_(limit) {}
  const std::string& Text() const override;
  int64_t Limit() const { return limit_; }

 private:
  int64_t limit_;
};

// The 413 reply for a body above `limit` bytes.
void WriteBodyTooLarge(net::ResponseWriter& w, int64_t limit);

// The host part of a remote address "ip:port" or "[v6]:port"; the whole
// address when it cannot be split or the host is empty.
std::string RemoteHost(const std::string& remote_addr);

}  // namespace bx::api
