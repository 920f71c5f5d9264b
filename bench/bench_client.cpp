// Load clients of the benchmark that must not be the slower side: whole
// reads taken in small pieces per system call, as wrk-like clients read, and
// uploads on one connection at several GB/s. bench/loadgen.py in Python
// spends microseconds of interpreter per call, which at 16 KiB per call is
// a large share of what a server takes to send the bytes.
//
//   brindlebox-bench-client download -port P -path /x [-conns 4] [-seconds 5] [-recv 16384]
//       [-discard 1] [-tls-ca FILE] [-header 'Name: value'] [-new-conn 1]
//       keep-alive GETs of one URL from several connections, one thread each;
//       every body is read -recv bytes per call at most and dropped. -header
//       adds a request header (one). With -new-conn 1 every request goes on
//       a new connection, with Connection: close, and over TLS with a full
//       handshake each time (no session is offered again). With
//       -discard 1 the kernel drops the body's bytes instead of copying
//       them out (MSG_TRUNC): the same calls of the same size drain the
//       socket, for about 40% less of the client's CPU
//   brindlebox-bench-client upload -port P -path '/x/{n}' -body FILE [-method POST]
//       [-conns 1] [-seconds 5] [-max-count N] [-tls-ca FILE]
//       keep-alive uploads of one body, {n} in the path numbering them
//   brindlebox-bench-client sink -port P [-seconds 120]
//       a server that takes uploads and drops their bodies (1 MiB per call),
//       answering 200: what the upload client can push when the server
//       costs almost nothing
//
// With -tls-ca the download and upload clients speak HTTPS (TLS 1.2 or 1.3,
// OpenSSL), trusting only the authority in FILE and checking that the
// server's certificate names 127.0.0.1; each connection shakes hands once
// and is kept alive (unless -new-conn). Every record is decrypted into the
// client's buffer, one record per read call at most whatever -recv says
// (-discard cannot apply), while the library reads ahead into a large
// buffer, so that several records come in one system call. The JSON then
// names the protocol and suite negotiated.
//
// Loopback only. Every socket wait is bounded (10 s). The clients print one
// JSON object with the figures, the client's own CPU seconds among them, so
// that a run can show whether the client was the limit.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitSeconds = 10;

struct Options {
  std::string mode;
  int port = 0;
  std::string path;
  std::string method = "POST";
  std::string body;
  int conns = 0;       // 0: the mode's default
  double seconds = 0;  // 0: the mode's default
  size_t recv = 16 * 1024;
  bool discard = false;
  uint64_t maxCount = UINT64_MAX;
  std::string tlsCa;  // empty: plain HTTP
  std::string header;
  bool newConn = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "brindlebox-bench-client: %s\n", why.c_str());
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  if (argc < 2) usage("a mode is needed: download, upload or sink");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage("no value for " + std::string(name));
    std::string value = argv[i + 1];
    try {
      if (name == "-port")
        o.port = std::stoi(value);
      else if (name == "-path")
        o.path = value;
      else if (name == "-method")
        o.method = value;
      else if (name == "-body")
        o.body = value;
      else if (name == "-conns")
        o.conns = std::stoi(value);
      else if (name == "-seconds")
        o.seconds = std::stod(value);
      else if (name == "-recv")
        o.recv = std::stoul(value);
      else if (name == "-discard")
        o.discard = value != "0";
      else if (name == "-max-count")
        o.maxCount = std::stoull(value);
      else if (name == "-tls-ca")
        o.tlsCa = value;
      else if (name == "-header")
        o.header = value;
      else if (name == "-new-conn")
        o.newConn = value != "0";
      else
        usage("unknown option " + std::string(name));
    } catch (const std::logic_error&) {
      usage("bad value for " + std::string(name) + ": " + value);
    }
  }
  if (o.port <= 0 || o.port > 65535) usage("-port is needed");
  if (o.recv == 0) usage("-recv must be positive");
  if (o.discard && !o.tlsCa.empty()) usage("-discard cannot apply over TLS: records are decrypted");
  return o;
}

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int fd() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void boundWaits(int fd) {
  timeval tv{kWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(errnoText("socket"));
  boundWaits(fd);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = errnoText("connect");
    ::close(fd);
    throw std::runtime_error(e);
  }
  return fd;
}

void sendAll(int fd, const char* p, size_t n, int flags = 0) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, flags | MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errnoText("send"));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// The newest error in this thread's OpenSSL queue, which is emptied.
std::string sslErrorText(const char* what) {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  char text[256] = "no detail";
  if (last != 0) ERR_error_string_n(last, text, sizeof text);
  return std::string(what) + ": " + text;
}

// A client context that trusts only the authority in `caFile`.
SSL_CTX* clientContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) usage(sslErrorText("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
    usage(sslErrorText(("cannot load " + caFile).c_str()));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Whatever records have arrived are taken in one receive, up to this
  // buffer's size, instead of a header's and a record's receive each.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
  return ctx;
}

// One client connection: the socket, and its TLS session when the run
// speaks HTTPS. Blocking calls, bounded by the socket's time-outs.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { reset(); }

  // Connects, and shakes hands when `tls` is given.
  void open(int port, SSL_CTX* tls) {
    reset();
    fd_.reset(connectLoopback(port));
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr) throw std::runtime_error(sslErrorText("SSL_new"));
    SSL_set_fd(ssl_, fd_.fd());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) throw std::runtime_error(sslErrorText("TLS handshake"));
  }
  // Wraps an accepted plain socket.
  void adopt(int fd) {
    reset();
    fd_.reset(fd);
  }
  void reset() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    fd_.reset();
  }
  [[nodiscard]] bool isOpen() const { return fd_.fd() >= 0; }
  [[nodiscard]] int fd() const { return fd_.fd(); }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", or empty for plain HTTP.
  [[nodiscard]] std::string tlsName() const {
    if (ssl_ == nullptr) return {};
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
  }

  // `flags` (MSG_MORE) apply to plain sockets only.
  void sendAll(const char* p, size_t n, int flags = 0) {
    if (ssl_ == nullptr) return ::sendAll(fd_.fd(), p, n, flags);
    while (n > 0) {
      size_t k = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, p, n, &k) != 1) throw std::runtime_error(failure("TLS write"));
      p += k;
      n -= k;
    }
  }

  // recv that counts its calls; 0 bytes (the peer closed) and errors
  // throw. `flags` (MSG_TRUNC) apply to plain sockets only.
  size_t recvSome(char* buf, size_t n, uint64_t& calls, int flags = 0) {
    if (ssl_ == nullptr) {
      for (;;) {
        ++calls;
        ssize_t k = ::recv(fd_.fd(), buf, n, flags);
        if (k > 0) return static_cast<size_t>(k);
        if (k == 0) throw std::runtime_error("connection closed by the server");
        if (errno != EINTR) throw std::runtime_error(errnoText("recv"));
      }
    }
    ++calls;
    size_t k = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, n, &k) == 1) return k;
    throw std::runtime_error(failure("TLS read"));
  }

 private:
  std::string failure(const char* what) {
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
    if (err == SSL_ERROR_SYSCALL && errno != 0) return errnoText(what);
    if (err == SSL_ERROR_SYSCALL) return "connection closed by the server";
    return sslErrorText(what);
  }

  Fd fd_;
  SSL* ssl_ = nullptr;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Head {
  int status = 0;
  uint64_t length = 0;
  bool keepAlive = true;
};

Head parseHead(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos || first.size() < sp + 4)
    throw std::runtime_error("bad status line");
  h.status = std::atoi(std::string(first.substr(sp + 1, 3)).c_str());
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (equalsIgnoreCase(name, "content-length")) h.length = std::stoull(std::string(value));
    if (equalsIgnoreCase(name, "transfer-encoding"))
      throw std::runtime_error("chunked replies are not expected");
    if (equalsIgnoreCase(name, "connection") && equalsIgnoreCase(value, "close"))
      h.keepAlive = false;
  }
  return h;
}

// Reads a reply's head with recvs of `buf`'s size; the bytes after it (the
// body's start) are left in `rest`.
Head readHead(Link& s, std::vector<char>& buf, std::string& rest, uint64_t& calls) {
  std::string acc = std::move(rest);
  rest.clear();
  size_t end;
  while ((end = acc.find("\r\n\r\n")) == std::string::npos) {
    if (acc.size() > 64 * 1024) throw std::runtime_error("reply header too long");
    size_t k = s.recvSome(buf.data(), buf.size(), calls);
    acc.append(buf.data(), k);
  }
  Head h = parseHead(std::string_view(acc).substr(0, end + 2));
  rest = acc.substr(end + 4);
  return h;
}

// Reads and drops `length` body bytes, `buf`'s size per call at most;
// returns how many came from recv calls (the rest came with the head).
// `flags` MSG_TRUNC: the kernel drops the bytes without copying them.
uint64_t drainBody(Link& s, uint64_t length, std::vector<char>& buf, std::string& rest,
                   uint64_t& calls, int flags = 0) {
  uint64_t have = std::min<uint64_t>(rest.size(), length);
  rest.erase(0, have);
  uint64_t left = length - have;
  while (left > 0)
    left -= s.recvSome(buf.data(), std::min<uint64_t>(left, buf.size()), calls, flags);
  return length - have;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Totals {
  std::mutex mu;
  uint64_t requests = 0;
  uint64_t errors = 0;
  uint64_t bytes = 0;
  uint64_t recvCalls = 0;
  uint64_t recvBytes = 0;
  std::string firstError;
  std::vector<double> latencies;  // seconds per successful upload
  std::string tls;                // protocol and suite of the first TLS connection

  void fail(const std::string& e) {
    std::lock_guard lock(mu);
    ++errors;
    if (firstError.empty()) firstError = e;
  }
  void noteTls(const Link& s) {
    std::lock_guard lock(mu);
    if (tls.empty()) tls = s.tlsName();
  }
};

double percentileMs(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(q / 100 * static_cast<double>(v.size()))));
  return v[rank - 1] * 1000;
}

void report(Totals& t, double secs, double cpu0, bool withLatency) {
  double cpu = cpuSeconds() - cpu0;
  std::printf(
      "{\"requests\": %llu, \"errors\": %llu, \"bytes\": %llu, \"seconds\": %.3f, \"mb_per_s\": "
      "%.1f, "
      "\"client_cpu_s\": %.3f, \"recv_calls\": %llu, \"bytes_per_recv\": %.0f",
      static_cast<unsigned long long>(t.requests), static_cast<unsigned long long>(t.errors),
      static_cast<unsigned long long>(t.bytes), secs,
      secs > 0 ? static_cast<double>(t.bytes) / secs / 1e6 : 0.0, cpu,
      static_cast<unsigned long long>(t.recvCalls),
      t.recvCalls ? static_cast<double>(t.recvBytes) / static_cast<double>(t.recvCalls) : 0.0);
  if (withLatency) {
    std::printf(", \"p50_ms\": %.2f, \"p99_ms\": %.2f", percentileMs(t.latencies, 50),
                percentileMs(t.latencies, 99));
  }
  std::printf(", \"tls\": %s, \"first_error\": %s}\n", jsonString(t.tls).c_str(),
              jsonString(t.firstError).c_str());
}

// Runs `worker` on `conns` threads and reports.
template <typename Worker>
void runWorkers(int conns, Totals& t, bool withLatency, Worker worker) {
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < conns; ++i) threads.emplace_back(worker);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  report(t, secs, cpu0, withLatency);
}

int runDownload(const Options& o) {
  if (o.path.empty()) usage("-path is needed");
  Totals t;
  auto deadline = Clock::now() + std::chrono::duration<double>(o.seconds > 0 ? o.seconds : 5);
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                        "\r\n" + (o.header.empty() ? "" : o.header + "\r\n") +
                        (o.newConn ? "Connection: close\r\n" : "") + "\r\n";
  SSL_CTX* tls = o.tlsCa.empty() ? nullptr : clientContext(o.tlsCa);
  runWorkers(o.conns > 0 ? o.conns : 4, t, false, [&] {
    std::vector<char> buf(o.recv);
    uint64_t requests = 0, bytes = 0, calls = 0, recvBytes = 0, bad = 0;
    try {
      Link s;
      std::string rest;
      while (Clock::now() < deadline) {
        if (!s.isOpen()) {
          // A fresh SSL object each time: no session to resume.
          s.open(o.port, tls);
          t.noteTls(s);
          rest.clear();
        }
        s.sendAll(request.data(), request.size());
        // Bytes per call are counted over the body's calls only: the
        // head's call carries the head and whatever body fits beside it.
        // Over TLS a call is one SSL_read, which returns one record at most.
        uint64_t headCalls = 0;
        Head h = readHead(s, buf, rest, headCalls);
        recvBytes += drainBody(s, h.length, buf, rest, calls, o.discard ? MSG_TRUNC : 0);
        if (h.status >= 200 && h.status < 300) {
          ++requests;
          bytes += h.length;
        } else {
          ++bad;
        }
        if (o.newConn) {
          s.reset();
        } else if (!h.keepAlive) {
          throw std::runtime_error("the server closed the connection");
        }
      }
    } catch (const std::exception& e) {
      t.fail(e.what());
    }
    std::lock_guard lock(t.mu);
    t.requests += requests;
    t.bytes += bytes;
    t.recvCalls += calls;
    t.recvBytes += recvBytes;
    t.errors += bad;
    if (bad && t.firstError.empty()) t.firstError = "a reply with a status other than 2xx";
  });
  SSL_CTX_free(tls);
  return 0;  // failed requests are in the figures, as errors
}

std::string readFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) usage(errnoText(("cannot open " + path).c_str()));
  std::string out;
  char buf[1 << 16];
  for (ssize_t k; (k = ::read(f.fd(), buf, sizeof buf)) != 0;) {
    if (k < 0) {
      if (errno == EINTR) continue;
      usage(errnoText(("cannot read " + path).c_str()));
    }
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string numbered(const std::string& pattern, uint64_t n) {
  std::string out = pattern;
  for (size_t at; (at = out.find("{n}")) != std::string::npos;)
    out.replace(at, 3, std::to_string(n));
  return out;
}

int runUpload(const Options& o) {
  if (o.path.empty() || o.body.empty()) usage("-path and -body are needed");
  const std::string body = readFile(o.body);
  Totals t;
  std::atomic<uint64_t> counter{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(o.seconds > 0 ? o.seconds : 5);
  SSL_CTX* tls = o.tlsCa.empty() ? nullptr : clientContext(o.tlsCa);
  runWorkers(o.conns > 0 ? o.conns : 1, t, true, [&] {
    std::vector<char> buf(64 * 1024);
    Link s;
    std::string rest;
    for (;;) {
      if (Clock::now() >= deadline) return;
      uint64_t n = ++counter;
      if (n > o.maxCount) return;
      std::string head = o.method + " " + numbered(o.path, n) +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nContent-Type: application/octet-stream\r\n\r\n";
      auto t0 = Clock::now();
      try {
        if (!s.isOpen()) {
          s.open(o.port, tls);
          t.noteTls(s);
          rest.clear();
        }
        s.sendAll(head.data(), head.size(), MSG_MORE);
        // The whole body in one call: the kernel takes what the socket
        // buffer holds each time round (over TLS, the library sends it
        // record by record).
        s.sendAll(body.data(), body.size());
        uint64_t calls = 0;
        Head h = readHead(s, buf, rest, calls);
        drainBody(s, h.length, buf, rest, calls);
        if (!h.keepAlive) s.reset();
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (h.status < 200 || h.status >= 300) {
          t.fail("status " + std::to_string(h.status));
          continue;
        }
        std::lock_guard lock(t.mu);
        ++t.requests;
        t.bytes += body.size();
        t.latencies.push_back(took);
      } catch (const std::exception& e) {
        t.fail(e.what());
        s.reset();
      }
    }
  });
  SSL_CTX_free(tls);
  return 0;  // failed requests are in the figures, as errors
}

void serveSink(int fd) {
  Link s;
  s.adopt(fd);
  boundWaits(fd);
  std::vector<char> buf(1 << 20);
  std::string rest;
  uint64_t calls = 0;
  static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  try {
    for (;;) {
      Head h = readHead(s, buf, rest, calls);
      drainBody(s, h.length, buf, rest, calls);
      s.sendAll(kReply.data(), kReply.size());
    }
  } catch (const std::exception&) {
    // The client closed the connection, or waited past the bound.
  }
}

int runSink(const Options& o) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) usage(errnoText("socket"));
  Fd listener(lfd);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(o.port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) {
    usage(errnoText("bind/listen"));
  }
  std::fprintf(stderr, "sink listening on 127.0.0.1:%d\n", o.port);
  // Bounded in time as well: the sink ends by itself if nobody stops it.
  auto deadline = Clock::now() + std::chrono::duration<double>(o.seconds > 0 ? o.seconds : 120);
  while (Clock::now() < deadline) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serveSink, fd).detach();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  if (o.mode == "download") return runDownload(o);
  if (o.mode == "upload") return runUpload(o);
  if (o.mode == "sink") return runSink(o);
  usage("unknown mode " + o.mode);
}
