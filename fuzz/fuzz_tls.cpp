// Bytes against an HttpServer that speaks TLS only. The first input byte
// picks the way in: the rest sent raw where the handshake should be (a
// ClientHello, garbage or plain HTTP), or sent as requests through a real
// TLS session, cut into records at points the second byte chooses.
//
// Properties: nothing is ever served in clear (the only plain reply is the
// refusal of a plain-HTTP request); through TLS every reply starts with a
// status line; the server ends the connection within a bounded time once
// the client has finished.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "common/fileutil.h"
#include "fuzz_util.h"
#include "net/http_server.h"
#include "net/tls_context.h"
#include "testing/test_certs.h"

namespace {

using namespace bx;

struct Server {
  std::unique_ptr<net::HttpServer> http;
  uint16_t port = 0;
  std::thread thread;
  std::string caPem;
};

Server& TheServer() {
  static Server* s = [] {
    auto* srv = new Server;
    const testing::TestCert ca = testing::MakeTestCA("fuzz CA");
    const testing::TestCert leaf = testing::MakeTestCert(ca, "fuzz", {"DNS:localhost"});
    const std::string dir = fuzz::ScratchDir();
    BX_FUZZ_CHECK(!WriteFile(dir + "/cert.pem", leaf.CertPem, 0644).Failed());
    BX_FUZZ_CHECK(!WriteFile(dir + "/key.pem", leaf.KeyPem, 0600).Failed());
    auto creds = net::TlsCredentials::Load(
        {.CertFile = dir + "/cert.pem", .KeyFile = dir + "/key.pem", .ClientCAFile = ""});
    BX_FUZZ_CHECK(creds.has_value());
    net::ServerOptions o;
    o.ReadTimeout = std::chrono::seconds(10);
    o.WriteTimeout = std::chrono::seconds(10);
    o.Threads = 2;
    o.Tls = *creds;
    srv->http = std::make_unique<net::HttpServer>(
        "127.0.0.1:0",
        [](net::ResponseWriter& w, net::Request& r) {
          char buf[4096];
          size_t total = 0;
          for (;;) {
            auto n = r.Body->Read(buf);
            if (!n || *n == 0) break;
            total += *n;
          }
          (void)w.Write(r.Method + " " + r.Path + " " + std::to_string(total));
        },
        o);
    auto port = srv->http->Listen();
    BX_FUZZ_CHECK(port.has_value());
    srv->port = *port;
    srv->caPem = ca.CertPem;
    srv->thread = std::thread([srv] { (void)srv->http->Serve(); });
    return srv;
  }();
  return *s;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  BX_FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    BX_FUZZ_CHECK(errno == EINTR);
  }
  // Every blocking call below is bounded.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Raw bytes where the handshake belongs: read until the server closes.
void RawExchange(uint16_t port, std::string_view data) {
  int fd = Dial(port);
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // refused meanwhile
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "server kept a refused connection open\n");
      std::abort();
    }
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // TLS records, or the one plain refusal; never a reply in clear.
  if (got.starts_with("HTTP/")) {
    BX_FUZZ_CHECK(got.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    BX_FUZZ_CHECK(got.find("Client sent an HTTP request to an HTTPS server.") != std::string::npos);
  }
}

// `data` as requests through a TLS session, in records cut every `cut`
// bytes, then the close notice: read until the server closes.
void TlsExchange(const Server& srv, std::string_view data, size_t cut) {
  static SSL_CTX* ctx = [&] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(srv.caPem.data(), static_cast<int>(srv.caPem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca);
    X509_free(ca);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  int fd = Dial(srv.port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  BX_FUZZ_CHECK(SSL_connect(ssl) == 1);
  for (size_t at = 0; at < data.size(); at += cut) {
    size_t n = 0;
    if (SSL_write_ex(ssl, data.data() + at, std::min(cut, data.size() - at), &n) != 1) break;
  }
  SSL_shutdown(ssl);  // the client is done: the server sees the end
  std::string got;
  char buf[16384];
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) {
      const int err = SSL_get_error(ssl, 0);
      BX_FUZZ_CHECK(!(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
      break;
    }
    got.append(buf, n);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  if (!got.empty()) {
    BX_FUZZ_CHECK(got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  (void)TheServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Server& srv = TheServer();
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((data[0] & 1) == 0) {
    RawExchange(srv.port, rest);
  } else {
    TlsExchange(srv, rest, 1 + data[1] * 37u);
  }
  return 0;
}
