/*
 * Runs a table of address strings through ParseListenAddress and checks either the split host and
 * port or the exact error text. A null host marks a row as a refusal, and the loop then compares
 * only the fields that kind of row uses. Error texts are compared whole, so rewording a message in
 * the parser breaks these rows.
 */
#include "common/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace bx {
namespace {

TEST(ParseListenAddressTest, HostsPortsAndRefusals) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: refused with `error`
    int port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", 9000, nullptr},
      {"localhost:80", "localhost", 80, nullptr},
      {":9000", "", 9000, nullptr},
      {"[::1]:9000", "::1", 9000, nullptr},
      {"[::]:0", "::", 0, nullptr},
      {"[fe80::1%lo]:65535", "fe80::1%lo", 65535, nullptr},
      {"[127.0.0.1]:1", "127.0.0.1", 1, nullptr},
      // An IPv6 address must be bracketed: its own colons hide the port's.
      {"::1:9000", nullptr, 0, "listen tcp: address ::1:9000: too many colons in address"},
      {"[::1]:9000:1", nullptr, 0, "listen tcp: address [::1]:9000:1: too many colons in address"},
      {"[::1:9000", nullptr, 0, "listen tcp: address [::1:9000: missing ']' in address"},
      {"[::1]", nullptr, 0, "listen tcp: address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, 0, "listen tcp: address [::1]x:80: missing port in address"},
      {"no-port", nullptr, 0, "listen tcp: address no-port: missing port in address"},
      {"a[b:1", nullptr, 0, "listen tcp: address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, 0, "listen tcp: address a]b:1: unexpected ']' in address"},
      {"[a[b]:1", nullptr, 0, "listen tcp: address [a[b]:1: unexpected '[' in address"},
      {"[[::1]]:1", nullptr, 0, "listen tcp: address [[::1]]:1: missing port in address"},
      {"127.0.0.1:70000", nullptr, 0, "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", nullptr, 0, "listen tcp: address -1: invalid port"},
      {"127.0.0.1:99999999999999999999", nullptr, 0,
       "listen tcp: address 99999999999999999999: invalid port"},
      {"127.0.0.1:http", nullptr, 0, "listen tcp: lookup tcp/http: unknown port"},
      {"127.0.0.1:", nullptr, 0, "listen tcp: lookup tcp/: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<ListenAddress> got = ParseListenAddress(c.addr);
    if (c.host == nullptr) {
      // A wrong outcome ends the whole test, later rows included, because the next line needs the
      // result to hold an error.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

}  // namespace
}  // namespace bx
