// Warnings about Boost's own code once inlined here: Asio's type-erased
// executors trip -Wnull-dereference (-O1 and above), and its fences -Wtsan
// (ThreadSanitizer builds).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "net/http_server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/format.h"
#include "common/listen_address.h"
#include "common/logger.h"
#include "common/stderr_log.h"
#include "common/usable_cores.h"
#include "net/http_server_conn.h"

namespace bx::net {

namespace internal {
namespace {

// Idle stacks kept for the next requests; beyond them stacks are unmapped.
constexpr size_t kKeptStacks = 128;

void LogSpawnFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("http: connection coroutine failed: %s", ex.what());
  } catch (...) {
    log::Error("http: connection coroutine failed");
  }
}

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

void AcceptLoop(ServerCore& c, asio::yield_context yield) {
  std::chrono::milliseconds backoff{0};
  while (!c.shutting_down.load()) {
    asio::io_context& loop = *c.ios[c.next_io];
    c.next_io = (c.next_io + 1) % c.ios.size();
    tcp::socket sock(loop);
    boost::system::error_code ec;
    c.acceptor->async_accept(sock, yield[ec]);
    if (ec) {
      if (c.shutting_down.load() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        break;
      }
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors or similar: wait, it may pass.
        backoff = std::min(backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
                           std::chrono::milliseconds(1000));
        log::Error("http: Accept error: %s; retrying in %v", ec.message(), backoff);
        asio::steady_timer t(yield.get_executor(), backoff);
        t.async_wait(yield[ec]);
        continue;
      }
      MutexLock lock(c.mu);
      c.accept_err = Errorf("accept tcp %s: %s", c.addr, ec.message());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(c, std::move(sock));
    bool room = true;
    {
      MutexLock lock(c.mu);
      if (c.shutting_down.load()) continue;  // conn closes its socket when dropped
      room = c.opts.MaxConnections <= 0 ||
             static_cast<int64_t>(c.conns.size()) < c.opts.MaxConnections;
      if (room) c.conns.insert(conn);
    }
    if (!room) {
      // Not started yet: nothing of it runs on its loop, so it may be
      // finished from here.
      c.Refuse(conn, Format("connection limit of %d reached", c.opts.MaxConnections));
      continue;
    }
    asio::post(conn->executor(), [conn] { conn->Start(); });
  }
  {
    MutexLock lock(c.mu);
    c.accept_done = true;
    // No new connections: each loop may end once its own have ended.
    c.work.clear();
  }
  c.cv.NotifyAll();
}

bx::Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SysError(op, "", ec.value());
  return Errorf("%s: %s", op, ec.message());
}

}  // namespace

ServerCore::ServerCore(std::string a, Handler h, ServerOptions o)
    : addr(std::move(a)), handler(std::move(h)), opts(o), stacks(o.StackBytes, kKeptStacks) {
  int n = opts.Threads > 0 ? opts.Threads : UsableCores();
  opts.Threads = n;
  for (int i = 0; i < n; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    // A loop opens its poller's descriptors when something first waits on
    // it. Opened here, every loop holds them from the start: a loop's first
    // connection opens none, and the node's descriptor count at rest does
    // not depend on how many loops have served.
    asio::steady_timer opensTheReactor(*ios.back());
  }
}

void ServerCore::Refuse(const std::shared_ptr<Conn>& conn, std::string_view why) {
  const int64_t count = ++refused;
  if (conn) conn->Finish();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  int64_t last = last_refusal_log_ns.load();
  if ((last == INT64_MIN || now - last >= 1'000'000'000) &&
      last_refusal_log_ns.compare_exchange_strong(last, now)) {
    log::Error("http: connection refused: %s (%d refused so far)", why, count);
  }
}

void ServerCore::SpawnServe(const std::shared_ptr<Conn>& conn) {
  std::optional<boost::context::stack_context> sctx = stacks.Take();
  if (!sctx) {
    // No stack (memory or map count exhausted): this connection is closed
    // at once and the others go on.
    Refuse(conn, std::error_code(errno, std::system_category()).message());
    return;
  }
  try {
    asio::spawn(
        conn->executor(), std::allocator_arg, StackPool::Lease(stacks, *sctx),
        [conn](asio::yield_context y) { conn->Serve(y); }, LogSpawnFailure);
  } catch (const std::exception& e) {
    Refuse(conn, e.what());
  }
}

ServerCore::~ServerCore() {
  // Handlers still queued refer to this object: drop them while it is whole.
  // Connections go first, while their loops (which their sockets need) are
  // still there; those a queued handler holds go with the loops.
  acceptor.reset();
  work.clear();
  conns.clear();
  ios.clear();
}

}  // namespace internal

using internal::ServerCore;

const bx::Error& ErrServerClosed() {
  static const bx::Error kErr = NewError("http: Server closed");
  return kErr;
}

bool IsServerClosed(const bx::Error& err) {
  return Is(err, ErrServerClosed());
}

namespace {

// Waits up to `timeout` for the pool's threads to end; true when they have.
bool WaitForThreads(internal::ServerCore& c, std::chrono::steady_clock::duration timeout)
    REQUIRES(c.mu) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (c.running_threads != 0) {
    if (!c.cv.WaitUntil(c.mu, deadline)) return c.running_threads == 0;
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(std::string addr, Handler handler, ServerOptions opts)
    : core_(std::make_shared<ServerCore>(std::move(addr), std::move(handler), opts)) {}

HttpServer::~HttpServer() {
  ServerCore& c = *core_;
  (void)Shutdown(std::chrono::steady_clock::now());
  MutexLock lock(c.mu);
  if (!WaitForThreads(c, std::chrono::seconds(5))) {
    // A handler that never returns: stop the pool and leave its threads the
    // shared state; they release it when they end.
    for (auto& loop : c.ios) loop->stop();
    WaitForThreads(c, std::chrono::seconds(1));
  }
  std::vector<std::thread> threads = std::move(c.threads);
  const bool all_done = c.running_threads == 0;
  lock.Unlock();
  for (auto& t : threads) {
    if (all_done) {
      t.join();
    } else {
      t.detach();
    }
  }
}

Result<uint16_t> HttpServer::Listen() {
  ServerCore& c = *core_;
  {
    MutexLock lock(c.mu);
    if (c.shutting_down.load()) return Fail(ErrServerClosed());
    if (c.acceptor) return Fail(NewError("http: server already listening"));
  }
  Result<ListenAddress> hp = ParseListenAddress(c.addr);
  if (!hp) return Fail(hp.error());
  const uint16_t port = hp->Port;

  namespace asio = internal::asio;
  using internal::tcp;
  std::vector<tcp::endpoint> candidates;
  if (hp->Host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone without IPv6.
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->Host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(ip, port)};
    } else {
      tcp::resolver resolver(*c.ios[0]);
      auto results = resolver.resolve(hp->Host, std::to_string(port), ec);
      if (ec || results.empty()) {
        return Fail(Errorf("listen tcp: lookup %s: no such host", hp->Host));
      }
      candidates = {results.begin()->endpoint()};
    }
  }

  tcp::acceptor acceptor(*c.ios[0]);
  boost::system::error_code ec;
  tcp::endpoint ep;
  for (const auto& cand : candidates) {
    ec = {};
    acceptor.open(cand.protocol(), ec);
    if (!ec) {
      ep = cand;
      break;
    }
  }
  if (ec) return Fail(Errorf("listen tcp %s: %w", c.addr, internal::SocketError("socket", ec)));
  if (hp->Host.empty() && ep.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %w", c.addr, internal::SocketError("bind", ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %w", c.addr, internal::SocketError("listen", ec)));
  uint16_t bound = acceptor.local_endpoint(ec).port();

  MutexLock lock(c.mu);
  if (c.shutting_down.load()) return Fail(ErrServerClosed());
  c.acceptor.emplace(std::move(acceptor));
  return bound;
}

bx::Error HttpServer::Serve() {
  std::shared_ptr<ServerCore> keep = core_;  // alive until Serve returns
  ServerCore& c = *keep;
  MutexLock lock(c.mu);
  if (c.shutting_down.load()) return ErrServerClosed();
  if (!c.acceptor) return NewError("http: Serve called before Listen");
  if (c.serving) return NewError("http: server already serving");
  c.serving = true;

  // The accept loop is queued first, so the pool has work when it starts.
  // It is created on a pool thread: coroutine contexts may carry the signal
  // mask of the thread that made them (the ucontext backend does), and only
  // pool threads block SIGPIPE. Queued work refers to the core by plain
  // pointer: the core owns the io_context, and a shared pointer there would
  // keep both alive forever.
  internal::asio::post(c.acceptor->get_executor(), [core = core_.get()] {
    internal::asio::spawn(
        core->acceptor->get_executor(),
        [core](internal::asio::yield_context y) { internal::AcceptLoop(*core, y); },
        internal::LogSpawnFailure);
  });
  for (auto& loop : c.ios) c.work.push_back(internal::asio::make_work_guard(*loop));
  for (int i = 0; i < c.opts.Threads; ++i) {
    ++c.running_threads;
    c.threads.emplace_back([core = core_, loop = c.ios[i].get()] {
      // sendfile(2) to a peer that went away raises SIGPIPE, which would end
      // the process; blocked here, the call just fails with EPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // The access lines of what one turn of the loop served go out in one
      // write, behind the replies of that turn (one write per request was a
      // sixth of a small request's cost).
      HoldStderrLines([loop] { internal::asio::post(*loop, [] { FlushStderrLines(); }); });
      for (;;) {
        try {
          loop->run();
          break;
        } catch (const std::exception& e) {
          log::Error("http: %s", e.what());
        }
      }
      HoldStderrLines({});
      MutexLock l(core->mu);
      --core->running_threads;
      core->cv.NotifyAll();
    });
  }
  while (!c.accept_done) c.cv.Wait(c.mu);
  if (c.shutting_down.load()) return ErrServerClosed();
  return c.accept_err;
}

HttpServer::Stats HttpServer::GetStats() const {
  ServerCore& c = *core_;
  Stats s;
  {
    MutexLock lock(c.mu);
    s.OpenConnections = static_cast<int64_t>(c.conns.size());
  }
  s.RefusedConnections = c.refused.load();
  return s;
}

bx::Error HttpServer::ListenAndServe() {
  auto port = Listen();
  if (!port) return port.error();
  return Serve();
}

bx::Error HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  ServerCore& c = *core_;
  std::vector<std::shared_ptr<internal::Conn>> conns;
  {
    MutexLock lock(c.mu);
    c.shutting_down.store(true);
    if (c.acceptor) {
      if (c.serving) {
        internal::asio::post(c.acceptor->get_executor(), [core = core_.get()] {
          boost::system::error_code ec;
          core->acceptor->close(ec);
        });
      } else {
        boost::system::error_code ec;
        c.acceptor->close(ec);
      }
    }
    conns.assign(c.conns.begin(), c.conns.end());
  }
  for (auto& conn : conns) {
    internal::asio::post(conn->executor(), [conn] { conn->CloseIfIdle(); });
  }
  conns.clear();

  MutexLock lock(c.mu);
  while (!c.conns.empty()) {
    if (!c.cv.WaitUntil(c.mu, deadline) && !c.conns.empty()) break;
  }
  if (c.conns.empty()) return {};
  conns.assign(c.conns.begin(), c.conns.end());
  lock.Unlock();
  for (auto& conn : conns) {
    internal::asio::post(conn->executor(), [conn] { conn->ForceClose(); });
  }
  return NewError("context deadline exceeded");
}

}  // namespace bx::net
