// The CPU one small request costs the node, in process and without sockets:
// the whole path of three typical requests, and each step of it alone where
// the code lets a step be called alone, so that a change to one step shows
// in one figure.
//
//   Whole/*      from the parsed request to the reply's bytes: the API
//                listener's handler as the node builds it (multiplexer,
//                middlewares, metrics observer, handler) writing into a
//                writer that frames the reply head the way the server's
//                reply writer does (status line, header lines,
//                Content-Length, Date). A 4 KiB range reaches the writer as
//                bytes, as it reaches the server's; a region sent from the
//                file (larger ranges, whole reads) would be read into it
//                with pread(), where the server sendfile()s it.
//   Step/*       one step each; see the comment of each benchmark.
//
// Head parsing and head serialisation belong to the server's connection,
// which runs them only on a socket; the benchmarks for them (ParseHead, and
// the writer here) repeat the steps of Conn::ReadHead/ServeRequest and
// Conn::WriteHeader/FinishHead in src/net, and must follow those when they
// change. Per request, roughly: ParseHead + Whole.
//
// The store (sync writes off, reads checked against the block checksums,
// the node's default) holds one 64 MiB chunk under $TMPDIR (default /tmp),
// removed at exit. Ranges are 4 KiB at random offsets, as bench/range.lua
// asks for them. The access log goes to /dev/null while a benchmark that
// writes it runs. The open-file cache keeps a file for one second: about once
// a second a range read opens the chunk again and loads its block checksums,
// which the range figures average in.
//
//   request_path_bench --benchmark_min_time=0.2
//   request_path_bench --benchmark_filter=Step/
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/chunk_handler.h"
#include "api/middleware.h"
#include "api/router.h"
#include "common/ascii.h"
#include "common/format.h"
#include "common/int_parse.h"
#include "common/logger.h"
#include "common/stderr_log.h"
#include "net/http_server_conn.h"
#include "net/serve_mux.h"
#include "net/url_path.h"
#include "node/node_metrics.h"
#include "storage/chunk_store.h"

namespace bx {
namespace {

namespace http = boost::beast::http;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kChunkSize = 64 * kMiB;
constexpr int64_t kSpan = 4096;
constexpr char kChunkID[] = "bench-64m";
constexpr char kHost[] = "127.0.0.1:9000";
constexpr char kRemoteAddr[] = "127.0.0.1:41234";
// The configured default of storage.max_request_size: the size limit is in
// the node's chain unless switched off.
constexpr int64_t kMaxRequestSize = 100 * kMiB;
// Random range offsets, cycled through with a mask: a power of two, as is
// every pool of requests cycled through (one, or one per offset).
constexpr size_t kOffsets = 1024;

// Sends standard error (where the access log goes) to /dev/null while it
// lives. The benchmark library reports on standard output, after the
// benchmark function has returned.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
      throw std::runtime_error("cannot point standard error at /dev/null");
    }
    ::close(null);
  }
  ~QuietStderr() {
    (void)::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  const int saved_;
};

// Serves `size` bytes of a fixed pattern.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(int64_t size) : left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, std::ssize(buf)));
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) * 131 + 7);
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  size_t pos_ = 0;
};

// The body of a request without one: the server's reader at its end.
class NoBody final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};
NoBody theNoBody;

// The bytes a header name may hold; other names are left out of the head.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// A reply writer that keeps the reply's bytes in memory, framed as the
// server frames a reply whose body fits its buffer: the head is built at
// WriteHeader from the headers as they are then, and finished (length,
// date, blank line) by Finish. Reset keeps the storage, as a connection
// keeps it from one request to the next.
class WireWriter final : public net::ResponseWriter {
 public:
  void Reset() {
    headers_.Clear();
    Rewind();
  }

  // Forgets the reply but keeps its headers, to frame them again.
  void Rewind() {
    head_.clear();
    body_.clear();
    status_ = 0;
    declared_.reset();
  }

  net::Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 200) return;
    status_ = status;
    head_ += "HTTP/1.1 ";
    AppendInt(status);
    head_ += ' ';
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    head_ += reason;
    head_ += "\r\n";
    for (const auto& [name, value] : headers_.Fields()) {
      if (name.empty() || !std::ranges::all_of(name, [](char c) {
            return kTokenChars[static_cast<unsigned char>(c)];
          })) {
        continue;
      }
      if (EqualsIgnoreCase(name, "Content-Length")) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (!declared_ && ec == std::errc() && end == value.data() + value.size()) declared_ = n;
        continue;
      }
      if (EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection") ||
          EqualsIgnoreCase(name, "Date")) {
        continue;
      }
      head_ += name;
      head_ += ": ";
      const size_t at = head_.size();
      head_ += value;
      std::replace_if(
          head_.begin() + static_cast<std::ptrdiff_t>(at), head_.end(),
          [](char c) { return c == '\r' || c == '\n'; }, ' ');
      head_ += "\r\n";
    }
  }

  Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    return data.size();
  }

  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count, net::SendCheck* check) override {
    if (status_ == 0) WriteHeader(200);
    if (check != nullptr && !check->Check(offset, count)) return Fail(NewError("check refused"));
    const size_t old = body_.size();
    ssize_t got = 0;
    body_.resize_and_overwrite(old + static_cast<size_t>(count), [&](char* p, size_t) {
      got = ::pread(fd, p + old, static_cast<size_t>(count), offset);
      return old + static_cast<size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) return Fail(SysError("read", "", errno));
    return static_cast<int64_t>(got);
  }

  // Ends the head as the server does once the handler has returned.
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    head_ += "Content-Length: ";
    AppendInt(declared_.value_or(static_cast<int64_t>(body_.size())));
    head_ += "\r\nDate: ";
    head_ += net::internal::HttpDate();  // the server's own, cached per second
    head_ += "\r\n\r\n";
  }

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  void AppendInt(int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    head_.append(buf, end);
  }

  net::Headers headers_;
  std::string head_;
  std::string body_;
  int status_ = 0;
  std::optional<int64_t> declared_;
};

std::string RangeValue(int64_t offset) {
  return Format("bytes=%d-%d", offset, offset + kSpan - 1);
}

// A GET as wrk sends it (bench/range.lua), parsed: Host, and Range when
// `range` is set.
net::Request MakeRequest(std::string path, std::optional<std::string> range = std::nullopt) {
  net::Request r;
  r.Method = "GET";
  r.Path = std::move(path);
  r.Header.Add("Host", kHost);
  if (range) r.Header.Add("Range", *range);
  r.ContentLength = 0;
  r.RemoteAddr = kRemoteAddr;
  r.Body = &theNoBody;
  return r;
}

// The node as far as a request to the API listener sees it.
class Node {
 public:
  Node() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bxbench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    LoggerConfig config;
    config.Level = LogLevel::kWarn;
    (void)InitLogger(config);

    store = storage::NewChunkStore(dir_, 1024 * 1024 * kMiB,
                                   storage::StoreOptions{.SyncWrites = false});
    if (store->Init().Failed()) throw std::runtime_error("store init failed");
    PatternReader reader(kChunkSize);
    if (!store->WriteChunk(kChunkID, "bench", 0, reader)) throw std::runtime_error("write failed");

    handler = api::NewStorageHTTPHandler(store);
    // The API listener's handler with the default configuration (no
    // authentication, no address list), as StorageServer::Start builds it.
    router.Use(api::RequestSizeLimitMiddleware(kMaxRequestSize));
    handler->RegisterRoutes(router);
    router.Observe(metrics.Http());
    apiHandler = router.BuildHandler();

    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<int64_t> pick(0, kChunkSize - kSpan);
    for (size_t i = 0; i < kOffsets; ++i) offsets.push_back(pick(random));
  }
  ~Node() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<storage::ChunkStore> store;
  std::unique_ptr<api::StorageHTTPHandler> handler;
  node::NodeMetrics metrics{node::NodeMetricSources{}};
  api::Router router = api::BuildInternalRouter();
  net::Handler apiHandler;
  std::vector<int64_t> offsets;

 private:
  std::string dir_;
};

Node& TheNode() {
  static Node node;
  return node;
}

enum Kind : int64_t { kStatus, kChecksum, kRange };

const char* KindLabel(int64_t kind) {
  switch (kind) {
    case kStatus:
      return "GET /internal/status";
    case kChecksum:
      return "GET /internal/chunk/checksum/<id>";
    default:
      return "GET /internal/chunk/read/<id>, Range 4 KiB";
  }
}

// The parsed requests of one kind: one, or one per random range offset.
std::vector<net::Request> RequestsOf(int64_t kind) {
  std::vector<net::Request> requests;
  if (kind == kStatus) {
    requests.push_back(MakeRequest("/internal/status"));
  } else if (kind == kChecksum) {
    requests.push_back(MakeRequest(std::string("/internal/chunk/checksum/") + kChunkID));
  } else {
    for (int64_t offset : TheNode().offsets) {
      requests.push_back(
          MakeRequest(std::string("/internal/chunk/read/") + kChunkID, RangeValue(offset)));
    }
  }
  return requests;
}

bool ReplyOk(const WireWriter& w) {
  return w.status() == 200 || w.status() == 206;
}

// The whole path from the parsed request to the reply's bytes.
void BM_Whole(benchmark::State& state) {
  Node& node = TheNode();
  QuietStderr quiet;
  std::vector<net::Request> requests = RequestsOf(state.range(0));
  WireWriter w;
  size_t i = 0;
  for (auto _ : state) {
    net::Request& r = requests[i++ & (requests.size() - 1)];
    w.Reset();
    node.apiHandler(w, r);
    w.Finish();
    benchmark::DoNotOptimize(w.head().data());
    benchmark::DoNotOptimize(w.body().data());
  }
  if (!ReplyOk(w)) state.SkipWithError(("status " + std::to_string(w.status())).c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(KindLabel(state.range(0)));
}
BENCHMARK(BM_Whole)->Name("Whole")->ArgName("kind")->Arg(kStatus)->Arg(kChecksum)->Arg(kRange);

// The chunk API's handler alone, called straight (no multiplexer, no
// middleware, no observer), into the same writer; the head is started at
// WriteHeader, as the server's writer does, but not finished.
void BM_Handler(benchmark::State& state) {
  Node& node = TheNode();
  std::vector<net::Request> requests = RequestsOf(state.range(0));
  WireWriter w;
  size_t i = 0;
  for (auto _ : state) {
    net::Request& r = requests[i++ & (requests.size() - 1)];
    w.Reset();
    switch (state.range(0)) {
      case kStatus:
        node.handler->handleStatus(w, r);
        break;
      case kChecksum:
        node.handler->handleChunkChecksum(w, r, kChunkID);
        break;
      default:
        node.handler->handleChunkRead(w, r, kChunkID);
    }
    benchmark::DoNotOptimize(w.head().data());
  }
  if (!ReplyOk(w)) state.SkipWithError(("status " + std::to_string(w.status())).c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(KindLabel(state.range(0)));
}
BENCHMARK(BM_Handler)
    ->Name("Step/Handler")
    ->ArgName("kind")
    ->Arg(kStatus)
    ->Arg(kChecksum)
    ->Arg(kRange);

// The request head as the connection takes it in: a fresh Beast parser over
// bytes already received, then the request handlers see filled from it
// (method, target split and path decoded, headers copied into the
// connection's reused set, length, Expect, keep-alive). The check of field
// line lengths that runs before the parser is left out.
void BM_ParseHead(benchmark::State& state) {
  std::vector<std::string> heads;
  for (int64_t offset : TheNode().offsets) {
    heads.push_back(Format("GET /internal/chunk/read/%s HTTP/1.1\r\nHost: %s\r\nRange: %s\r\n\r\n",
                           kChunkID, kHost, RangeValue(offset)));
  }
  std::optional<http::request_parser<http::buffer_body>> parser;
  net::Request req;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& head = heads[i++ & (heads.size() - 1)];
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    boost::system::error_code ec;
    const size_t used = parser->put(boost::asio::buffer(head), ec);
    if (ec || !parser->is_header_done() || used != head.size()) {
      state.SkipWithError("head not parsed");
      break;
    }
    auto& msg = parser->get();
    benchmark::DoNotOptimize(msg.version());
    benchmark::DoNotOptimize(msg.count(http::field::transfer_encoding));
    req.Method.assign(msg.method_string());
    const std::string_view target = msg.target();
    const size_t q = target.find('?');
    req.RawQuery.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    if (!net::PathUnescapeInto(target.substr(0, q), req.Path)) {
      state.SkipWithError("bad path");
      break;
    }
    req.ContentLength = static_cast<int64_t>(parser->content_length().value_or(0));
    req.Header.Clear();
    for (const auto& field : msg) req.Header.Add(field.name_string(), field.value());
    req.RemoteAddr = kRemoteAddr;
    req.Body = &theNoBody;
    benchmark::DoNotOptimize(msg[http::field::expect]);
    benchmark::DoNotOptimize(parser->keep_alive());
    benchmark::DoNotOptimize(req.Path.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("wrk's range request, Beast parser to net::Request");
}
BENCHMARK(BM_ParseHead)->Name("Step/ParseHead");

// The router's match: the multiplexer of the node's routes serving a chunk
// read path to a handler that does nothing (pattern look-up, path checks,
// redirect check, the call through std::function).
void BM_RouterMatch(benchmark::State& state) {
  net::ServeMux mux;
  for (const api::Route& route : TheNode().router.routes()) {
    if (mux.Handle(route.Path, [](net::ResponseWriter&, net::Request&) {}).Failed()) {
      state.SkipWithError("route refused");
    }
  }
  net::Request r = MakeRequest(std::string("/internal/chunk/read/") + kChunkID, RangeValue(0));
  WireWriter w;
  for (auto _ : state) benchmark::DoNotOptimize(mux.Serve(w, r));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("ServeMux::Serve, no-op handler");
}
BENCHMARK(BM_RouterMatch)->Name("Step/RouterMatch");

// The middleware chain of the API listener around a handler that does
// nothing, on the node's routes: recovery, security headers, access log
// (its line included), size limit, the method check; the multiplexer
// included, the metrics observer not.
void BM_MiddlewareChain(benchmark::State& state) {
  QuietStderr quiet;
  api::Router router = api::BuildInternalRouter();
  router.Use(api::RequestSizeLimitMiddleware(kMaxRequestSize));
  const std::string& prefix = router.prefix();
  for (const api::Route& route : TheNode().router.routes()) {
    router.Handle(route.Method, route.Path.substr(prefix.size()),
                  [](net::ResponseWriter&, net::Request&) {});
  }
  const net::Handler chain = router.BuildHandler();
  net::Request r = MakeRequest(std::string("/internal/chunk/read/") + kChunkID, RangeValue(0));
  WireWriter w;
  for (auto _ : state) {
    w.Reset();
    chain(w, r);
    benchmark::DoNotOptimize(w.Header().Fields().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("chain + mux, no-op handler, no observer");
}
BENCHMARK(BM_MiddlewareChain)->Name("Step/MiddlewareChain");

// The access-log line of one request, as the logging middleware writes it
// (control bytes escaped, formatted, date prefix, one write() to standard
// error, here /dev/null). Arg 0: formatted into memory only, without the
// date prefix and the write.
void BM_AccessLog(benchmark::State& state) {
  QuietStderr quiet;
  const net::Request r =
      MakeRequest(std::string("/internal/chunk/read/") + kChunkID, RangeValue(0));
  const auto elapsed = std::chrono::nanoseconds(3456);
  const bool write = state.range(0) != 0;
  std::string line;
  for (auto _ : state) {
    if (write) {
      StderrLogf("[%s] %s %s - %d (%v)", EscapeControl(r.Method), EscapeControl(r.Path),
                 EscapeControl(r.RemoteAddr), 206, elapsed);
    } else {
      line.clear();
      const std::string method = EscapeControl(r.Method);
      const std::string path = EscapeControl(r.Path);
      const std::string addr = EscapeControl(r.RemoteAddr);
      const FmtArg args[] = {FmtArg(method), FmtArg(path), FmtArg(addr), FmtArg(206),
                             FmtArg(elapsed)};
      AppendFormatArgs(line, "[%s] %s %s - %d (%v)", args);
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(write ? "StderrLogf to /dev/null" : "escape + format into memory");
}
BENCHMARK(BM_AccessLog)->Name("Step/AccessLog")->ArgName("write")->Arg(1)->Arg(0);

// The metrics observation of one range read: what the router's observer
// adds to the HTTP figures per request (series look-up under a lock,
// counters, histogram, the last minute's window).
void BM_ObserveRequest(benchmark::State& state) {
  auto http = TheNode().metrics.Http();
  const api::RequestRecord record{.Route = "/internal/chunk/read/",
                                  .Method = "GET",
                                  .Status = 206,
                                  .Elapsed = std::chrono::microseconds(4),
                                  .RequestBytes = 0,
                                  .ResponseBytes = kSpan};
  for (auto _ : state) http->Observe(record);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("HttpMetrics::Observe");
}
BENCHMARK(BM_ObserveRequest)->Name("Step/ObserveRequest");

// Splits at every '-', keeping empty parts: the split the range handler
// makes.
std::vector<std::string_view> SplitDash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t i = s.find('-');
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// The Range header's parsing at the head of the range handler, which the
// handler does not expose on its own: the header fetched, the unit checked,
// split at '-', both ends parsed, the length worked out.
void BM_RangeHeader(benchmark::State& state) {
  std::vector<net::Request> requests = RequestsOf(kRange);
  size_t i = 0;
  for (auto _ : state) {
    const net::Request& r = requests[i++ & (requests.size() - 1)];
    const std::string value = r.Header.Get("Range");
    constexpr std::string_view kUnit = "bytes=";
    if (!std::string_view(value).starts_with(kUnit)) {
      state.SkipWithError("no unit");
      break;
    }
    const auto parts = SplitDash(std::string_view(value).substr(kUnit.size()));
    if (parts.size() != 2) {
      state.SkipWithError("bad range");
      break;
    }
    const auto start = ParseInt64Clamped(parts[0]);
    const auto end = ParseInt64Clamped(parts[1]);
    if (!start || !end) {
      state.SkipWithError("bad range");
      break;
    }
    benchmark::DoNotOptimize(end->Value - start->Value + 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("Header.Get + split + 2 x ParseInt64Clamped");
}
BENCHMARK(BM_RangeHeader)->Name("Step/RangeHeader");

// The store's side of a range read before the check: index look-up under
// the store's lock, the open-file cache and its fstat() of the cached file,
// the damage check and the counters.
void BM_OpenChunkRange(benchmark::State& state) {
  Node& node = TheNode();
  const std::string id = kChunkID;
  size_t i = 0;
  for (auto _ : state) {
    auto range = node.store->OpenChunkRange(id, node.offsets[i++ & (kOffsets - 1)], kSpan);
    if (!range) {
      state.SkipWithError(range.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(range->Fd());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("ChunkStore::OpenChunkRange, 4 KiB");
}
BENCHMARK(BM_OpenChunkRange)->Name("Step/OpenChunkRange");

// The block-checked read of a 4 KiB range at a random offset, as the range
// handler makes it for small ranges: the blocks that hold the range (two,
// most of the time: random offsets are rarely aligned) read with one
// pread(), their CRC32C compared, the range copied out; on a file opened
// once.
void BM_ReadChecked(benchmark::State& state) {
  Node& node = TheNode();
  const std::string id = kChunkID;
  auto file = node.store->ReadChunk(id);
  if (!file) {
    state.SkipWithError(file.error().Text().c_str());
    return;
  }
  storage::RegionBuffer buf;
  std::string_view bytes;
  size_t i = 0;
  for (auto _ : state) {
    if (Error err = node.store->ReadChecked(id, *file, node.offsets[i++ & (kOffsets - 1)], kSpan,
                                            buf, bytes);
        err.Failed()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("ChunkStore::ReadChecked, 4 KiB");
}
BENCHMARK(BM_ReadChecked)->Name("Step/ReadChecked");

// The reply head of a range read, from the headers the middlewares and the
// range handler leave: built at WriteHeader and finished as the server does
// (status line, header lines, Content-Length, Date).
void BM_ReplyHead(benchmark::State& state) {
  WireWriter w;
  // The security headers as their middleware sets them.
  net::Request req = MakeRequest("/internal/status");
  api::SecurityHeadersMiddleware([](net::ResponseWriter&, net::Request&) {})(w, req);
  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Length", std::to_string(kSpan));
  h.Set("Content-Range", "bytes 41943040-41947135/41947136");
  for (auto _ : state) {
    w.Rewind();
    w.WriteHeader(206);
    w.Finish();
    benchmark::DoNotOptimize(w.head().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("WriteHeader(206) + Finish, 9 headers");
}
BENCHMARK(BM_ReplyHead)->Name("Step/ReplyHead");

}  // namespace
}  // namespace bx
