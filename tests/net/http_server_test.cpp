/*
 * Drives an HttpServer over real loopback sockets and checks what a client sees on the wire and
 * what a handler sees inside. A test builds a TestServer around a small handler, which listens,
 * serves in its own thread and is shut down by the destructor; the test then sends raw request
 * text through a RawConn and reads replies or waits for the close. Handlers run on the server's
 * threads, so they pass results back through atomics, mutexes, promises or a Gate. Whatever a
 * handler captures is declared before the server, so that it outlives the destructor that stops
 * the serving.
 */
#include "net/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "common/blocking.h"
#include "common/fileutil.h"
#include "testing/proc_usage.h"
#include "testing/raw_conn.h"
#include "testing/test_util.h"

namespace bx::net {
namespace {

using namespace std::chrono_literals;
using bx::testing::RawConn;

// A server on a free loopback port, serving in a thread of its own until the
// test ends.
class TestServer {
 public:
  // Listens before serving, so that the port the kernel picked for ":0" is known when the
  // constructor returns and clients can connect at once. When listening fails, the error is kept
  // for the test to look at, port_ stays 0 and serve_ stays without a state, so nothing has to be
  // stopped later.
  explicit TestServer(Handler handler, ServerOptions opts = {threads_default()},
                      std::string addr = "127.0.0.1:0")
      : server_(std::move(addr), std::move(handler), opts) {
    auto port = server_.Listen();
    if (!port) {
      listen_err_ = port.error();
      return;
    }
    port_ = *port;
    // Serve() blocks until the server is shut down, hence the extra thread; its result waits in
    // the future for tests that check how serving ended.
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  // serve_ is valid when Listen() succeeded and no test has taken the result with serve().get(). A
  // test that took it has already shut the server down, and the destructor then does nothing.
  // Otherwise Shutdown() must come before the wait, since Serve() would not return without it.
  ~TestServer() {
    if (serve_.valid()) {
      (void)server_.Shutdown(std::chrono::steady_clock::now() + 3s);
      serve_.wait();
    }
  }

  // Static because it supplies a default argument of the constructor, where there is no object
  // yet.
  static ServerOptions threads_default() {
    ServerOptions o;
    o.Threads = 2;
    return o;
  }

  std::unique_ptr<RawConn> Connect() const { return RawConn::Connect(port_); }
  uint16_t port() const { return port_; }
  HttpServer& server() { return server_; }
  // Handed out by reference so that a test can wait on the future and take its value; get() leaves
  // it invalid, which the destructor relies on.
  std::future<Error>& serve() { return serve_; }
  const Error& listen_error() const { return listen_err_; }

 private:
  HttpServer server_;
  uint16_t port_ = 0;
  Error listen_err_;
  // Declared last and so destroyed first. A future from std::async blocks in its destructor until
  // its thread has ended, so the thread cannot outlive server_.
  std::future<Error> serve_;
};

// Reads until the end of the body or an error and returns what came before it, so a caller cannot
// tell a cut body from a whole one. The small default piece makes even short bodies take several
// reads: "hello world" has 11 bytes and needs at least two.
std::string ReadAllBody(Request& r, size_t piece = 7) {
  std::string body;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = r.Body->Read(buf);
    if (!n || *n == 0) break;
    body.append(buf.data(), *n);
  }
  return body;
}

// The same seed gives the same bytes on each run, as the standard fixes the output of mt19937, so
// a failure can be reproduced. Different seeds give contents that can be told apart.
std::string RandomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// extra holds whole header lines, each with its own CRLF; the CRLF added last is the blank line
// that ends the head. With extra empty the result is the request line, Host and that blank line.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A one-shot gate a handler can wait on, with a bounded wait.
class Gate {
 public:
  // The gate stays open from here on, so a Wait() that starts later returns at once.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the time runs out with the gate still shut. The predicate covers both an
  // Open() that came first and spurious wake-ups; the limit keeps a failed test from hanging a
  // handler for good.
  bool Wait(std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(HttpServerTest, HandlerSeesDecodedPathQueryHeadersAndRemoteAddress) {
  std::mutex mu;
  Request seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      // The handler runs on a server thread while the test reads seen from its own, so both sides
      // take the lock. The fields are copied because the test looks at them after the handler has
      // returned.
      std::lock_guard l(mu);
      seen.Method = r.Method;
      seen.Path = r.Path;
      seen.RawQuery = r.RawQuery;
      seen.Header = r.Header;
      seen.ContentLength = r.ContentLength;
      seen.RemoteAddr = r.RemoteAddr;
    }
    (void)w.Write("ok");
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // In the path %2F becomes a slash, %5C a backslash and %20 a space, while a plus stays a plus.
  // The query is kept as it was sent, and QueryValue() decodes a value when asked: "1%202" gives
  // "1 2".
  ASSERT_TRUE(c->Send(Get("/a%2Fb%5Cc%20d+e?x=1%202&y", "X-Custom: v1\r\n")));
  auto r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // The handler declared no length; the server could add one because a short reply is held back
  // until its size is known.
  EXPECT_EQ(r.Get("Content-Length"), "2");
  // The time itself varies, so just the shape of the date is checked.
  EXPECT_TRUE(std::regex_match(
      r.Get("Date"),
      std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << r.Get("Date");
  std::lock_guard l(mu);
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Path, "/a/b\\c d+e");
  EXPECT_EQ(seen.RawQuery, "x=1%202&y");
  EXPECT_EQ(seen.QueryValue("x"), "1 2");
  // Sent as "X-Custom" and looked up in lower case: header names match regardless of case.
  EXPECT_EQ(seen.Header.Get("x-custom"), "v1");
  EXPECT_EQ(seen.ContentLength, 0);
  // The server's remote address is the client's local one, so the port comes from the client's
  // socket.
  EXPECT_EQ(seen.RemoteAddr, "127.0.0.1:" + std::to_string(c->LocalPort()));
}

TEST(HttpServerTest, AbsoluteFormTargetAndOptionsStar) {
  std::atomic<int> calls{0};
  std::string path;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write(r.Path + "|" + r.RawQuery);
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c->Send(Get("http://example.com:8080/p/q?z=1")));
  auto r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "/p/q|z=1");
  // "*" names the server as a whole and no path, so the server answers by itself. The count below
  // stays at 1, from the first request.
  ASSERT_TRUE(c->Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Length"), "0");
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  // Echoes method, path and body, so that a reply matched to the wrong request, or a body that
  // runs into the next one, shows up as a wrong text.
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string body = ReadAllBody(r);
    (void)w.Write(r.Method + " " + r.Path + " " + body);
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // One after the other.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Send(Get("/seq" + std::to_string(i))));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, "GET /seq" + std::to_string(i) + " ");
    EXPECT_TRUE(r.keep_alive);
  }
  // All at once, bodies in between, in one write.
  std::string batch = Get("/p1") +
                      "POST /p2 HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world" +
                      "POST /p3 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n0\r\n\r\n" +
                      Get("/p4");
  ASSERT_TRUE(c->Send(batch));
  for (std::string want : {"GET /p1 ", "POST /p2 hello world", "POST /p3 abc", "GET /p4 "}) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok) << want;
    EXPECT_EQ(r.body, want);
  }
}

TEST(HttpServerTest, ChunkedUploadIsDecodedThroughTheReader) {
  // Set on a server thread and read on the test's, hence atomic.
  std::atomic<bool> length_absent{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // A chunked request has no length known beforehand, so the optional is empty; a GET without a
    // body has the value 0 instead.
    length_absent = !r.ContentLength.has_value();
    std::string body = ReadAllBody(r, 1000);
    (void)w.Write(body);  // large echoes go out chunked
  });
  // 307217 bytes: more than fits in one read or one small reply, and no round number, so an
  // off-by-one at a buffer edge would show.
  const std::string payload = RandomBytes(300 * 1024 + 17);
  std::string req = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Uneven chunk sizes, one with an extension, and a trailer.
  size_t pos = 0;
  // These four chunks take 169632 bytes and leave 137585 for the last one, whose size line is
  // "21971". The one-byte chunk goes out as "1;ext=1", and the extension has to be skipped.
  for (size_t size : {1ul, 4095ul, 100000ul, 65536ul}) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx%s\r\n", size, size == 1 ? ";ext=1" : "");
    req += line + payload.substr(pos, size) + "\r\n";
    pos += size;
  }
  char line[32];
  std::snprintf(line, sizeof line, "%zX\r\n", payload.size() - pos);
  // The zero chunk ends the data and the trailer follows it. Both must be consumed with the body,
  // or the trailer line would be taken for the start of the next request.
  req += line + payload.substr(pos) + "\r\n0\r\nX-Trailer: t\r\n\r\n";

  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // The upload goes out from a thread of its own while this one waits for the reply, so full
  // socket buffers in one direction cannot block the other.
  std::thread sender([&] { c->Send(req); });
  auto r = c->ReadReply();
  // Joined before the first ASSERT, because an ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  sender.join();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_TRUE(r.body == payload) << "echo differs, size " << r.body.size();
  EXPECT_TRUE(length_absent.load());
  // The connection is still in step.
  ASSERT_TRUE(c->Send(Get("/next")));
  // The follow-up GET has no body, so its echo is empty; getting any well-formed reply shows that
  // the upload was consumed to its last byte.
  r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "");
}

TEST(HttpServerTest, BadChunkFramingFailsTheReadAndClosesTheConnection) {
  std::promise<std::string> err;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    char buf[64];
    std::string got;
    for (;;) {
      auto n = r.Body->Read(buf);
      // The good chunk "abc" can still arrive as data; the failure comes when the reader gets to
      // "zz", which is no hexadecimal size. The promise is set once on either way out of the loop.
      if (!n) {
        err.set_value(n.error().Text());
        break;
      }
      if (*n == 0) {
        err.set_value("no error");
        break;
      }
    }
    w.WriteHeader(400);
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c->Send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"));
  auto f = err.get_future();
  // Waits with a limit before get(), which would block for ever if the handler never reported.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "malformed chunked encoding");
  // After broken framing nobody can tell where the next request starts, so the connection cannot
  // be kept.
  EXPECT_TRUE(c->WaitClosed());
}

TEST(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path == "/read") {
      (void)w.Write("got " + ReadAllBody(r));
    } else {
      w.WriteHeader(413);  // refuses without reading
    }
  });
  auto c = srv.Connect();
  // Only the head is sent. The client holds the body back until the interim reply, which the
  // handler's first read has to trigger; if it did not, both sides would wait for each other.
  ASSERT_TRUE(c->Send(
      "PUT /read HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  // The interim reply is the bare status line and a blank line, and the final reply follows on the
  // same connection.
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("hello"));
  auto r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "got hello");
  EXPECT_TRUE(r.keep_alive);

  // Not read: no "100 Continue", and the connection cannot be reused since
  // the body may or may not follow.
  ASSERT_TRUE(c->Send(
      "PUT /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(HttpServerTest, BadRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.Threads = 2;
  // Small enough that the 8000-byte value and the 5000-byte name below both pass it.
  opts.MaxHeaderBytes = 4096;
  // Counts calls, as none of the refused requests may get as far as a handler.
  TestServer srv([&](ResponseWriter&, Request&) { ++calls; }, opts);
  struct Case {
    std::string request;
    int status;
  };
  // The first two break the header limit, once by a value and once by a name. The 400s are
  // requests that cannot be parsed or whose body length is contradictory, such as lengths 1 and 2
  // together, or a length next to chunked coding. The last three are understood but not supported:
  // version, transfer coding and expectation.
  const std::vector<Case> cases = {
      {Get("/", "X-Big: " + std::string(8000, 'x') + "\r\n"), 431},
      {"GET / HTTP/1.1\r\n" + std::string(5000, 'a') + ": b\r\n\r\n", 431},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nExpect: 200-ok\r\n\r\nx", 417},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, since a refusal closes the one it came on.
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok) << tc.request.substr(0, 40);
    EXPECT_EQ(r.status, tc.status) << tc.request.substr(0, 40);
    EXPECT_EQ(r.Get("Connection"), "close");
    // The error body begins with the status code in digits, such as "431".
    EXPECT_EQ(r.body.substr(0, 3), std::to_string(tc.status));
    EXPECT_TRUE(c->WaitClosed()) << tc.request.substr(0, 40);
  }
  EXPECT_EQ(calls.load(), 0);
}

// Reading a body has to give up the thread while no data is there. Ten of 100 bytes are sent, the
// handler waits in its read for the rest, and three other connections must be answered on the same
// single thread in the meantime.
TEST(HttpServerTest, StalledUploadDoesNotStallOtherRequests) {
  Gate started;
  ServerOptions opts;
  opts.Threads = 1;  // one thread: a blocked read would stall everything
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/upload") {
          started.Open();
          (void)w.Write("uploaded " + std::to_string(ReadAllBody(r, 4096).size()));
        } else {
          (void)w.Write("fast");
        }
      },
      opts);
  auto slow = srv.Connect();
  ASSERT_TRUE(
      slow->Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  // Makes sure the upload's handler is running before the quick requests are sent; otherwise they
  // might be served before there was anything to stall them.
  ASSERT_TRUE(started.Wait());
  for (int i = 0; i < 3; ++i) {
    auto fast = srv.Connect();
    ASSERT_TRUE(fast->Send(Get("/fast")));
    // The first argument tells that the reply is not to a HEAD request, the second limits the wait
    // so that a stalled loop fails the test instead of hanging it.
    auto r = fast->ReadReply(false, 3s);
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, "fast");
  }
  // The missing 90 bytes complete the 100, and the waiting handler resumes and reports the full
  // size.
  ASSERT_TRUE(slow->Send(std::string(90, 'x')));
  auto r = slow->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "uploaded 100");
}

// A handler's blocking work runs on a helper thread while the loop's only
// thread serves other connections; the handler resumes on its loop.
TEST(HttpServerTest, BlockingWorkDoesNotStallOtherRequests) {
  Gate started;
  Gate release;
  ServerOptions opts;
  opts.Threads = 1;
  // Written by the handler and its helper without a lock. The test reads them after the reply to
  // /flush has arrived, when the handler has made its last write to them.
  std::thread::id loop, helper, resumed;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/flush") {
          loop = std::this_thread::get_id();
          // The lambda may capture by reference, because RunBlocking() returns after the work has
          // ended, even though it runs on another thread.
          RunBlocking([&] {
            helper = std::this_thread::get_id();
            started.Open();
            (void)release.Wait();
          });
          resumed = std::this_thread::get_id();
          (void)w.Write("flushed");
        } else {
          (void)w.Write("fast");
        }
      },
      opts);
  auto slow = srv.Connect();
  ASSERT_TRUE(slow->Send(Get("/flush")));
  ASSERT_TRUE(started.Wait());
  auto fast = srv.Connect();
  ASSERT_TRUE(fast->Send(Get("/fast")));
  // release is still shut here, so this reply can come only if the loop's one thread is not held
  // by the blocked work.
  auto r = fast->ReadReply(false, 3s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "fast");
  release.Open();
  r = slow->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "flushed");
  EXPECT_NE(helper, loop);
  // Resuming on the same thread matters to a handler that relies on its loop's thread, for
  // instance for thread-local state.
  EXPECT_EQ(resumed, loop);
  // Outside a handler the work runs where it is called.
  std::thread::id here;
  RunBlocking([&] { here = std::this_thread::get_id(); });
  EXPECT_EQ(here, std::this_thread::get_id());
}

// Started blocking work runs on a helper thread while its handler goes on;
// the handler's Wait lets the loop serve others until the work ends, and
// resumes on the loop. Outside a handler the work runs at once.
TEST(HttpServerTest, StartedBlockingWorkRunsBesideItsHandlerUntilWaitedFor) {
  Gate started;
  Gate release;
  // Opened by the handler after it has started the job, to show that StartBlocking() returned
  // before the work was done.
  Gate handlerWentOn;
  ServerOptions opts;
  opts.Threads = 1;
  std::thread::id loop, helper, resumed;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/job") {
          loop = std::this_thread::get_id();
          // The job's lambda refers to objects that live as long as the test, and the handler
          // waits for the job before it returns.
          std::unique_ptr<BlockingJob> job = StartBlocking([&] {
            helper = std::this_thread::get_id();
            started.Open();
            (void)release.Wait();
          });
          handlerWentOn.Open();
          job->Wait();
          resumed = std::this_thread::get_id();
          (void)w.Write("written");
        } else {
          (void)w.Write("fast");
        }
      },
      opts);
  auto slow = srv.Connect();
  ASSERT_TRUE(slow->Send(Get("/job")));
  ASSERT_TRUE(started.Wait());
  // The work cannot have ended yet, since the test has not opened release; so the handler really
  // went on beside it.
  ASSERT_TRUE(handlerWentOn.Wait());
  // By now the handler is in the job's Wait(), or about to be, and the loop must be free for
  // another connection.
  auto fast = srv.Connect();
  ASSERT_TRUE(fast->Send(Get("/fast")));
  auto r = fast->ReadReply(false, 3s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "fast");
  release.Open();
  r = slow->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "written");
  EXPECT_NE(helper, loop);
  EXPECT_EQ(resumed, loop);
  std::thread::id here;
  std::unique_ptr<BlockingJob> job = StartBlocking([&] { here = std::this_thread::get_id(); });
  // Checked before job->Wait(), as the work has to be complete when StartBlocking() returns
  // outside a handler. Waiting on such a finished job must return as well.
  EXPECT_EQ(here, std::this_thread::get_id());
  job->Wait();
}

TEST(HttpServerTest, ReadTimeoutClosesStalledClients) {
  std::promise<std::string> body_err;
  ServerOptions opts;
  opts.Threads = 2;
  opts.ReadTimeout = 300ms;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        char buf[100];
        Result<size_t> n;
        // Ends on an error, which leaves n false, or at the end of the body, which leaves it at 0;
        // the line after the loop tells the two apart.
        while ((n = r.Body->Read(buf)) && *n > 0) {
        }
        body_err.set_value(n ? "no error" : n.error().Text());
        w.WriteHeader(400);
      },
      opts);
  // Stalled inside the header.
  auto c1 = srv.Connect();
  // The blank line is missing, so the head is never complete. The close comes without any reply,
  // as there is no request to answer.
  ASSERT_TRUE(c1->Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(c1->WaitClosed(3s));
  EXPECT_EQ(c1->received(), "");
  // Connected and silent.
  auto c2 = srv.Connect();
  EXPECT_TRUE(c2->WaitClosed(3s));
  // Stalled inside the body: the handler's read fails.
  auto c3 = srv.Connect();
  // Three of the declared 100 bytes arrive. The handler is already running, so the time-out shows
  // up as an error of its read and not as a silent close.
  ASSERT_TRUE(c3->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
  auto f = body_err.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  // The text names the server's end first and the client's second, because it is the server that
  // was reading.
  EXPECT_EQ(f.get(), "read tcp 127.0.0.1:" + std::to_string(srv.port()) +
                         "->127.0.0.1:" + std::to_string(c3->LocalPort()) + ": i/o timeout");
  EXPECT_TRUE(c3->WaitClosed(3s));
}

// The read time-out ends the reading of a request, not its reply: the
// handler's answer arrives whole, whether the deadline passed while it
// waited in a read (/reading), while it was busy before reading (/busy), or
// after it had read the whole body (/late). A cut body closes the
// connection after the reply; a whole one leaves it open.
TEST(HttpServerTest, ReplyAfterTheReadTimeoutReachesTheClient) {
  ServerOptions opts;
  opts.Threads = 2;
  opts.ReadTimeout = 300ms;
  opts.WriteTimeout = 20s;
  // One gate for each path that waits, so that opening one does not let the other through.
  Gate busy, late;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        // Waits off the event loop, as a handler's disk flush would.
        if (r.Path == "/busy") RunBlocking([&] { busy.Wait(); });  // the deadline passes here
        char buf[100];
        Result<size_t> n;
        // On /busy the read deadline is already over when this loop starts, and the read must
        // report the time-out; on /late the whole body is taken here, before the deadline.
        while ((n = r.Body->Read(buf)) && *n > 0) {
        }
        if (r.Path == "/late") RunBlocking([&] { late.Wait(); });  // or here
        // 200 means that the body was read to its end and 500 that a read failed, with the error
        // text as the reply's body.
        w.WriteHeader(n ? 200 : 500);
        (void)w.Write(n ? "whole" : n.error().Text());
      },
      opts);
  struct Case {
    std::string path;
    std::string body;  // sent of a declared 100 bytes
    Gate* hold;        // released once the deadline has passed
    int status;
  };
  // /reading and /busy send 3 of the 100 bytes declared, /late sends all of them. /reading needs
  // no gate, since its read waits out the 300 ms by itself.
  const Case cases[] = {
      {"/reading", "abc", nullptr, 500},
      {"/busy", "abc", &busy, 500},
      {"/late", std::string(100, 'x'), &late, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = srv.Connect();
    ASSERT_TRUE(conn->Send("POST " + c.path +
                           " HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + c.body));
    if (c.hold != nullptr) {
      // Twice the read time-out of 300 ms, so the deadline has passed with some margin before the
      // handler goes on.
      std::this_thread::sleep_for(600ms);
      c.hold->Open();
    }
    auto resp = conn->ReadReply(false, 5s);
    // On failure, prints the raw bytes received, which tell a cut reply from a missing one.
    ASSERT_TRUE(resp.ok) << conn->received();
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 500) {
      EXPECT_EQ(resp.body, "read tcp 127.0.0.1:" + std::to_string(srv.port()) + "->127.0.0.1:" +
                               std::to_string(conn->LocalPort()) + ": i/o timeout");
      EXPECT_FALSE(resp.keep_alive);
      EXPECT_TRUE(conn->WaitClosed(3s));
    } else {
      EXPECT_EQ(resp.body, "whole");
      EXPECT_TRUE(resp.keep_alive);
      // The path /reading has no gate, and one byte is its whole body. The expired deadline of the
      // request before must not carry over to this one.
      ASSERT_TRUE(conn->Send("POST /reading HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\ny"));
      auto next = conn->ReadReply(false, 5s);
      ASSERT_TRUE(next.ok) << conn->received();
      EXPECT_EQ(next.status, 200);
    }
  }
}

TEST(HttpServerTest, IdleTimeoutClosesKeptAliveConnections) {
  ServerOptions opts;
  opts.Threads = 2;
  opts.ReadTimeout = 20s;
  opts.IdleTimeout = 300ms;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, opts);
  auto c = srv.Connect();
  ASSERT_TRUE(c->Send(Get("/")));
  // The reply is read first, so the connection is between requests when the wait begins and the
  // idle time-out is the one that applies.
  ASSERT_TRUE(c->ReadReply().ok);
  // Far sooner than the read time-out would allow.
  EXPECT_TRUE(c->WaitClosed(3s));
}

// Time-outs too long for the clock's nanoseconds are deadlines that never
// come, not ones already passed: a request sent in pieces is read whole, its
// reply written, and the connection stays open for the next one.
TEST(HttpServerTest, TimeOutsBeyondTheClockNeverFire) {
  // The largest 64-bit count of milliseconds. Turned into nanoseconds it would be a million times
  // larger and overflow, so a deadline computed naively could wrap round into the past.
  constexpr auto kLongest = std::chrono::milliseconds::max();
  struct Case {
    std::string name;
    std::chrono::milliseconds read, write, idle;
  };
  // Each of the first three cases puts the longest value in one place, so a failure names the
  // time-out at fault; the last sets all three. The requests have to succeed with the 0ms entries
  // too.
  const Case cases[] = {
      {"read", kLongest, 0ms, 0ms},
      {"write", 20s, kLongest, 0ms},
      {"idle", 20s, 0ms, kLongest},
      {"all", kLongest, kLongest, kLongest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.Threads = 2;
    opts.ReadTimeout = c.read;
    opts.WriteTimeout = c.write;
    opts.IdleTimeout = c.idle;
    TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(ReadAllBody(r)); }, opts);
    auto conn = srv.Connect();
    ASSERT_TRUE(conn->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na"));
    // Sent in two pieces with a pause, so that the body read has to wait under its deadline; with
    // all the bytes there at once the deadline might not matter.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn->Send("bc"));
    auto first = conn->ReadReply(false, 5s);
    ASSERT_TRUE(first.ok) << conn->received();
    EXPECT_EQ(first.body, "abc");
    EXPECT_TRUE(first.keep_alive);
    std::this_thread::sleep_for(50ms);  // idle between the two requests
    ASSERT_TRUE(conn->Send(Get("/")));
    auto second = conn->ReadReply(false, 5s);
    ASSERT_TRUE(second.ok) << conn->received();
    EXPECT_EQ(second.status, 200);
  }
}

// The client sends a request and then reads nothing, so the socket buffers fill up and the
// handler's Write() has to wait until the 300 ms are over.
TEST(HttpServerTest, WriteTimeoutEndsARepliesNobodyReads) {
  std::promise<std::string> write_err;
  ServerOptions opts;
  opts.Threads = 2;
  opts.WriteTimeout = 300ms;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        // 256 pieces of 1 MiB make 256 MiB, far more than the socket buffers take, so the writes
        // cannot all succeed without a reader.
        const std::string piece(1 << 20, 'z');
        for (int i = 0; i < 256; ++i) {
          auto n = w.Write(piece);
          if (!n) {
            write_err.set_value(n.error().Text());
            // Leaves at the first error; going on would set the promise a second time, which
            // throws.
            return;
          }
        }
        write_err.set_value("no error");
      },
      opts);
  auto c = srv.Connect();
  ASSERT_TRUE(c->Send(Get("/")));
  auto f = write_err.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The part before this ending holds addresses, so only the end is compared.
  EXPECT_TRUE(f.get().ends_with(": i/o timeout"));
}

TEST(HttpServerTest, ReplyFraming) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    const std::string& p = r.Path;
    if (p == "/declared") {
      // With a declared length the two writes, 2 and 3 bytes, add up to the 5 and go out without
      // chunking.
      w.Header().Set("Content-Length", "5");
      (void)w.Write("he");
      (void)w.Write("llo");
    } else if (p == "/small") {
      (void)w.Write("small");
      (void)w.Write(" reply");
    } else if (p == "/large") {
      // 100000 bytes in pieces of 1000: too much to hold back until the handler returns, so the
      // reply is chunked and has no length.
      for (int i = 0; i < 100; ++i)
        (void)w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
    } else if (p == "/nothing") {
    } else if (p == "/twice") {
      // The first WriteHeader() settles the status and the headers. X-Before is set in time;
      // X-After and the status 500 come too late and must have no effect.
      w.Header().Set("X-Before", "1");
      w.WriteHeader(201);
      w.Header().Set("X-After", "1");
      w.WriteHeader(500);
      (void)w.Write("created");
    } else if (p == "/nobody") {
      // A 204 has no body, so the written "x" must not reach the client, where it would be taken
      // for the start of the next reply. X-Ignored is set after the head is settled and must not
      // show up either.
      w.WriteHeader(204);
      auto n = w.Write("x");
      w.Header().Set("X-Ignored", n ? "written" : n.error().Text());
    } else if (p == "/head") {
      (void)w.Write("hello");
    } else if (p == "/header-injection") {
      // A line break inside a value must not start a header line of its own; the test looks for a
      // Set-Cookie field and expects none.
      w.Header().Set("X-Evil", "a\r\nSet-Cookie: b");
    }
  });
  std::string large;
  // The same bytes as the handler's /large loop; the letter wraps round after z, so piece 26 is
  // made of a's again.
  for (int i = 0; i < 100; ++i) large += std::string(1000, static_cast<char>('a' + i % 26));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string content_length;  // "" when absent
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"GET", "/declared", 200, "hello", "5", false},
      {"GET", "/small", 200, "small reply", "11", false},
      {"GET", "/large", 200, large, "", true},
      {"GET", "/nothing", 200, "", "0", false},
      {"GET", "/twice", 201, "created", "7", false},
      {"GET", "/nobody", 204, "", "", false},
      {"HEAD", "/head", 200, "", "5", false},
      {"GET", "/header-injection", 200, "", "0", false},
  };
  // One connection carries all the cases, so a reply with a byte too many or too few would also
  // break the case after it.
  auto c = srv.Connect();
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->Send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // A reply to HEAD gives the length the body would have, here 5, without sending it; the reader
    // must be told, or it would wait for those bytes.
    auto r = c->ReadReply(tc.method == "HEAD");
    ASSERT_TRUE(r.ok) << tc.path;
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_TRUE(r.body == tc.body) << tc.path;
    EXPECT_EQ(r.Get("Content-Length"), tc.content_length) << tc.path;
    EXPECT_EQ(r.Has("Transfer-Encoding"), tc.chunked) << tc.path;
    EXPECT_TRUE(r.Has("Date")) << tc.path;
    EXPECT_FALSE(r.Has("X-After")) << tc.path;
    EXPECT_FALSE(r.Has("X-Ignored")) << tc.path;
    EXPECT_FALSE(r.Has("Set-Cookie")) << tc.path;
    EXPECT_TRUE(r.keep_alive) << tc.path;
  }
}

TEST(HttpServerTest, DeclaredLengthIsNeverExceededAndShortRepliesClose) {
  std::promise<std::string> over_err;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/over") {
      w.Header().Set("Content-Length", "5");
      // Ten bytes against a declared five: the first five go out and the call reports an error.
      // Letting the rest through would put "56789" in front of the next reply.
      auto n = w.Write("0123456789");
      over_err.set_value(n ? "no error" : n.error().Text());
    } else if (r.Path == "/short") {
      w.Header().Set("Content-Length", "10");
      (void)w.Write("01234");
    }
  });
  auto c = srv.Connect();
  // The second request is already waiting behind the first, so its reply shows whether the
  // connection is still in step.
  ASSERT_TRUE(c->Send(Get("/over") + Get("/next")));
  auto r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "01234");
  EXPECT_EQ(over_err.get_future().get(), ErrContentLength().Text());
  r = c->ReadReply();  // nothing extra was sent before this reply
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  auto s = srv.Connect();
  // Five of ten declared bytes are written. The client would wait for the others, and the server
  // can tell it that the reply is over only by closing.
  ASSERT_TRUE(s->Send(Get("/short")));
  EXPECT_TRUE(s->WaitClosed());
  // Looks at the raw bytes, because a reply cut short is not a complete one to parse.
  EXPECT_TRUE(s->received().ends_with("\r\n\r\n01234")) << s->received();
  EXPECT_NE(s->received().find("Content-Length: 10\r\n"), std::string::npos);
}

TEST(HttpServerTest, SendFileSendsTheRegion) {
  bx::testing::TempDir dir;
  // Larger than one sendfile slice, so that the whole-file case is sent in
  // several calls with turns for other connections between them.
  constexpr int64_t kSize = 5 * 1024 * 1024 + 1000;
  const std::string content = RandomBytes(kSize, 7);
  bx::testing::WriteAll(dir.Join("f"), content);
  const std::string path = dir.Join("f");
  std::mutex mu;
  std::vector<int64_t> results;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int64_t offset = std::stoll(r.QueryValue("off"));
    int64_t count = std::stoll(r.QueryValue("n"));
    // With a declared length the region goes out as it is; without one the reply is chunked or,
    // when small, gets its length from the server.
    if (r.QueryValue("declare") == "1") w.Header().Set("Content-Length", std::to_string(count));
    (void)w.Write(r.QueryValue("prefix"));
    // The null check means that the bytes come straight from the file. The call returns how many
    // were sent, and -1 stands for an error in results.
    auto sent = w.SendFile(fd.get(), offset, count, nullptr);
    std::lock_guard l(mu);
    results.push_back(sent ? *sent : -1);
  });
  struct Case {
    std::string query;
    std::string body;
    bool chunked;
  };
  // The second case mixes written bytes with a file region, so the prefix must come out first and
  // the total is not declared: chunked. The third declares nothing either, but its 100 bytes are
  // few enough to get a length.
  const std::vector<Case> cases = {
      {"off=1000&n=300000&declare=1", content.substr(1000, 300000), false},
      {"off=5&n=200000&prefix=abc", "abc" + content.substr(5, 200000), true},
      {"off=100&n=100", content.substr(100, 100), false},
      {"off=7&n=4096&declare=1", content.substr(7, 4096), false},
      {"off=0&n=" + std::to_string(kSize) + "&declare=1", content, false},
      {"off=0&n=" + std::to_string(kSize) + "&prefix=abc", "abc" + content, true},
  };
  auto c = srv.Connect();
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->Send(Get("/f?" + tc.query)));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok) << tc.query;
    EXPECT_TRUE(r.body == tc.body) << tc.query << " got " << r.body.size() << " bytes";
    EXPECT_EQ(r.Has("Transfer-Encoding"), tc.chunked) << tc.query;
  }
  {
    std::lock_guard l(mu);
    // The counts cover the file's bytes alone: the second reply has a body of 200003 bytes with
    // its prefix, and its result is 200000.
    EXPECT_EQ(results, (std::vector<int64_t>{300000, 200000, 100, 4096, kSize, kSize}));
  }
  // The file ends before the declared length, for a region sent in several
  // calls, a large one and a small one (whose head went down held back for
  // the file): the reply ends short, nothing is left held back, and the
  // connection closes.
  for (const int64_t tail : {int64_t{3 << 20}, int64_t{9600}, int64_t{96}}) {
    auto s = srv.Connect();
    ASSERT_TRUE(s->Send(Get("/f?off=" + std::to_string(kSize - tail) +
                            "&n=" + std::to_string(tail + 1000) + "&declare=1")));
    EXPECT_TRUE(s->WaitClosed()) << tail;
    EXPECT_TRUE(s->received().ends_with(content.substr(kSize - tail))) << tail;
    std::lock_guard l(mu);
    // Meeting the end of the file is no error for SendFile(), which returns the bytes it sent;
    // hence the tail and not -1.
    EXPECT_EQ(results.back(), tail);
  }
}

// A check that holds the file's bytes checked in memory has them sent from
// there (here they differ from the file's, to tell which went out); memory
// whose file is cut short faults in the kernel's hands, and the reply ends
// short with the server unharmed.
TEST(HttpServerTest, SendFileSendsCheckedMemoryInPlaceOfTheFile) {
  bx::testing::TempDir dir;
  constexpr int64_t kSize = 5 * 1024 * 1024 + 1000;  // several slices
  // The two contents have the same size and different seeds, so a reply shows which of them was
  // sent.
  const std::string onDisk = RandomBytes(kSize, 7);
  const std::string inMemory = RandomBytes(kSize, 8);
  bx::testing::WriteAll(dir.Join("f"), onDisk);
  bx::testing::WriteAll(dir.Join("m"), inMemory);
  UniqueFd mfd(::open(dir.Join("m").c_str(), O_RDONLY | O_CLOEXEC));
  // A shared mapping of the file, so that truncating the file further down takes pages away from
  // the memory as well.
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, mfd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  // Accepts each region and offers the mapping as the checked bytes. CheckedMemory() gets an
  // offset in the file and returns the address of that same offset in memory.
  struct MemoryCheck final : SendCheck {
    const char* mem = nullptr;
    bool Check(int64_t, int64_t) override { return true; }
    const char* CheckedMemory(int64_t offset, int64_t) override { return mem + offset; }
  };
  const std::string path = dir.Join("f");
  std::mutex mu;
  std::vector<int64_t> results;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int64_t offset = std::stoll(r.QueryValue("off"));
    const int64_t count = std::stoll(r.QueryValue("n"));
    if (r.QueryValue("declare") == "1") w.Header().Set("Content-Length", std::to_string(count));
    MemoryCheck check;
    check.mem = static_cast<const char*>(map);
    auto sent = w.SendFile(fd.get(), offset, count, &check);
    std::lock_guard l(mu);
    results.push_back(sent ? *sent : -1);
  });
  auto c = srv.Connect();
  // A whole file in several slices, a region with a declared length and a chunked one; all must
  // carry the bytes in memory, though the descriptor given is that of the other file.
  for (const auto& [query, body] : std::vector<std::pair<std::string, std::string>>{
           {"off=0&n=" + std::to_string(kSize) + "&declare=1", inMemory},
           {"off=1000&n=300000&declare=1", inMemory.substr(1000, 300000)},
           {"off=5&n=200000", inMemory.substr(5, 200000)},  // chunked
       }) {
    ASSERT_TRUE(c->Send(Get("/f?" + query)));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok) << query;
    EXPECT_TRUE(r.body == body) << query << " got " << r.body.size() << " bytes";
  }

  // 2109440 bytes: past 2 MiB, so the cut falls inside the transfer, and a multiple of 4096, so
  // that with pages of that size no half-valid page is left whose remainder would read as zeros.
  constexpr int64_t kLeft = (2 << 20) + 3 * 4096;
  ASSERT_EQ(::truncate(dir.Join("m").c_str(), kLeft), 0);
  auto s = srv.Connect();
  ASSERT_TRUE(s->Send(Get("/f?off=0&n=" + std::to_string(kSize) + "&declare=1")));
  EXPECT_TRUE(s->WaitClosed());
  // Cuts off the head: the body starts four bytes after the beginning of the first blank line.
  const std::string got = s->received().substr(s->received().find("\r\n\r\n") + 4);
  // An upper limit and not an exact size, since the kernel may stop somewhat before the first
  // missing page. What did arrive must be the true beginning of the memory, with no filler.
  EXPECT_LE(got.size(), static_cast<size_t>(kLeft));
  EXPECT_TRUE(inMemory.starts_with(got));
  {
    std::lock_guard l(mu);
    // The handler must be told the number of bytes that really went out, even though the send
    // ended in a fault.
    EXPECT_EQ(results.back(), static_cast<int64_t>(got.size()));
  }
  auto d = srv.Connect();  // still serving
  // The first 10 bytes lie in the part of the mapping that is left, so this region can still be
  // sent.
  ASSERT_TRUE(d->Send(Get("/f?off=0&n=10&declare=1")));
  auto r = d->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, inMemory.substr(0, 10));
  ::munmap(map, kSize);
}

TEST(HttpServerTest, SendFileToAClientThatLeftFailsQuietly) {
  bx::testing::TempDir dir;
  // 32 MiB, more than the socket buffers take, so the send is still going on when the client
  // leaves.
  bx::testing::WriteAll(dir.Join("big"), std::string(32 << 20, 'q'));
  const std::string path = dir.Join("big");
  std::promise<std::string> result;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    w.Header().Set("Content-Length", std::to_string(32 << 20));
    auto sent = w.SendFile(fd.get(), 0, 32 << 20, nullptr);
    // Only the GET reports. The HEAD request at the end runs the same handler, and setting the
    // promise twice would throw.
    if (r.Method == "GET") result.set_value(sent ? "sent" : sent.error().Text());
  });
  {
    auto c = srv.Connect();
    ASSERT_TRUE(c->Send(Get("/big")));
    // Reads up to the end of the head and leaves the body; once this has returned, the reply is
    // known to be on its way.
    ASSERT_TRUE(c->ReadUntil("\r\n\r\n"));
    // Leaves with unread data pending: the kernel resets the connection,
    // and the next sendfile(2) meets a dead socket (SIGPIPE territory).
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  std::string text = f.get();
  // Which of the two errors comes up depends on timing: a reset is reported once to the call that
  // meets it, and later writes get a broken pipe.
  EXPECT_TRUE(text.ends_with("broken pipe") || text.ends_with("connection reset by peer")) << text;
  // Still serving.
  auto d = srv.Connect();
  ASSERT_TRUE(d->Send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = d->ReadReply(true);
  ASSERT_TRUE(r.ok);
  // The HEAD reply still gives the full length, and that it comes at all shows that the signal did
  // not end the process.
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(32 << 20));
}

TEST(HttpServerTest, UnreadBodyIsDrainedWhenSmallAndClosesWhenLarge) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ignored the body"); });
  auto c = srv.Connect();
  // The handler never reads these 1000 bytes, so the server has to skip them before it can parse
  // the GET behind them.
  ASSERT_TRUE(c->Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                      std::string(1000, 'b') + Get("/b")));
  for (int i = 0; i < 2; ++i) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, "ignored the body");
    EXPECT_TRUE(r.keep_alive);
  }
  // Gigabytes announced: the server answers and closes instead of reading.
  auto big = srv.Connect();
  // Ten thousand million bytes are announced and 100000 sent. Skipping the rest would keep the
  // server reading for as long as the client likes, so here the connection is given up.
  ASSERT_TRUE(big->Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n" +
                        std::string(100000, 'b')));
  auto r = big->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ignored the body");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(big->WaitClosed());
}

TEST(HttpServerTest, Http10RepliesMatchTheRequestVersion) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path == "/stream") {
      for (int i = 0; i < 80; ++i) (void)w.Write(std::string(1000, 's'));
    } else {
      (void)w.Write("one-oh");
    }
  });
  auto c = srv.Connect();
  // HTTP/1.0 closes after a reply unless the client asks otherwise, and the reply carries the
  // version of the request.
  ASSERT_TRUE(c->Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(r.body, "one-oh");
  EXPECT_TRUE(c->WaitClosed());

  auto k = srv.Connect();
  // Two requests in one write, both asking to keep the connection. The first reply can agree
  // because its length is known; the second cannot.
  ASSERT_TRUE(
      k->Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
              "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = k->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.Get("Connection"), "keep-alive");
  // Too large to hold back and no chunking in 1.0: the close ends the body.
  r = k->ReadReply();
  ASSERT_TRUE(r.ok);
  // 80 writes of 1000 bytes. The client gets them without a length, and the end of the connection
  // marks the end of the body.
  EXPECT_EQ(r.body, std::string(80000, 's'));
  EXPECT_FALSE(r.Has("Content-Length"));
}

TEST(HttpServerTest, HandlerExceptionClosesOnlyItsConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c->Send(Get("/throw")));
  EXPECT_TRUE(c->WaitClosed());
  // The handler threw before it wrote anything, so there is no head and no partial reply, just the
  // close.
  EXPECT_EQ(c->received(), "");
  auto d = srv.Connect();
  ASSERT_TRUE(d->Send(Get("/ok")));
  auto r = d->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "fine");
}

// A connection that cannot be given its coroutine stack is closed at once;
// the server goes on accepting and still shuts down in order.
TEST(HttpServerTest, ConnectionWithoutAStackIsClosedAndAcceptingGoesOn) {
  ServerOptions opts;
  opts.Threads = 1;
  opts.StackBytes = size_t{1} << 46;  // more than any mapping can get
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter&, Request&) { ++calls; }, opts);
  for (int i = 0; i < 3; ++i) {
    auto c = srv.Connect();
    // Connecting still works, as the failure comes after the connection is made; the request may
    // then meet a closed socket, so the result of sending it is ignored.
    ASSERT_TRUE(c) << i;
    (void)c->Send(Get("/"));
    EXPECT_TRUE(c->WaitClosed(3s)) << i;
    EXPECT_EQ(c->received(), "") << i;
  }
  EXPECT_EQ(calls.load(), 0);
  // A refused connection that was still counted as open would keep Shutdown() waiting until its
  // deadline and make it fail.
  EXPECT_FALSE(srv.server().Shutdown(std::chrono::steady_clock::now() + 3s).Failed());
  ASSERT_EQ(srv.serve().wait_for(5s), std::future_status::ready);
  // Taking the value leaves the future invalid, and the destructor will not shut the server down
  // again.
  EXPECT_TRUE(IsServerClosed(srv.serve().get()));
}

// Past the few that stay warm, an idle keep-alive connection holds no
// coroutine stack: the process's memory maps (two per stack) do not grow
// with such connections, and each is served again when its next request
// comes, warm or not.
TEST(HttpServerTest, IdleConnectionsHoldNoStacks) {
  ServerOptions opts;
  opts.Threads = 2;
  opts.WarmIdleConnections = 16;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  auto warm = srv.Connect();
  ASSERT_TRUE(warm->Send(Get("/")));
  ASSERT_TRUE(warm->ReadReply().ok);
  // Counted after one request has been served, so that whatever the server maps on first use is
  // already in the figure.
  const int before = bx::testing::CountMaps(::getpid());
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = srv.Connect();
    ASSERT_TRUE(c && c->Send(Get("/"))) << i;
    ASSERT_TRUE(c->ReadReply().ok) << i;
    idle.push_back(std::move(c));
  }
  // A stack for each of the 300 connections would add about 600 maps. The 16 warm ones account for
  // about 32, and the limit of 100 leaves room for unrelated maps.
  EXPECT_LT(bx::testing::CountMaps(::getpid()) - before, kIdle / 3);
  // The 300 and the first one: connections without a stack still count as open.
  EXPECT_EQ(srv.server().GetStats().OpenConnections, kIdle + 1);
  for (auto& c : idle) {
    ASSERT_TRUE(c->Send(Get("/again")));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "ok");
  }
}

// Past the connection limit a new connection is closed at once, without a
// reply, and counted; those already open are served as before, and a place
// freed is taken again.
TEST(HttpServerTest, ConnectionsPastTheLimitAreClosedAtOnceAndCounted) {
  ServerOptions opts;
  opts.Threads = 2;
  opts.MaxConnections = 3;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(srv.Connect());
    ASSERT_TRUE(open.back()->Send(Get("/")));
    // Waiting for each reply makes sure that the server has accepted and counted the connection
    // before the next one comes.
    ASSERT_TRUE(open.back()->ReadReply().ok) << i;
  }
  // Connecting succeeds even past the limit, because the kernel completes the handshake before the
  // server gets to refuse. The request may then fail to go out, which does not matter here.
  auto extra = srv.Connect();
  ASSERT_TRUE(extra);
  (void)extra->Send(Get("/"));
  EXPECT_TRUE(extra->WaitClosed(3s));
  EXPECT_EQ(extra->received(), "");
  // Checked before the retries below, which may be refused too and raise the count.
  EXPECT_EQ(srv.server().GetStats().RefusedConnections, 1);
  EXPECT_EQ(srv.server().GetStats().OpenConnections, 3);
  for (auto& c : open) {
    ASSERT_TRUE(c->Send(Get("/")));
    ASSERT_TRUE(c->ReadReply().ok);
  }
  // Destroying the client's end frees a place, but the server notices this a little later. That is
  // why the test tries new connections until one gets a reply.
  open.pop_back();
  EXPECT_TRUE(bx::testing::WaitFor(
      [&] {
        auto c = srv.Connect();
        return c && c->Send(Get("/")) && c->ReadReply(false, 500ms).ok;
      },
      5s));
}

// Unfinished request heads share one budget across connections: the head
// that would pass it is answered 431 and its connection closed; the others
// are served once they finish, and the budget is free again afterwards.
TEST(HttpServerTest, UnfinishedHeadsShareOneBudget) {
  ServerOptions opts;
  opts.Threads = 2;
  opts.MaxTotalHeaderBytes = 1 << 20;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  // 401090 bytes of complete header lines. Two such heads take about 802 KB of the budget of
  // 1048576 bytes, and a third would bring them to about 1203 KB.
  std::string lines;  // about 400 KB of header, never finished below
  for (int i = 0; i < 400; ++i)
    lines += "X-Pad-" + std::to_string(i) + ": " + std::string(990, 'v') + "\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(srv.Connect());
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\n" + lines)) << i;
  }
  // Two heads fit in 1 MiB, three do not: one is refused.
  int refused = 0;
  std::vector<RawConn*> held;
  for (auto& c : conns) {
    // A refused head is answered at once; one that is held gets no reply, because its blank line
    // is missing, so a second without an answer tells the two apart.
    auto r = c->ReadReply(false, 1s);
    if (r.ok) {
      EXPECT_EQ(r.status, 431);
      EXPECT_TRUE(c->WaitClosed());
      ++refused;
    } else {
      held.push_back(c.get());
    }
  }
  // Which of the three is refused depends on the order in which the server's threads read them, so
  // they are counted and not named.
  EXPECT_EQ(refused, 1);
  for (RawConn* c : held) {
    // The blank line completes the head, and the request is then served like any other.
    ASSERT_TRUE(c->Send("\r\n"));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
  }
  auto late = srv.Connect();
  // If the two heads served before were still charged to the budget, this one would not fit and
  // would be answered 431.
  ASSERT_TRUE(late->Send("GET / HTTP/1.1\r\n" + lines));
  ASSERT_TRUE(late->Send("\r\n"));
  auto r = late->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
}

// A single header field of 64 KiB or more, though within the header limit,
// is refused like an oversized header, and the server goes on.
TEST(HttpServerTest, HugeHeaderFieldIsRefusedWith431) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  // 70000 bytes are more than the 65536 of 64 KiB, once in the value and once in the name. These
  // requests must get a proper 431 and not a dropped connection.
  for (const std::string& request :
       {Get("/", "X-Big: " + std::string(70000, 'x') + "\r\n"),
        "GET / HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"}) {
    auto c = srv.Connect();
    ASSERT_TRUE(c->Send(request));
    auto r = c->ReadReply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c->WaitClosed());
  }
  auto d = srv.Connect();
  ASSERT_TRUE(d->Send(Get("/ok")));
  auto r = d->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "fine");
}

TEST(HttpServerTest, GracefulShutdownFinishesRequestsInProgress) {
  Gate entered, release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      entered.Open();
      release.Wait();
      (void)w.Write("done");
    } else {
      (void)w.Write("quick");
    }
  });
  // This connection has had its reply and is merely kept open, so the shutdown may close it at
  // once, unlike the one with a request in progress.
  auto idle = srv.Connect();
  ASSERT_TRUE(idle->Send(Get("/quick")));
  ASSERT_TRUE(idle->ReadReply().ok);
  auto busy = srv.Connect();
  ASSERT_TRUE(busy->Send(Get("/slow")));
  // Without this wait the shutdown could come before the handler of /slow had started.
  ASSERT_TRUE(entered.Wait());

  // Shutdown() blocks until the requests in progress have ended, and it is this test that lets
  // /slow end, so the call needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] {
    return srv.server().Shutdown(std::chrono::steady_clock::now() + 5s);
  });
  EXPECT_TRUE(idle->WaitClosed());
  // New clients are turned away while the old request is still running; polled, as the listener
  // closes at some moment after the call began.
  EXPECT_TRUE(bx::testing::WaitFor([&] { return RawConn::Connect(srv.port()) == nullptr; }, 3s));
  // Still waiting: release is shut, so /slow cannot have finished.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);

  release.Open();
  auto r = busy->ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "done");
  // The client did not ask for a close; the server announces it because it is going away.
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed());
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get().Failed());
  ASSERT_EQ(srv.serve().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(IsServerClosed(srv.serve().get()));
}

TEST(HttpServerTest, ShutdownDeadlineCutsHungRequests) {
  std::promise<std::string> read_err;
  Gate entered;
  TestServer srv([&](ResponseWriter&, Request& r) {
    entered.Open();
    char buf[16];
    Result<size_t> n;
    while ((n = r.Body->Read(buf)) && *n > 0) {
    }
    read_err.set_value(n ? "no error" : n.error().Text());
  });
  auto c = srv.Connect();
  // Two of 100 bytes, so the handler stays in its read and would not end by itself within the 300
  // ms given to the shutdown.
  ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  ASSERT_TRUE(entered.Wait());
  Error err = srv.server().Shutdown(std::chrono::steady_clock::now() + 300ms);
  ASSERT_TRUE(err.Failed());
  // The caller learns that the shutdown was not a graceful one; the connection is cut all the
  // same.
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(c->WaitClosed(3s));
  auto f = read_err.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  // Cutting the connection has to wake the handler with an error, or its read would wait for ever
  // and the handler would never return.
  EXPECT_TRUE(f.get().ends_with("use of closed network connection"));
}

TEST(HttpServerTest, ListenErrorsAndServeAfterShutdown) {
  TestServer first([](ResponseWriter&, Request&) {});
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  // Takes the address that the first server holds, so the bind must fail.
  HttpServer second(addr, [](ResponseWriter&, Request&) {});
  Error err = second.ListenAndServe();
  ASSERT_TRUE(err.Failed());
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  // A failed bind must not look like an orderly shutdown to a caller that treats the latter as
  // success.
  EXPECT_FALSE(IsServerClosed(err));

  // The address has no colon and so no port, which is reported before any socket is bound.
  HttpServer bad("no-port", [](ResponseWriter&, Request&) {});
  EXPECT_TRUE(bad.Listen().error().Text().starts_with("listen tcp: address no-port"));

  HttpServer closed("127.0.0.1:0", [](ResponseWriter&, Request&) {});
  // The deadline is already now, but with nothing open there is nothing to wait for, so it
  // succeeds. The shutdown is remembered: listening and serving afterwards returns the closed
  // error instead of starting.
  EXPECT_FALSE(closed.Shutdown(std::chrono::steady_clock::now()).Failed());
  EXPECT_TRUE(IsServerClosed(closed.ListenAndServe()));
}

TEST(HttpServerTest, Ipv6RemoteAddressIsBracketed) {
  std::promise<std::string> remote;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        remote.set_value(r.RemoteAddr);
        (void)w.Write("v6");
      },
      TestServer::threads_default(), "[::1]:0");
  // A host without IPv6 makes Listen() fail, and the test is skipped instead of failed; the
  // destructor copes, as serving never started.
  if (srv.listen_error().Failed())
    GTEST_SKIP() << "no IPv6 loopback: " << srv.listen_error().Text();
  auto c = RawConn::Connect(srv.port(), "::1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/")));
  ASSERT_TRUE(c->ReadReply().ok);
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(remote.get_future().get(), "[::1]:" + std::to_string(c->LocalPort()));
}

}  // namespace
}  // namespace bx::net
