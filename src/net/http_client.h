// A small blocking HTTP/1.1 client for the node's calls to the master node.
//
// Every call opens its own connection on its own I/O context, so one client
// may be used from several threads at once. The time-out covers the whole
// request: name resolution, connecting, sending, and receiving the status,
// headers and body. Only "http://host[:port][/path]" addresses are accepted.
//
//   HttpClient client(std::chrono::seconds(5));
//   Result<HttpResponse> r = client.Get("http://127.0.0.1:9000/health");
//   if (!r) log::Warn("%v", r.error());   // says which failure it was
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http_types.h"

namespace bx::net {

struct HttpResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
};

class HttpClient {
 public:
  // Replies with a larger body are refused.
  static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<HttpResponse> Get(const std::string& url);
  // Sends `body` with the given Content-Type (e.g. "application/json").
  Result<HttpResponse> Post(const std::string& url, std::string_view content_type,
                            std::string body);
  // Like Get, but done once the status and headers have arrived: the body is
  // neither awaited nor read (HttpResponse::Body stays empty).
  Result<HttpResponse> GetStatus(const std::string& url);

  // Errors read like `Get "http://h:1/health": dial tcp 127.0.0.1:1:
  // connect: connection refused`, `Post "…": malformed address: …` or
  // `Get "…": request timed out after 5s (Client.Timeout exceeded while
  // awaiting headers)`.
  Result<HttpResponse> Do(std::string_view method, const std::string& url,
                          std::string_view content_type, std::string body, bool read_body = true);

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace bx::net
