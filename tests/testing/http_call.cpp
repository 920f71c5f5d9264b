/*
 * Builds a request as one string, sends it over a new RawConn and returns the parsed reply.
 * HttpCall only fills in the IPv4 loopback address; HttpCallAt does the work.
 */
#include "testing/http_call.h"

#include <boost/beast/core/string.hpp>

namespace bx::testing {

HttpReply HttpCall(int port, const std::string& method, const std::string& target,
                   const std::string& body, const std::map<std::string, std::string>& headers,
                   std::chrono::milliseconds timeout) {
  return HttpCallAt("127.0.0.1", port, method, target, body, headers, timeout);
}

HttpReply HttpCallAt(const std::string& ip, int port, const std::string& method,
                     const std::string& target, const std::string& body,
                     const std::map<std::string, std::string>& headers,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An IPv6 address needs brackets in a Host header: "::1" becomes "[::1]".
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  bool chunked = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    chunked = chunked || (boost::beast::iequals(k, "Transfer-Encoding") && v == "chunked");
  }
  // An empty POST or PUT still announces a length of 0, so the server need not guess whether a
  // body follows.
  if (!chunked && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;

  RawConn c(port, ip);
  if (!c.ok()) return {};
  (void)c.Send(req);  // the server may answer and close before taking it all
  // The reader must know about HEAD, whose reply may carry a Content-Length although no body
  // follows.
  HttpReply reply = c.ReadReply(method == "HEAD", timeout);
  if (reply.ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Bytes left over after the reply make the call fail, even when the reply itself was complete.
    reply.ok = c.WaitClosed(left) && c.received().empty();
  }
  return reply;
}

}  // namespace bx::testing
