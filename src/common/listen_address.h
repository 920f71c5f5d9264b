// Listen addresses: "host:port" texts as the HTTP listeners and the start-up
// port check read them. Both go through this one parser, so a text that the
// check accepts is one the listeners accept, and one that a listener would
// refuse stops the node at the check with the same words.
//
//   auto a = ParseListenAddress("[::1]:9000");  // host "::1", port 9000
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bx {

struct ListenAddress {
  std::string Host;  // without brackets; empty: every interface
  uint16_t Port = 0;
};

// Splits "host:port" at its last colon. The host may be empty, an IPv4
// address, a name, or an IPv6 address in brackets ("[::1]:9000"); an IPv6
// address without brackets is refused, since none of its colons can be told
// apart from the port's. The port is a decimal number up to 65535. Errors:
//   listen tcp: address ::1:9000: too many colons in address
//   listen tcp: address 127.0.0.1: missing port in address
//   listen tcp: address 70000: invalid port
//   listen tcp: lookup tcp/http: unknown port
Result<ListenAddress> ParseListenAddress(std::string_view addr);

}  // namespace bx
