/*
 * Runs one blocking TCP socket, optionally wrapped in an OpenSSL client session, and parses HTTP
 * replies from it. Incoming bytes enter through Fill, which appends them to buf_; ReadUntil,
 * ReadReply and WaitClosed call it in a loop under a single deadline, and the first two cut what
 * they consume off the front. Fill sets closed_ when it sees the peer's end, and nothing clears it
 * afterwards. StartTls needs a connected socket and no earlier session; from then on a non-null
 * ssl_ steers Send and Fill onto the TLS path. Close releases the socket and the TLS objects but
 * leaves buf_ readable.
 */
#include "testing/raw_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace bx::testing {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

bool HttpReply::Has(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (boost::beast::iequals(k, name)) return true;
  }
  return false;
}

// The first match wins when a field is repeated. An absent field and an empty one both give "";
// Has tells them apart.
std::string HttpReply::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return "";
}

RawConn::RawConn(int port, const std::string& host) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return;
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return;
    len = sizeof *v4;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Puts fd_ back to -1, which is what ok() tests.
    Close();
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::unique_ptr<RawConn> RawConn::Connect(int port, const std::string& host) {
  auto c = std::make_unique<RawConn>(port, host);
  if (!c->ok()) return nullptr;
  return c;
}

RawConn::~RawConn() {
  Close();
}

// The source is left with fd_ at -1 and null TLS pointers, so its destructor releases nothing that
// now belongs to this object.
RawConn::RawConn(RawConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      closed_(other.closed_),
      tls_ctx_(std::exchange(other.tls_ctx_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)) {}

namespace {

// Adds every certificate of `pem` to `store`; false when there is none.
bool AddCerts(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1;
    // The store holds its own reference, so this one is released whether or not the add succeeded.
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends on a failed read, which queues an error; left there, it could turn up later as
  // the reason for an unrelated failure.
  ERR_clear_error();
  return added > 0;
}

// Reads only the first certificate in `certPem`. The context takes its own references, so both
// objects are freed here on success and failure alike; the free functions accept null.
bool UseCertAndKey(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate goes in first, so that OpenSSL checks the key against it and refuses a pair
  // that does not match.
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Empties the error queue and describes its newest entry. The fallback text covers failures for
// which OpenSSL queued nothing.
std::string SslErrorText() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

}  // namespace

bool RawConn::StartTls(const TlsClientConfig& config, std::string* why, milliseconds timeout) {
  auto fail = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  if (fd_ < 0 || ssl_ != nullptr) return fail("not connected");
  ERR_clear_error();
  tls_ctx_ = SSL_CTX_new(TLS_client_method());
  if (tls_ctx_ == nullptr) return fail(SslErrorText());
  if (!config.CAPem.empty()) {
    // CA text without a usable certificate is an error, so a broken configuration does not turn
    // into an unverified connection.
    if (!AddCerts(SSL_CTX_get_cert_store(tls_ctx_), config.CAPem)) return fail("no CA certificate");
    SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (!config.CertPem.empty() && !UseCertAndKey(tls_ctx_, config.CertPem, config.KeyPem)) {
    return fail("bad client certificate: " + SslErrorText());
  }
  ssl_ = SSL_new(tls_ctx_);
  // The session only borrows the descriptor: SSL_free will not close it, so Close does that
  // itself.
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, config.ServerName.c_str());
  SSL_set1_host(ssl_, config.ServerName.c_str());
  // The handshake blocks on the socket: its time-outs bound every wait.
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. The options stay
  // set after the handshake, so they also limit later blocking reads and sends. A timeout of zero
  // would switch the limit off.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (SSL_connect(ssl_) != 1) return fail(SslErrorText());
  return true;
}

std::string RawConn::PeerCommonName() const {
  if (ssl_ == nullptr) return "";
  // This call returns a new reference, hence the X509_free below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  // Zero-filled, so a subject without a common name yields "". Longer names are cut to 255
  // characters.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

uint16_t RawConn::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool RawConn::Send(std::string_view data) {
  if (ssl_ != nullptr) {
    while (fd_ >= 0 && !data.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return false;
      data.remove_prefix(n);
    }
    // Sending nothing on a closed connection still reports false.
    return fd_ >= 0;
  }
  while (fd_ >= 0 && !data.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

void RawConn::HalfClose() {
  // Acts on the TCP stream alone: no TLS close notice is sent, and replies can still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConn::CloseNotify() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

void RawConn::Reset() {
  if (fd_ < 0) return;
  // Lingering on with a time of zero makes close() drop unsent data and send a reset, so it must
  // be set before Close.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// May be called repeatedly: each handle is cleared as it is released, so a descriptor number the
// system has reused is not closed by mistake.
void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  SSL_free(std::exchange(ssl_, nullptr));
  SSL_CTX_free(std::exchange(tls_ctx_, nullptr));
}

std::optional<std::string> RawConn::ReadUntil(std::string_view marker, milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searching before reading serves bytes already buffered, even after the peer closed, and
    // finds a marker split over two reads. With "abc\r\nxy" and marker "\r\n", pos is 3: "abc\r\n"
    // is returned and "xy" stays. On failure buf_ keeps everything.
    size_t pos = buf_.find(marker);
    if (pos != std::string::npos) {
      std::string out = buf_.substr(0, pos + marker.size());
      buf_.erase(0, pos + marker.size());
      return out;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

HttpReply RawConn::ReadReply(bool head_request, milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> p;
  // Lifts Beast's default body limit, which would fail a large reply.
  p.body_limit(boost::none);
  // Lets put() continue into the body; by default it stops after the head.
  p.eager(true);
  if (head_request) p.skip(true);
  HttpReply r;
  bool broken = false;
  for (;;) {
    if (!buf_.empty()) {
      // The parser takes a head only once it is whole, so the head is
      // still at the front of the buffer until then.
      if (!p.is_header_done()) {
        size_t end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) r.head = buf_.substr(0, end + 4);
      }
      boost::beast::error_code ec;
      size_t n = p.put(boost::asio::buffer(buf_), ec);
      buf_.erase(0, n);
      if (ec && ec != http::error::need_more) {
        broken = true;
        break;
      }
      if (p.is_done()) break;
      // Progress was made, so what remains in the buffer is offered again before waiting. Only
      // when the parser takes nothing are more bytes needed.
      if (n > 0) continue;
    }
    if (!Fill(deadline)) {
      // A reply delimited by the end of the connection ends here.
      if (closed_ && p.got_some()) {
        boost::beast::error_code ec;
        // Completes a body that has neither a length nor chunking. A reply cut off in its head, or
        // short of its declared length, gets an error here and counts as broken. After a time-out
        // closed_ is false and this is skipped, leaving the reply incomplete.
        p.put_eof(ec);
        broken = static_cast<bool>(ec);
      }
      break;
    }
  }
  if (p.is_header_done()) {
    const auto& msg = p.get();
    r.status = msg.result_int();
    r.keep_alive = msg.keep_alive();
    for (const auto& f : msg) r.fields.emplace_back(f.name_string(), f.value());
    r.body = msg.body();
  }
  r.ok = !broken && p.is_done();
  return r;
}

// After a local Close, Fill fails at once and the result is whatever closed_ already held.
bool RawConn::WaitClosed(milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return closed_;
}

bool RawConn::PeerClosed() {
  if (fd_ < 0 || closed_) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // Peeking leaves the byte in the socket. Unread bytes ahead of the close give 1, hence false,
  // and under TLS these are raw record bytes, so an unread close notice also counts as data.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool RawConn::Fill(Deadline deadline) {
  if (fd_ < 0 || closed_) return false;
  for (;;) {
    // Rounded up: a wait of a millisecond or less still looks once.
    auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    char tmp[65536];
    // Decrypted bytes held inside OpenSSL do not make the socket readable, so poll could wait in
    // vain for them.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
      size_t got = 0;
      if (SSL_read_ex(ssl_, tmp, sizeof tmp, &got) == 1) {
        buf_.append(tmp, got);
        return true;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Going round recomputes the time left, so interruptions do not extend the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (ssl_ != nullptr) {
      // Readable: a record, or part of one that the socket's time-out
      // bounds the rest of; a handshake message alone reads as nothing.
      size_t got = 0;
      // SSL_get_error also looks at the error queue; a stale entry would make a harmless "want
      // read" look fatal.
      ERR_clear_error();
      if (SSL_read_ex(ssl_, tmp, sizeof tmp, &got) == 1) {
        buf_.append(tmp, got);
        return true;
      }
      const int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      ERR_clear_error();
      closed_ = true;  // close notice, alert, reset or time-out
      return false;
    }
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;  // an orderly close or a reset
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

int StatusOf(std::string_view raw) {
  // Twelve characters are the least that hold a status: "HTTP/1.1 " takes 9 and the code 3, so
  // "HTTP/1.1 404" gives "404" at offset 9. The copy below supplies the terminating NUL that atoi
  // needs; non-digits give 0.
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

}  // namespace bx::testing
