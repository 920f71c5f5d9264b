// The connection loop of HttpServer: reading requests, their bodies, the
// deadlines, and closing.
// Warnings about Boost's own code once inlined here: Asio's type-erased
// executors trip -Wnull-dereference (-O1 and above), and its fences -Wtsan
// (ThreadSanitizer builds).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "common/ascii.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/saturating_duration.h"
#include "net/http_server_conn.h"
#include "net/url_path.h"

namespace bx::net::internal {

namespace {

// How much is read at once while waiting for a request.
constexpr size_t kReadChunk = 16 * 1024;
// Request body a handler left unread is discarded up to this size; beyond
// it the connection is closed instead.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection keeps discarding what the peer still sends.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool IsParseError(const boost::system::error_code& ec) {
  static const auto& kCategory = http::make_error_code(http::error::need_more).category();
  return ec.category() == kCategory;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// The buffered bytes as text.
std::string_view BufferText(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// The parser stores each header field with 16-bit lengths: a field line
// that reaches this many bytes, complete or still arriving, cannot be held.
constexpr size_t kMaxFieldLineBytes = 65535 - 2;

// Checks the lines of a request head as it arrives, each byte once however
// many reads the head takes. The start line is exempt (its own limit is the
// header limit).
class FieldLineCheck {
 public:
  // True when a field line in `buffered` (the unparsed head, which begins
  // `dropped` bytes after what the previous call saw) reaches the limit.
  bool Overlong(std::string_view buffered, size_t dropped) {
    from_ = dropped >= from_ ? 0 : from_ - dropped;
    for (;;) {
      const size_t end = buffered.find('\n', from_);
      const size_t len = (end == std::string_view::npos ? buffered.size() : end) - from_;
      if (!start_line_done_) {
        if (end == std::string_view::npos) return false;  // still the start line
        start_line_done_ = true;
        from_ = end + 1;
        continue;
      }
      if (len >= kMaxFieldLineBytes) return true;
      if (end == std::string_view::npos) return false;
      if (len == 0 || (len == 1 && buffered[from_] == '\r')) return false;  // end of header
      from_ = end + 1;
    }
  }

 private:
  size_t from_ = 0;  // start of the first line not yet complete
  bool start_line_done_ = false;
};

}  // namespace

// Helper threads for handlers' blocking work. Shared by every server of the
// process and never torn down: work may still be under way at exit.
asio::thread_pool& BlockingPool() {
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

Result<size_t> BodyReader::Read(std::span<char> buf) {
  Result<size_t> n = c_.ReadBody(buf);
  c_.EnterHandler();
  return n;
}

void ConnBlockingRunner::Run(const std::function<void()>& fn) {
  c_.RunOffLoop(fn);
}

std::unique_ptr<BlockingJob> ConnBlockingRunner::Start(std::function<void()> fn) {
  return c_.StartOffLoop(std::move(fn));
}

namespace {

class OffLoopJob final : public BlockingJob {
 public:
  OffLoopJob(Conn& c, std::shared_ptr<OffLoopState> state) : c_(c), state_(std::move(state)) {}
  ~OffLoopJob() override {
    // Not waited for (the handler is unwinding): the work may use what the
    // handler is about to drop.
    MutexLock lock(state_->mu);
    while (!state_->done) state_->finished.Wait(state_->mu);
  }
  void Wait() override { c_.AwaitOffLoop(*state_); }

 private:
  Conn& c_;
  const std::shared_ptr<OffLoopState> state_;
};

}  // namespace

void Conn::RunOffLoop(const std::function<void()>& fn) {
  // The work guard keeps this loop running until the coroutine is resumed,
  // and the core (which owns the loop) lives until then.
  asio::async_initiate<asio::yield_context, void()>(
      [&fn, core = core_.shared_from_this(), ex = ex_](auto handler) mutable {
        asio::post(BlockingPool(), [&fn, core = std::move(core), work = asio::make_work_guard(ex),
                                    handler = std::move(handler)]() mutable {
          fn();
          asio::post(work.get_executor(), std::move(handler));
        });
      },
      *yield_);
  EnterHandler();
}

std::unique_ptr<BlockingJob> Conn::StartOffLoop(std::function<void()> fn) {
  auto state = std::make_shared<OffLoopState>();
  asio::post(BlockingPool(), [fn = std::move(fn), state, core = core_.shared_from_this(),
                              work = asio::make_work_guard(ex_)]() mutable {
    fn();
    std::move_only_function<void()> resume;
    {
      MutexLock lock(state->mu);
      state->done = true;
      state->finished.NotifyAll();
      resume = std::move(state->resume);
    }
    if (resume) asio::post(work.get_executor(), std::move(resume));
  });
  return std::make_unique<OffLoopJob>(*this, std::move(state));
}

void Conn::AwaitOffLoop(OffLoopState& state) {
  {
    MutexLock lock(state.mu);
    if (state.done) return;
  }
  // The helper resumes the coroutine if it finishes after the check above;
  // if it finished meanwhile, the coroutine resumes itself.
  asio::async_initiate<asio::yield_context, void()>(
      [&state, ex = ex_](auto handler) {
        MutexLock lock(state.mu);
        if (state.done) {
          asio::post(ex, std::move(handler));
          return;
        }
        state.resume = [handler = std::move(handler)]() mutable { std::move(handler)(); };
      },
      *yield_);
  EnterHandler();
}

Conn::Conn(ServerCore& core, tcp::socket sock)
    : core_(core),
      sock_(std::move(sock)),
      tls_(core.opts.Tls ? std::make_unique<TlsStream>(sock_, core.opts.Tls->Current()) : nullptr),
      ex_(sock_.get_executor()),
      timer_(ex_),
      in_(core.opts.MaxHeaderBytes + 64 * 1024) {
  boost::system::error_code ec;
  auto remote = sock_.remote_endpoint(ec);
  if (!ec) remote_addr_ = FormatEndpoint(remote);
  auto local = sock_.local_endpoint(ec);
  if (!ec) local_addr_ = FormatEndpoint(local);
}

Clock::time_point Conn::After(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return Clock::time_point::max();
  // A time-out of centuries in milliseconds overflows the clock's
  // nanoseconds; saturated, it stays a deadline that never comes instead of
  // one already passed.
  return SaturatingAdd(Clock::now(), SaturatingDurationCast<Clock::duration>(d));
}

void Conn::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (watching_ && t < armed_) {
    // Cancels the pending wait; OnTimer then waits again for the new time.
    armed_ = t;
    timer_.expires_at(t);
  }
}

void Conn::StartWatch() {
  if (watching_) return;
  watching_ = true;
  armed_ = deadline_;
  timer_.expires_at(deadline_);
  WaitTimer();
}

void Conn::WaitTimer() {
  timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->OnTimer(); });
}

void Conn::OnTimer() {
  if (closed_) return;
  if (deadline_ <= Clock::now() && handling_ && deadline_ == read_deadline_ &&
      write_deadline_ > read_deadline_) {
    // Only the request's reading is out of time: the pending read (if any)
    // fails, and so will every later one, but the reply still has until the
    // write deadline. A connection whose body was cut ends after the reply.
    read_timed_out_ = true;
    if (!body_done_) close_after_ = true;
    boost::system::error_code ec;
    sock_.cancel(ec);
    deadline_ = write_deadline_;
    armed_ = deadline_;
    timer_.expires_at(deadline_);
    WaitTimer();
    return;
  }
  if (deadline_ <= Clock::now()) {
    // Whatever the coroutine waits for now fails; it sees timed_out_.
    watching_ = false;
    timed_out_ = true;
    CloseSocket();
    return;
  }
  // Woken early: cancelled because the deadline moved closer, or the
  // deadline moved further away since the timer was set.
  armed_ = deadline_;
  timer_.expires_at(deadline_);
  WaitTimer();
}

void Conn::CloseSocket() {
  boost::system::error_code ec;
  sock_.close(ec);
}

void Conn::CloseIfIdle() {
  if (idle_) CloseSocket();
}

void Conn::ForceClose() {
  CloseSocket();
}

void Conn::Close(bool linger) {
  if (!sock_.is_open()) return;
  boost::system::error_code ec;
  if (linger) {
    if (tls_) tls_->Shutdown();
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    idle_ = true;  // nothing left to finish: a shutdown may cut this short
    SetDeadline(std::min(deadline_, Clock::now() + kLingerTime));
    StartWatch();
    std::array<char, 4096> scratch;
    while (!ec && sock_.is_open()) {
      sock_.async_read_some(asio::buffer(scratch), (*yield_)[ec]);
    }
  }
  CloseSocket();
}

bx::Error Conn::IoError(std::string_view op, const boost::system::error_code& ec) const {
  if (timed_out_ || (read_timed_out_ && op == "read")) {
    return Errorf("%s tcp %s->%s: i/o timeout", op, local_addr_, remote_addr_);
  }
  if (ec == asio::error::eof || ec == http::error::partial_message) {
    return NewError("unexpected EOF");
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Errorf("%s tcp %s->%s: use of closed network connection", op, local_addr_, remote_addr_);
  }
  return Errorf("%s tcp %s->%s: %s", op, local_addr_, remote_addr_,
                LowerSystemMessage(ec.message()));
}

void Conn::Start() {
  boost::system::error_code ec;
  // In the socket's own non-blocking mode a send or read that cannot go on
  // returns would_block; in the one kept for the event loop only, it would
  // wait inside poll(), and hold up every connection of the thread.
  sock_.non_blocking(true, ec);
  nonblocking_ = !ec;
  if (tls_ && !nonblocking_) {
    Finish();  // the handshake would block the whole thread
    return;
  }
  const ServerOptions& opts = core_.opts;
  // The first request is timed from the accept.
  read_deadline_ = After(opts.ReadTimeout);
  SetDeadline(read_deadline_);
  if (opts.ReadTimeout.count() > 0 || opts.WriteTimeout.count() > 0 ||
      opts.IdleTimeout.count() > 0) {
    StartWatch();
  }
  WaitForRequest();
}

void Conn::WaitForRequest() {
  // No request begun: a shutdown may close the connection right away.
  idle_ = true;
  if (core_.shutting_down.load()) {
    Finish();
    return;
  }
  if (tls_ && !tls_->handshake_done()) {
    ContinueHandshake({});
    return;
  }
  if (tls_ && tls_->ReadableWithoutSocket()) {
    // Records already taken off the socket hold the next request.
    asio::post(ex_, [self = shared_from_this()] { self->OnReadable({}); });
    return;
  }
  sock_.async_wait(ReadWait(), [self = shared_from_this()](const boost::system::error_code& ec) {
    self->OnReadable(ec);
  });
}

void Conn::ContinueHandshake(const boost::system::error_code& waited) {
  if (waited || closed_ || !sock_.is_open()) {
    Finish();  // the peer left, timed out, or shutdown closed us
    return;
  }
  boost::system::error_code ec;
  tls_->Handshake(ec);
  if (ec == asio::error::would_block) {
    sock_.async_wait(tls_->wanted(),
                     [self = shared_from_this()](const boost::system::error_code& e) {
                       self->ContinueHandshake(e);
                     });
    return;
  }
  if (ec) {
    if (tls_->plain_http()) {
      // Say why in the plain HTTP the client speaks, once, without waiting.
      static constexpr std::string_view kPlainHttp =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      sock_.send(asio::buffer(kPlainHttp), 0, ec);
      sock_.shutdown(tcp::socket::shutdown_send, ec);
    }
    Finish();
    return;
  }
  WaitForRequest();
}

void Conn::OnReadable(const boost::system::error_code& ec) {
  if (ec || closed_ || !sock_.is_open()) {
    Finish();  // the peer left, timed out, or shutdown closed us
    return;
  }
  core_.SpawnServe(shared_from_this());
}

void Conn::Finish() {
  closed_ = true;
  ReleaseHeadBytes();
  boost::system::error_code ignored;
  timer_.cancel();
  sock_.close(ignored);
  std::shared_ptr<Conn> self = shared_from_this();
  MutexLock lock(core_.mu);
  core_.conns.erase(self);
  if (core_.conns.empty()) core_.cv.NotifyAll();
}

void Conn::Serve(asio::yield_context yield) {
  yield_ = &yield;
  // However the coroutine ends (unwinding included), the connection either
  // waits for its next request or is finished.
  bool waiting = false;
  struct Leave {
    Conn* c;
    const bool& waiting;
    ~Leave() {
      c->yield_ = nullptr;
      if (!waiting) c->Finish();
    }
  } leave{this, waiting};

  const ServerOptions& opts = core_.opts;
  const auto IdleTimeout = opts.IdleTimeout.count() > 0 ? opts.IdleTimeout : opts.ReadTimeout;
  for (;;) {
    if (in_.size() == 0) {
      // Woken because bytes arrived: take them without a trip through the
      // event loop.
      boost::system::error_code ec;
      size_t n = 0;
      if (nonblocking_) {
        n = OnStream([&](auto& s) { return s.read_some(in_.prepare(kReadChunk), ec); });
      } else {
        n = OnStream(
            [&](auto& s) { return s.async_read_some(in_.prepare(kReadChunk), yield[ec]); });
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        in_.shrink_to_fit();
        waiting = true;  // woken for nothing: wait again
        WaitForRequest();
        return;
      }
      if (ec) break;  // the peer left, or shutdown closed us
      in_.commit(n);
    }
    idle_ = false;
    if (!first_request_) read_deadline_ = After(opts.ReadTimeout);
    first_request_ = false;
    SetDeadline(read_deadline_);
    if (!ReadHead() || !ServeRequest()) break;
    if (in_.size() > 0) continue;  // pipelined: the next request is here

    SetDeadline(After(IdleTimeout));
    if (WaitWarm()) {
      if (!sock_.is_open()) break;  // the peer left, timed out, or shutdown closed us
      continue;
    }
    // Idle connections may be many: most keep no stack, no buffers.
    parser_.reset();
    in_.shrink_to_fit();
    out_ = std::string();
    head_ = std::string();
    req_ = Request();
    reply_headers_ = Headers();
    waiting = true;
    WaitForRequest();
    return;
  }
}

bool Conn::WaitWarm() {
  struct Count {
    std::atomic<int64_t>& n;
    const bool room;
    explicit Count(ServerCore& c) : n(c.warm), room(n.fetch_add(1) < c.opts.WarmIdleConnections) {}
    ~Count() { --n; }
  } count(core_);
  if (!count.room) return false;
  // No request begun: a shutdown may close the connection right away.
  idle_ = true;
  if (core_.shutting_down.load()) {
    CloseSocket();
    return true;
  }
  if (in_.capacity() > 2 * kReadChunk) in_.shrink_to_fit();
  if (out_.capacity() > kReadChunk) out_ = std::string();
  // The client sends its next request only after reading this reply: serve
  // the connections that are ready first, so that the read below more often
  // finds bytes instead of an empty socket.
  asio::post(ex_, *yield_);
  boost::system::error_code ec;
  size_t n = ReadSome(in_.prepare(kReadChunk), ec);
  if (ec) {
    CloseSocket();
  } else {
    in_.commit(n);
  }
  return true;
}

size_t Conn::ReadSome(asio::mutable_buffer buf, boost::system::error_code& ec) {
  if (!nonblocking_) {
    return OnStream([&](auto& s) { return s.async_read_some(buf, (*yield_)[ec]); });
  }
  for (;;) {
    const size_t n = OnStream([&](auto& s) { return s.read_some(buf, ec); });
    if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
    // Nothing yet: wait until there is, without a second read meanwhile.
    ec = {};
    sock_.async_wait(ReadWait(), (*yield_)[ec]);
    if (ec) return 0;
  }
}

bool Conn::HoldHeadBytes(size_t total) {
  if (total <= head_held_) return true;
  const size_t more = total - head_held_;
  if (const size_t budget = core_.opts.MaxTotalHeaderBytes; budget > 0) {
    const size_t before = core_.head_bytes.fetch_add(more);
    if (before + more > budget) {
      core_.head_bytes.fetch_sub(more);
      return false;
    }
  }
  head_held_ = total;
  return true;
}

void Conn::ReleaseHeadBytes() {
  if (head_held_ == 0) return;
  if (core_.opts.MaxTotalHeaderBytes > 0) core_.head_bytes.fetch_sub(head_held_);
  head_held_ = 0;
}

bool Conn::ReadHead() {
  const ServerOptions& opts = core_.opts;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.MaxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  // Usually the whole header is here already and is parsed in place;
  // otherwise more is read until it is whole. The parser's field store
  // throws on a name or value of 64 KiB or more, below the header limit:
  // such a line is refused like an oversized header before the parser sees
  // it, and parsing stays on this coroutine so that nothing could escape the
  // event loop anyway.
  boost::system::error_code ec;
  try {
    size_t consumed = 0;  // header bytes the parser has taken so far
    size_t used = 0;
    FieldLineCheck lines;
    for (;;) {
      if (lines.Overlong(BufferText(in_), used)) {
        ec = http::error::header_limit;
        break;
      }
      used = parser_->put(in_.data(), ec);
      in_.consume(used);
      consumed += used;
      if (ec == http::error::need_more) ec = {};
      if (ec || parser_->is_header_done()) break;
      const size_t room = in_.max_size() - in_.size();
      if (room == 0) {
        ec = http::error::buffer_overflow;
        break;
      }
      // Waiting for the rest: what this head holds (received, and the room
      // for the next read) counts against the server's total for
      // unfinished heads.
      const size_t want = std::min(room, kReadChunk);
      if (!HoldHeadBytes(consumed + in_.size() + want)) {
        ec = http::error::header_limit;
        break;
      }
      size_t n = ReadSome(in_.prepare(want), ec);
      if (ec == asio::error::eof) {
        ec = parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
      }
      if (ec) break;
      in_.commit(n);
    }
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
  ReleaseHeadBytes();
  if (!ec) return true;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    SendErrorAndClose(431);
  } else if (ec == http::error::bad_version) {
    SendErrorAndClose(505);  // HTTP/1.0 and 1.1 only
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message || timed_out_ ||
             !sock_.is_open() || !IsParseError(ec)) {
    // Gone, timed out or shut down: nobody to answer.
    Close(false);
  } else {
    SendErrorAndClose(400);
  }
  return false;
}

bool Conn::ParseTarget(std::string_view target) {
  std::string_view raw_path;
  std::string_view query;
  auto split_query = [&](std::string_view t) {
    size_t q = t.find('?');
    raw_path = t.substr(0, q);
    query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  };
  if (target.starts_with('/')) {
    split_query(target);
  } else if (target == "*") {
    raw_path = target;
  } else if (size_t colon = target.find("://");
             colon != std::string_view::npos &&
             (EqualsIgnoreCase(target.substr(0, colon), "http") ||
              EqualsIgnoreCase(target.substr(0, colon), "https"))) {
    // Absolute form: the path starts after the authority.
    std::string_view rest = target.substr(colon + 3);
    size_t start = rest.find_first_of("/?");
    split_query(start == std::string_view::npos ? std::string_view() : rest.substr(start));
  } else if (req_.Method == "CONNECT") {
    raw_path = {};  // authority form: no path
  } else {
    return false;
  }
  req_.RawQuery.assign(query);
  return PathUnescapeInto(raw_path, req_.Path);
}

bool Conn::ServeRequest() {
  auto& msg = parser_->get();
  write_deadline_ = After(core_.opts.WriteTimeout);
  version_ = msg.version();
  if (version_ / 10 != 1) {
    SendErrorAndClose(505);
    return false;
  }
  if (msg.count(http::field::transfer_encoding) > 0 &&
      !(parser_->chunked() && EqualsIgnoreCase(msg[http::field::transfer_encoding], "chunked"))) {
    SendErrorAndClose(501, "unsupported transfer encoding");
    return false;
  }

  // The request as handlers see it.
  req_.Method.assign(msg.method_string());
  if (!ParseTarget(msg.target())) {
    SendErrorAndClose(400);
    return false;
  }
  boost::optional<uint64_t> length = parser_->content_length();
  if (length && *length > static_cast<uint64_t>(INT64_MAX)) {
    SendErrorAndClose(400);
    return false;
  }
  if (parser_->chunked()) {
    body_kind_ = BodyKind::kChunked;
    req_.ContentLength.reset();
  } else {
    body_kind_ = length.value_or(0) > 0 ? BodyKind::kLength : BodyKind::kNone;
    body_left_ = length.value_or(0);
    req_.ContentLength = static_cast<int64_t>(body_left_);
  }
  body_done_ = body_kind_ == BodyKind::kNone;
  body_err_ = {};
  req_.Header.Clear();
  for (const auto& field : msg) req_.Header.Add(field.name_string(), field.value());
  req_.RemoteAddr = remote_addr_;
  req_.Body = &body_reader_;

  expect_continue_ = false;
  continue_sent_ = false;
  if (std::string_view expect = msg[http::field::expect]; !expect.empty()) {
    if (!EqualsIgnoreCase(expect, "100-continue")) {
      SendErrorAndClose(417);
      return false;
    }
    expect_continue_ = version_ >= 11 && !body_done_;
  }

  ResetReply();
  keep_alive_ = parser_->keep_alive();
  is_head_ = req_.Method == "HEAD";

  read_timed_out_ = false;
  handling_ = true;
  if (req_.Method == "OPTIONS" && msg.target() == "*") {
    reply_headers_.Set("Content-Length", "0");
    WriteHeader(200);
  } else {
    CallHandler();
    if (closed_ || !sock_.is_open()) {
      handling_ = false;
      return false;
    }
  }
  FinishReply();
  handling_ = false;

  const bool clean = body_done_ && !body_err_.Failed();
  if (close_after_ || broken_ || !clean || !keep_alive_ || !sock_.is_open() ||
      core_.shutting_down.load()) {
    Close(!clean || in_.size() > 0);
    return false;
  }
  return true;
}

void Conn::CallHandler() {
  bool failed = false;
  std::string what;
  try {
    EnterHandler();
    core_.handler(writer_, req_);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being destroyed; let it unwind
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
  } catch (...) {
    failed = true;
    what = "unknown exception";
  }
  SetBlockingRunner(nullptr);
  if (failed) {
    log::Error("http: panic serving %s: %s", remote_addr_, EscapeControl(what));
    // The reply cannot be completed: whatever was sent is all the client gets.
    if (!head_sent_) out_.clear();
    Close(true);
    closed_ = true;
  }
}

void Conn::SendErrorAndClose(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + ReasonPhrase(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  std::string head = Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Date: %s\r\nConnection: close\r\n\r\n",
      status, ReasonPhrase(status), body.size(), HttpDate());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  write_deadline_ = After(core_.opts.WriteTimeout);
  boost::system::error_code ec = SendAll(bufs);
  Close(!ec);
}

bx::Error Conn::MaybeSendContinue() {
  if (!expect_continue_ || continue_sent_ || head_sent_) return {};
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  boost::system::error_code ec = SendAll(asio::buffer(kContinue));
  if (ec) {
    MarkBroken(ec);
    return write_err_;
  }
  return {};
}

Result<size_t> Conn::ReadBody(std::span<char> buf) {
  if (buf.empty() || body_done_) return 0;
  if (body_err_.Failed()) return Fail(body_err_);
  if (read_timed_out_) {
    // The read deadline passed while the handler was busy elsewhere.
    body_err_ = IoError("read", asio::error::timed_out);
    close_after_ = true;
    return Fail(body_err_);
  }
  if (auto err = MaybeSendContinue(); err.Failed()) {
    body_err_ = err;
    return Fail(err);
  }
  SetDeadline(read_deadline_);
  boost::system::error_code ec;

  if (body_kind_ == BodyKind::kLength) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), body_left_));
    size_t n = 0;
    if (in_.size() > 0) {
      // Bytes that arrived with the header come first.
      n = asio::buffer_copy(asio::buffer(buf.data(), want), in_.data());
      in_.consume(n);
    } else {
      // Suspends even when bytes are there: a fast sender must not keep
      // the other connections of this thread waiting for its whole body.
      n = OnStream([&](auto& s) {
        return s.async_read_some(asio::buffer(buf.data(), want), (*yield_)[ec]);
      });
      if (ec) {
        body_err_ = IoError("read", ec);
        close_after_ = true;
        return Fail(body_err_);
      }
    }
    body_left_ -= n;
    if (body_left_ == 0) body_done_ = true;
    return n;
  }

  // Chunked: Beast decodes the framing straight into the caller's buffer.
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    OnStream([&](auto& s) { return http::async_read_some(s, in_, *parser_, (*yield_)[ec]); });
    if (ec == http::error::need_buffer) ec = {};
    size_t n = buf.size() - body.size;
    if (ec) {
      if (IsParseError(ec) && ec != http::error::partial_message &&
          ec != http::error::end_of_stream) {
        body_err_ = ErrMalformedChunked();
      } else if (ec == http::error::end_of_stream) {
        body_err_ = NewError("unexpected EOF");
      } else {
        body_err_ = IoError("read", ec);
      }
      close_after_ = true;
      if (n > 0) return n;
      return Fail(body_err_);
    }
    if (parser_->is_done()) body_done_ = true;
    if (n > 0 || body_done_) return n;
  }
}

void Conn::DrainBeforeReply() {
  if (body_done_ || body_err_.Failed()) return;
  if (expect_continue_ && !continue_sent_) {
    // The client holds the body back until told to send it; whatever it
    // sends now could be the body or the next request.
    close_after_ = true;
    return;
  }
  if (body_kind_ == BodyKind::kLength && body_left_ > kMaxDrainBytes) {
    close_after_ = true;
    return;
  }
  std::array<char, 8192> scratch;
  uint64_t total = 0;
  while (!body_done_ && total <= kMaxDrainBytes) {
    auto n = ReadBody(scratch);
    if (!n) break;
    total += *n;
  }
  if (!body_done_) close_after_ = true;
}

}  // namespace bx::net::internal
