#include "net/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "common/format.h"
#include "common/saturating_duration.h"

namespace bx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Address {
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, at least "/"
};

// Splits "http://host[:port][/path][?query]"; the reason on failure.
std::optional<Address> ParseAddress(std::string_view url, std::string& why) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      why = "invalid character in address";
      return std::nullopt;
    }
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    why = "missing scheme \"http://\"";
    return std::nullopt;
  }
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") {
    why = Format("unsupported protocol scheme \"%s\"", url.substr(0, sep));
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));

  Address a;
  a.authority = std::string(authority);
  a.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  if (authority.find('@') != std::string_view::npos) {
    why = "user information is not supported";
    return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in host";
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      why = Format("invalid port \"%s\" after host", after);
      return std::nullopt;
    }
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      why = Format("invalid port \"%s\" after host", authority.substr(host.find(':')));
      return std::nullopt;
    }
  }
  if (host.empty()) {
    why = "missing host";
    return std::nullopt;
  }
  if (port.empty()) port = "80";
  bool digits = port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(std::string(port)) > 65535) {
    why = Format("invalid port \"%s\"", port);
    return std::nullopt;
  }
  a.host = std::string(host);
  a.port = std::string(port);
  return a;
}

enum class Phase { kResolving, kConnecting, kSending, kAwaitingHeaders, kReadingBody };

std::string_view PhaseText(Phase p) {
  switch (p) {
    case Phase::kResolving:
      return "resolving the address";
    case Phase::kConnecting:
      return "connecting";
    case Phase::kSending:
      return "sending the request";
    case Phase::kAwaitingHeaders:
      return "awaiting headers";
    case Phase::kReadingBody:
      return "reading the body";
  }
  return "";
}

}  // namespace

Result<HttpResponse> HttpClient::Get(const std::string& url) {
  return Do("GET", url, "", "");
}

Result<HttpResponse> HttpClient::GetStatus(const std::string& url) {
  return Do("GET", url, "", "", false);
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string_view content_type,
                                      std::string body) {
  return Do("POST", url, content_type, std::move(body));
}

Result<HttpResponse> HttpClient::Do(std::string_view method, const std::string& url,
                                    std::string_view content_type, std::string body,
                                    bool read_body) {
  // "Get \"http://…\"": the prefix of every error of this call.
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  op += " \"" + url + "\"";

  std::string why;
  std::optional<Address> addr = ParseAddress(url, why);
  if (!addr) return Fail(Errorf("%s: malformed address: %s", op, why));

  http::request<http::string_body> req{http::string_to_verb(method), addr->target, 11};
  req.set(http::field::host, addr->authority);
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = std::move(body);
    req.prepare_payload();
  }

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  asio::steady_timer timer(ioc);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Without reading the body, its announced size does not matter.
  parser.body_limit(read_body ? boost::optional<std::uint64_t>(kMaxBodyBytes) : boost::none);

  Phase phase = Phase::kResolving;
  bool timed_out = false;
  bool done = false;
  Error failure;
  auto finish = [&](Error err) {
    failure = std::move(err);
    done = true;
    timer.cancel();
    beast::error_code ignored;
    socket.close(ignored);
  };
  // Any failure after the deadline has passed is reported as the time-out.
  // The body limit trips on a Content-Length over the cap as well as on a
  // longer body.
  auto fail = [&](const beast::error_code& ec, std::string_view what) {
    if (ec == http::error::body_limit) {
      finish(Errorf("%s: response body exceeds %d bytes", op, kMaxBodyBytes));
    } else if (timed_out) {
      finish(Errorf("%s: request timed out after %v (Client.Timeout exceeded while %s)", op,
                    timeout_, PhaseText(phase)));
    } else {
      finish(Errorf("%s: %s: %s", op, what, LowerSystemMessage(ec.message())));
    }
  };
  std::string dial = Format("dial tcp %s:%s", addr->host, addr->port);

  // The timer counts nanoseconds: a time-out of centuries in milliseconds
  // would wrap around to one already passed.
  timer.expires_after(SaturatingDurationCast<std::chrono::steady_clock::duration>(timeout_));
  timer.async_wait([&](const beast::error_code& ec) {
    if (ec || done) return;
    timed_out = true;
    resolver.cancel();
    beast::error_code ignored;
    socket.close(ignored);
  });

  auto on_body = [&](const beast::error_code& ec, size_t) {
    if (ec) return fail(ec, "read response body");
    finish(Error());
  };
  auto on_header = [&](const beast::error_code& ec, size_t) {
    if (ec) return fail(ec, "read response");
    if (!read_body) return finish(Error());
    phase = Phase::kReadingBody;
    http::async_read(socket, buffer, parser, on_body);
  };
  auto on_write = [&](const beast::error_code& ec, size_t) {
    if (ec) return fail(ec, "write request");
    phase = Phase::kAwaitingHeaders;
    http::async_read_header(socket, buffer, parser, on_header);
  };
  auto on_connect = [&](const beast::error_code& ec, const tcp::endpoint&) {
    if (ec) return fail(ec, dial + ": connect");
    phase = Phase::kSending;
    http::async_write(socket, req, on_write);
  };
  resolver.async_resolve(addr->host, addr->port,
                         [&](const beast::error_code& ec, tcp::resolver::results_type results) {
                           if (ec) return fail(ec, Format("dial tcp: lookup %s", addr->host));
                           phase = Phase::kConnecting;
                           asio::async_connect(socket, results, on_connect);
                         });
  ioc.run();

  if (failure.Failed()) return Fail(failure);
  HttpResponse out;
  http::response<http::string_body>& res = parser.get();
  out.Status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.Header.Add(field.name_string(), field.value());
  if (read_body) out.Body = std::move(res.body());
  return out;
}

}  // namespace bx::net
