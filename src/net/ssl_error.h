// This thread's OpenSSL error queue: the code a failed call left there, and
// its reason as text. Taking a code empties the queue, so that the next
// call's failure is not read as this one's.
#pragma once

#include <string>
#include <string_view>

namespace bx::net {

// The first error queued, or 0 when there is none.
unsigned long TakeOldestSslError();
// The last error queued (the one nearest the failure), or 0.
unsigned long TakeNewestSslError();
// OpenSSL's reason for `code` ("key values mismatch"); `fallback` for 0 or a
// code without a reason.
std::string SslReason(unsigned long code, std::string_view fallback);

}  // namespace bx::net
