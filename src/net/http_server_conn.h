// Internals of HttpServer shared by its translation units: the server's
// shared state and one connection. Not for use outside src/net.
#pragma once

#include "net/context_backend.h"  // before anything that includes Boost.Context

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/blocking.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/reader.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "net/stack_pool.h"
#include "net/tls_stream.h"

namespace bx::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Conn;

// State shared by the server object, its pool threads and its connections.
// Connections refer to it by reference: it outlives the io_context's
// handlers because its destructor tears the io_context down first.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(std::string a, Handler h, ServerOptions o);
  ~ServerCore();

  std::string addr;
  Handler handler;
  ServerOptions opts;

  // One event loop per pool thread: a connection lives on one loop, so its
  // completions never cross threads (no strand, no wake-ups between
  // threads). The acceptor runs on the first and deals connections out in
  // turn. The work guards keep idle loops running until accepting ends.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_io = 0;  // accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> shutting_down{false};
  // Stacks for the coroutines of requests under way.
  StackPool stacks;
  // Connections closed for want of room: past the connection limit, or no
  // coroutine stack to be had.
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> last_refusal_log_ns{INT64_MIN};
  // Bytes of unfinished request heads across all connections.
  std::atomic<size_t> head_bytes{0};
  // Idle connections waiting on their coroutine (see Conn::WaitWarm).
  std::atomic<int64_t> warm{0};

  // Closes `conn`, which cannot be served for `why`: counted, logged at most
  // once a second, and dropped from `conns` if it was there.
  void Refuse(const std::shared_ptr<Conn>& conn, std::string_view why);
  // Runs conn->Serve on a new coroutine; refuses the connection when no
  // stack can be had.
  void SpawnServe(const std::shared_ptr<Conn>& conn);

  Mutex mu;
  CondVar cv;  // signalled when any field below changes
  std::unordered_set<std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  bool serving GUARDED_BY(mu) = false;
  bool accept_done GUARDED_BY(mu) = false;
  bx::Error accept_err GUARDED_BY(mu);
  int running_threads GUARDED_BY(mu) = 0;
  std::vector<std::thread> threads GUARDED_BY(mu);
};

// The request body as handlers read it.
class BodyReader final : public Reader {
 public:
  explicit BodyReader(Conn& c) : c_(c) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Conn& c_;
};

// The reply writer handed to handlers.
class ReplyWriter final : public ResponseWriter {
 public:
  explicit ReplyWriter(Conn& c) : c_(c) {}
  Headers& Header() override;
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count, SendCheck* check) override;

 private:
  Conn& c_;
};

// Runs a handler's blocking work on a helper thread while the handler's
// coroutine waits; installed for the loop's thread whenever that handler
// runs (at its start and after each of its suspensions).
class ConnBlockingRunner final : public BlockingRunner {
 public:
  explicit ConnBlockingRunner(Conn& c) : c_(c) {}
  void Run(const std::function<void()>& fn) override;
  std::unique_ptr<BlockingJob> Start(std::function<void()> fn) override;

 private:
  Conn& c_;
};

// What a job started off the loop shares with the helper thread running it.
struct OffLoopState {
  Mutex mu;
  CondVar finished;
  bool done GUARDED_BY(mu) = false;
  // The waiting coroutine's resumption, posted to its loop by the helper.
  std::move_only_function<void()> resume GUARDED_BY(mu);
};

// One accepted connection on its event loop's only thread: a coroutine
// serves its requests while they keep coming, and none runs while it is
// idle. Every member is touched only from that thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& core, tcp::socket sock);

  // Starts serving: waits for the first request without a coroutine.
  void Start();
  // The connection's coroutine while requests keep coming: it ends when the
  // connection goes idle (waiting again without a coroutine) or closes.
  void Serve(asio::yield_context yield);

  // The connection's executor; fixed at construction, so any thread may ask.
  const asio::any_io_executor& executor() const { return ex_; }
  // Shutdown: close now when waiting for the next request.
  void CloseIfIdle();
  // Shutdown past its deadline: close whatever the state.
  void ForceClose();
  // Ends a connection that is not on a coroutine: closes the socket and
  // leaves the server's registry.
  void Finish();

  // Runs `fn` on a helper thread, suspending this connection until it ends.
  void RunOffLoop(const std::function<void()>& fn);
  // Starts `fn` on a helper thread and returns at once; the job's Wait
  // suspends this connection until `fn` has ended.
  std::unique_ptr<BlockingJob> StartOffLoop(std::function<void()> fn);
  // Suspends this connection's coroutine until the job of `state` is done.
  void AwaitOffLoop(OffLoopState& state);
  // Makes this connection's handler the one whose blocking work this thread
  // hands off; called whenever its coroutine resumes in handler code.
  void EnterHandler() { SetBlockingRunner(&blocking_); }

  // For BodyReader and ReplyWriter.
  Result<size_t> ReadBody(std::span<char> buf);
  Headers& ReplyHeaders() { return reply_headers_; }
  void WriteHeader(int status);
  Result<size_t> WriteBody(std::string_view data);
  Result<int64_t> SendFileBody(int fd, int64_t offset, int64_t count, SendCheck* check);

 private:
  enum class BodyKind { kNone, kLength, kChunked };

  // Idle: gives back what a request needed and waits, without a coroutine,
  // until the peer sends or the connection closes.
  void WaitForRequest();
  // One step of the TLS handshake, without a coroutine: waits on the socket
  // again, goes on to wait for the first request, or ends the connection.
  void ContinueHandshake(const boost::system::error_code& ec);
  // Runs `f` on the connection's byte stream: the socket, or TLS over it.
  template <class F>
  decltype(auto) OnStream(F&& f) {
    if (tls_) return f(*tls_);
    return f(sock_);
  }
  // What a read that would block waits for on the socket.
  tcp::socket::wait_type ReadWait() const { return tls_ ? tls_->wanted() : tcp::socket::wait_read; }
  // Idle, while few connections do so: waits for the next request on the
  // coroutine, which then needs no new one. False (nothing done) when too
  // many wait this way already; otherwise the next bytes are in in_, or the
  // socket is closed.
  bool WaitWarm();
  void OnReadable(const boost::system::error_code& ec);
  // Reads the rest of the request head into in_ and parses it; 431, 400 and
  // the like are answered here. False when the connection must end.
  bool ReadHead();
  // The head's bytes counted against the server's total for unfinished
  // heads; false (nothing counted) when they would pass it.
  bool HoldHeadBytes(size_t n);
  void ReleaseHeadBytes();

  // Serves the request whose header is in parser_; false when the
  // connection must end.
  bool ServeRequest();
  bool ParseTarget(std::string_view target);
  void CallHandler();
  void ResetReply();
  // Reply to a request that never reached a handler, then close.
  void SendErrorAndClose(int status, std::string_view detail = {});

  // Reply framing.
  void FinishHead(bool at_end);
  // Sends the head if due, bytes owed, held-back bytes and `extra`; with
  // `file_bytes`, also opens a chunk for that many bytes to follow.
  // With `more`, the kernel may hold a partial segment back for what
  // follows at once (MSG_MORE).
  bx::Error Flush(std::string_view extra, bool final_chunk, uint64_t file_bytes = 0,
                  bool more = false);
  void FinishReply();
  void DrainBeforeReply();
  Result<int64_t> CopyFile(int fd, int64_t offset, int64_t count, SendCheck* check);
  // Ends the reply after `check` refused a region of its file.
  Error RefuseRegion();
  void MarkBroken(const boost::system::error_code& ec);
  // Writes all of `bufs` under the write deadline: first what the socket
  // takes at once, then the rest suspending the coroutine.
  template <class Buffers>
  boost::system::error_code SendAll(const Buffers& bufs,
                                    asio::socket_base::message_flags flags = 0);
  // Reads what the socket holds into `buf`, suspending the coroutine only
  // while it holds nothing: bytes that are already there (the usual case
  // for the next request of a busy connection) cost no trip through the
  // scheduler.
  size_t ReadSome(asio::mutable_buffer buf, boost::system::error_code& ec);
  bx::Error MaybeSendContinue();

  // Deadlines: one timer per connection; each I/O operation runs under the
  // deadline set before it.
  Clock::time_point After(std::chrono::milliseconds d) const;
  void SetDeadline(Clock::time_point t);
  void StartWatch();
  void WaitTimer();
  void OnTimer();

  // Ends the connection: optionally half-closes and discards what the peer
  // still sends for a moment, so that the reply is not lost to a reset.
  void Close(bool linger);
  void CloseSocket();
  bx::Error IoError(std::string_view op, const boost::system::error_code& ec) const;

  ServerCore& core_;
  tcp::socket sock_;
  std::unique_ptr<TlsStream> tls_;  // set when the listener speaks HTTPS
  const asio::any_io_executor ex_;
  asio::steady_timer timer_;
  asio::yield_context* yield_ = nullptr;
  std::string remote_addr_;
  std::string local_addr_;

  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool watching_ = false;
  bool timed_out_ = false;
  // The request's read deadline passed while its handler ran: reads fail
  // from then on, the reply may still be written until the write deadline.
  bool read_timed_out_ = false;
  bool handling_ = false;  // between the handler's start and the reply's end
  bool closed_ = false;
  bool idle_ = false;
  bool first_request_ = true;  // timed from the accept, not from its first byte
  // The socket is in non-blocking mode: the calls that do not suspend
  // return would_block instead of waiting.
  bool nonblocking_ = false;
  size_t head_held_ = 0;  // counted in core_.head_bytes

  beast::flat_buffer in_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request req_;
  BodyReader body_reader_{*this};
  ReplyWriter writer_{*this};
  ConnBlockingRunner blocking_{*this};
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();

  // Request body.
  BodyKind body_kind_ = BodyKind::kNone;
  uint64_t body_left_ = 0;  // kLength: bytes not yet delivered
  bool body_done_ = true;
  bx::Error body_err_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  // Reply.
  int version_ = 11;
  bool keep_alive_ = true;
  bool is_head_ = false;
  Headers reply_headers_;
  bool header_written_ = false;  // WriteHeader has run
  bool head_sent_ = false;       // the head is on the wire (or committed)
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  bool has_date_ = false;
  int status_ = 0;
  std::optional<int64_t> declared_;
  int64_t written_ = 0;  // body bytes accepted from the handler
  std::string head_;
  std::string out_;               // body bytes held back
  std::string_view pending_raw_;  // framing bytes owed before the next body bytes
  bx::Error write_err_;
};

template <class Buffers>
boost::system::error_code Conn::SendAll(const Buffers& bufs,
                                        asio::socket_base::message_flags flags) {
  boost::system::error_code ec;
  if (Clock::now() >= write_deadline_) {
    // Past the deadline, even a write the socket would take at once fails.
    timed_out_ = true;
    CloseSocket();
    return asio::error::timed_out;
  }
  const size_t total = asio::buffer_size(bufs);
  size_t n = 0;
  if (nonblocking_) {
    // Most replies fit the socket buffer: no trip through the scheduler.
    n = OnStream([&](auto& s) { return s.send(bufs, flags, ec); });
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec || n == total) return ec;
  }
  SetDeadline(write_deadline_);
  beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(n);
  OnStream([&](auto& s) { return asio::async_write(s, rest, (*yield_)[ec]); });
  return ec;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second.
std::string_view HttpDate();
// The reason phrase of a status ("Not Found"), or "status code N".
std::string ReasonPhrase(int status);

}  // namespace bx::net::internal
