#include "net/http_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/saturating_duration.h"
#include "net/ssl_error.h"

namespace bx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Address {
  bool tls = false;       // https://
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, at least "/"
};

// Splits "http[s]://host[:port][/path][?query]"; the reason on failure.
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
  if (scheme != "http" && scheme != "https") {
    why = Format("unsupported protocol scheme \"%s\"", url.substr(0, sep));
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));

  Address a;
  a.tls = scheme == "https";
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
  if (port.empty()) port = a.tls ? "443" : "80";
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

enum class Phase {
  kResolving,
  kConnecting,
  kHandshaking,
  kSending,
  kAwaitingHeaders,
  kReadingBody
};

std::string_view PhaseText(Phase p) {
  switch (p) {
    case Phase::kResolving:
      return "resolving the address";
    case Phase::kConnecting:
      return "connecting";
    case Phase::kHandshaking:
      return "doing the TLS handshake";
    case Phase::kSending:
      return "sending the request";
    case Phase::kAwaitingHeaders:
      return "awaiting headers";
    case Phase::kReadingBody:
      return "reading the body";
  }
  return "";
}

// OpenSSL's reason for the oldest error queued on this thread, or
// `fallback`; the queue is emptied either way.
std::string TakeOpenSSLReason(std::string_view fallback) {
  return SslReason(TakeOldestSslError(), fallback);
}

// The text of a failed operation's error code: OpenSSL's own reason for a
// TLS failure (without the library name Asio appends), the system message
// for anything else.
std::string ErrorText(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  if (ec == asio::ssl::error::stream_truncated) return "connection closed without a TLS close";
  return LowerSystemMessage(ec.message());
}

// Why the server's certificate was refused, in OpenSSL's words; a name
// mismatch also says which name the certificate lacks.
std::string VerifyFailureText(long result, const std::string& host) {
  std::string text = X509_verify_cert_error_string(result);
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    text += Format(": the certificate is not valid for %s", host);
  }
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Adds every certificate of the PEM file at `path` to the context's trust
// store. Other PEM blocks (a key, say) are passed over; a file with no
// certificate at all is an error, since it would refuse every server.
Error LoadCAFile(SSL_CTX* ctx, const std::string& path) {
  Result<std::string> pem = ReadFile(path);
  if (!pem) return Errorf("tls: cannot load CA file %s: %w", path, pem.error());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return Errorf("tls: cannot load CA file %s: %s", path, TakeOpenSSLReason("no memory"));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  ERR_clear_error();
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return Errorf("tls: cannot load CA file %s: %s", path, TakeOpenSSLReason("rejected"));
    }
    ++count;
  }
  // Running out of PEM blocks ends the loop with "no start line"; anything
  // else is a damaged certificate.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return Errorf("tls: cannot load CA file %s: %s", path, TakeOpenSSLReason("unreadable"));
  }
  ERR_clear_error();
  if (count == 0) return Errorf("tls: cannot load CA file %s: no PEM certificate in it", path);
  return Error();
}

}  // namespace

// The TLS context of a client: made at its first use, then only read.
struct HttpClient::TlsSetup {
  explicit TlsSetup(TlsClientOptions o) : options(std::move(o)) {}
  void Make();

  const TlsClientOptions options;
  std::once_flag once;
  std::optional<asio::ssl::context> context;  // set when `error` is empty
  Error error;
};

void HttpClient::TlsSetup::Make() {
  try {
    context.emplace(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    error = Errorf("tls: cannot set up TLS: %s", e.what());
    return;
  }
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  Error err;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    err = Errorf("tls: cannot require TLS 1.2: %s", TakeOpenSSLReason("refused"));
  } else if (options.CAFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      err = Errorf("tls: cannot load the system's trusted certificates: %s",
                   TakeOpenSSLReason("unknown reason"));
    }
  } else {
    err = LoadCAFile(ctx, options.CAFile);
    // Every certificate in the file is trusted as it stands, an
    // intermediate too, without the chain having to reach a self-signed
    // root: the operator named exactly these.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  }
  if (err.Failed()) {
    context.reset();
    error = err;
  }
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, const TlsClientOptions& tls)
    : timeout_(timeout), tls_(std::make_shared<TlsSetup>(tls)) {}

HttpClient::TlsSetup& HttpClient::Tls() const {
  std::call_once(tls_->once, [this] { tls_->Make(); });
  return *tls_;
}

Error HttpClient::TlsError() const {
  return Tls().error;
}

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
  // The TLS layer over `socket` for an https:// address. The server's name
  // is checked by OpenSSL during the handshake, so a mismatch fails it with
  // the verify result saying why.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  if (addr->tls) {
    TlsSetup& setup = Tls();
    if (setup.error.Failed()) return Fail(Errorf("%s: %w", op, setup.error));
    try {
      tls.emplace(socket, *setup.context);
    } catch (const std::exception& e) {
      return Fail(Errorf("%s: tls: %s", op, e.what()));
    }
    SSL* ssl = tls->native_handle();
    beast::error_code not_ip;
    (void)asio::ip::make_address(addr->host, not_ip);
    bool named = false;
    if (!not_ip) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr->host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = SSL_set_tlsext_host_name(ssl, addr->host.c_str()) == 1 &&
              SSL_set1_host(ssl, addr->host.c_str()) == 1;
    }
    if (!named) {
      return Fail(Errorf("%s: tls: cannot check the server's name %s: %s", op, addr->host,
                         TakeOpenSSLReason("refused")));
    }
  }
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
      finish(Errorf("%s: %s: %s", op, what, ErrorText(ec)));
    }
  };
  // The exchange runs on the TLS layer when there is one.
  auto write = [&](auto handler) {
    if (tls) return http::async_write(*tls, req, std::move(handler));
    http::async_write(socket, req, std::move(handler));
  };
  auto read_header = [&](auto handler) {
    if (tls) return http::async_read_header(*tls, buffer, parser, std::move(handler));
    http::async_read_header(socket, buffer, parser, std::move(handler));
  };
  auto read = [&](auto handler) {
    if (tls) return http::async_read(*tls, buffer, parser, std::move(handler));
    http::async_read(socket, buffer, parser, std::move(handler));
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
    read(on_body);
  };
  auto on_write = [&](const beast::error_code& ec, size_t) {
    if (ec) return fail(ec, "write request");
    phase = Phase::kAwaitingHeaders;
    read_header(on_header);
  };
  auto on_handshake = [&](const beast::error_code& ec) {
    if (ec && !timed_out) {
      long verified = SSL_get_verify_result(tls->native_handle());
      if (verified != X509_V_OK) {
        return finish(Errorf("%s: tls: failed to verify certificate: %s", op,
                             VerifyFailureText(verified, addr->host)));
      }
    }
    // A reply that is not TLS at all shows as a record of an unknown
    // version; the usual cause is a server on plain HTTP.
    if (ec && !timed_out && ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER) {
      return finish(Errorf("%s: tls: handshake failed: %s (does the server speak plain HTTP?)", op,
                           ErrorText(ec)));
    }
    if (ec) return fail(ec, "tls: handshake failed");
    phase = Phase::kSending;
    write(on_write);
  };
  auto on_connect = [&](const beast::error_code& ec, const tcp::endpoint&) {
    if (ec) return fail(ec, dial + ": connect");
    if (tls) {
      phase = Phase::kHandshaking;
      return tls->async_handshake(asio::ssl::stream_base::client, on_handshake);
    }
    phase = Phase::kSending;
    write(on_write);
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
