// One HTTP request on a fresh loopback connection, the way the tests talk to
// a server that should simply answer: the request asks the server to close
// the connection after its reply, and the reply is read through RawConn.
//
//   HttpReply r = HttpCall(port, "GET", "/internal/status");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "testing/raw_conn.h"

namespace bx::testing {

// Sends `method target` with "Connection: close", the given headers and the
// body (with a Content-Length when there is a body or the method is POST or
// PUT, unless the headers declare chunked transfer: the body is then sent as
// given), then reads the reply and waits for the close, all within
// `timeout`. ok: a complete reply arrived, followed by the close and nothing
// else. A connection that cannot be made gives status 0.
HttpReply HttpCall(int port, const std::string& method, const std::string& target,
                   const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The same to an IPv4 or IPv6 loopback address given as digits ("::1").
HttpReply HttpCallAt(const std::string& ip, int port, const std::string& method,
                     const std::string& target, const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace bx::testing
