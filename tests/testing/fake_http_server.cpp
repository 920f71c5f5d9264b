/*
 * Runs one background thread that accepts a connection, reads a request from it, hands it to the
 * test's handler and writes back what the handler returned. Plain and TLS connections share the
 * read and send helpers, where a null SSL pointer selects the plain path. Handshakes and reads
 * wait in slices of 50 ms, so that their loops can notice stop_ or the deadline. The list of
 * requests is guarded by mu_, because a test may read it while the thread appends.
 */
#include "testing/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace bx::testing {

namespace {

// The phrase for the status line. A code not listed, such as 201, gets a filler word, which does
// no harm because clients go by the number.
std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

using Clock = std::chrono::steady_clock;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Waits up to 50 ms for what a TLS call that could not go on asked for;
// false when it failed instead.
bool WaitForTls(SSL* ssl, int fd, int ret) {
  // SSL_get_error also consults the thread's OpenSSL error queue, so an entry left by an earlier
  // failure could make a plain retry look fatal. HandleConnection clears the queue for that
  // reason.
  int err = SSL_get_error(ssl, ret);
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
  pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  (void)::poll(&p, 1, 50);
  // A poll that timed out counts as true as well: the caller repeats its TLS call and watches its
  // own deadline.
  return true;
}

// Some bytes of the request: their count, 0 when none came within 50 ms,
// -1 when the connection closed or failed.
ssize_t ReadSome(int fd, SSL* ssl, char* buf, size_t size) {
  if (ssl != nullptr) {
    // SSL_read comes before any poll because OpenSSL may already hold decrypted bytes of an
    // earlier record, which a poll of the socket would not show.
    int n = SSL_read(ssl, buf, static_cast<int>(size));
    if (n > 0) return n;
    return WaitForTls(ssl, fd, n) ? 0 : -1;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return 0;
  ssize_t n = ::recv(fd, buf, size, 0);
  // recv returns 0 at the end of the stream; turning that into -1 keeps it apart from the 0 that
  // means nothing has come yet.
  return n > 0 ? n : -1;
}

void SendAll(int fd, SSL* ssl, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (ssl != nullptr) {
      // When the call has to be repeated, data is unchanged, so the next turn passes the same
      // buffer and length, as OpenSSL requires of a retried write.
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (!WaitForTls(ssl, fd, n) || Clock::now() >= deadline) {
        return;
      }
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a connection the client has closed could end the whole test
    // process with SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A server context for `cert`, TLS 1.2 or later.
SSL_CTX* NewServerContext(const TestCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // A memory BIO reads the PEM text in place without copying it, so cert must outlive both BIOs.
  BIO* cert_bio = BIO_new_mem_buf(cert.CertPem.data(), static_cast<int>(cert.CertPem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.KeyPem.data(), static_cast<int>(cert.KeyPem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = ctx != nullptr && x509 != nullptr && key != nullptr &&
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, x509) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key, so these are released on
  // success and failure alike.
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("fake HTTP server cannot use its certificate");
  }
  return ctx;
}

}  // namespace

void FakeHttpServer::SslCtxFree::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}

FakeHttpServer::FakeHttpServer(Handler handler, std::optional<TestCert> tls)
    : handler_(std::move(handler)) {
  if (tls) tls_.reset(NewServerContext(*tls));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port lets the kernel pick a free port; getsockname then writes the chosen one
  // into addr for port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake HTTP server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the listening socket, tls_ and the handler without a lock.
  thread_ = std::thread([this] { Serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The loops test stop_ between their short waits, which lets the thread finish. Only after the
  // join may listen_fd_ be closed and held_ be read without the lock.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) ::close(fd);
}

std::string FakeHttpServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) HandleConnection(fd);
  }
}

void FakeHttpServer::HandleConnection(int fd) {
  // Does the handshake, then reads the head and a Content-Length body, for
  // at most 5 seconds in all.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  SslPtr ssl;
  std::string sni;
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    bool done = false;
    // A non-blocking socket makes SSL_accept return when it lacks data, so that a silent client
    // cannot keep the loop from checking stop_ and the deadline.
    if (ssl && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
        SSL_set_fd(ssl.get(), fd) == 1) {
      while (!stop_ && Clock::now() < deadline) {
        int ret = SSL_accept(ssl.get());
        if (ret == 1) {
          done = true;
          break;
        }
        if (!WaitForTls(ssl.get(), fd, ret)) break;
      }
    }
    ERR_clear_error();
    if (!done) {
      ::close(fd);
      return;
    }
    ++handshakes_;
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) sni = name;
  }
  std::string data;
  size_t head_end = std::string::npos;
  size_t want = 0;
  while (!stop_ && Clock::now() < deadline) {
    // Complete once the head, its four-byte terminator and the announced body are in. For a bare
    // "GET / HTTP/1.1" head_end is 14, so 18 bytes are enough; with a Content-Length of 5 it takes
    // 23.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    char buf[4096];
    ssize_t n = ReadSome(fd, ssl.get(), buf, sizeof buf);
    if (n == 0) continue;
    if (n < 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = data.substr(0, head_end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break keeps the search from matching inside another header's name or
      // value. The pattern is 17 characters long, so the number starts at cl + 17; stoul skips the
      // blank before it.
      if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
        want = std::stoul(lower.substr(cl + 17));
      }
    }
  }
  Request req;
  req.sni = sni;
  // If the head never ended, head_end is still npos and all that was read becomes the head, with
  // an empty body. The handler is called even then.
  req.head = data.substr(0, head_end);
  if (head_end != std::string::npos) req.body = data.substr(head_end + 4);
  std::string_view line = std::string_view(req.head).substr(0, req.head.find("\r\n"));
  size_t sp1 = line.find(' ');
  // For "GET /health HTTP/1.1" sp1 is 3 and sp2 is 11, giving a target of 11 - 3 - 1 = 7
  // characters. Without a second space the count is huge and substr stops at the end of the line.
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 != std::string_view::npos) {
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  // Runs on the server thread and outside mu_, so a handler may call requests() without a
  // deadlock.
  Reply reply = handler_(req);
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is sent, so a test that has received its reply finds the request
    // in requests().
    requests_.push_back(req);
    if (reply.never_answer) {
      // Returning frees the SSL object but leaves the socket open, since SSL_set_fd does not take
      // ownership of it.
      held_.push_back(fd);
      return;
    }
  }
  // Sending gets a deadline of its own: the handler may have taken a while.
  deadline = Clock::now() + std::chrono::seconds(5);
  if (!reply.raw.empty()) {
    SendAll(fd, ssl.get(), reply.raw, deadline);
  } else {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(Reason(reply.status)) +
                      "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    SendAll(fd, ssl.get(), out, deadline);
  }
  if (ssl) (void)SSL_shutdown(ssl.get());  // one try at a close_notify, no wait
  ERR_clear_error();
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace bx::testing
