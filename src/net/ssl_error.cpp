/*
 * Empties the calling thread's OpenSSL error queue while keeping one code, oldest or newest, and
 * turns a code into text, with a fallback when OpenSSL has none.
 */
#include "net/ssl_error.h"

#include <openssl/err.h>

namespace bx::net {

unsigned long TakeOldestSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code;
}

unsigned long TakeNewestSslError() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  return last;
}

std::string SslReason(unsigned long code, std::string_view fallback) {
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace bx::net
