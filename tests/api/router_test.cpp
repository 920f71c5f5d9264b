/*
 * Exercises routing and the middleware chain by building handlers from a Router and calling them
 * directly with fake requests and writers; one test goes through a loopback server instead. Routes
 * and middlewares are collected on the Router first, and BuildHandler then turns them into the
 * handler that serves. Tests of the internal chain mostly share a fixture that adds middlewares
 * and a status route, serves one request and keeps the reply with its log output. The last part
 * checks what a RequestObserver is told about each request.
 */
#include "api/router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/middleware.h"
#include "common/fileutil.h"
#include "testing/fake_http.h"
#include "testing/test_util.h"

namespace bx::api {
namespace {

using bx::testing::CaptureFd;
using bx::testing::FakeRequest;
using bx::testing::FakeResponseWriter;

// A middleware that records its name on the way in and on the way out.
Middleware Recording(std::vector<std::string>& trace, std::string name) {
  // The trace is captured by reference and must outlive the built handler. The name is copied
  // because the parameter is gone once this function returns.
  return [&trace, name](net::Handler next) -> net::Handler {
    return [&trace, name, next](net::ResponseWriter& w, net::Request& r) {
      trace.push_back(name + ">");
      next(w, r);
      trace.push_back("<" + name);
    };
  };
}

// With a added before b, a enters first and leaves last, which gives a>, b>, x, <b, <a. Code that
// adds a middleware later therefore places it closer to the handler.
TEST(RouterTest, FirstMiddlewareAddedIsOutermost) {
  std::vector<std::string> trace;
  Router router("/api");
  router.Use(Recording(trace, "a"));
  router.Use(Recording(trace, "b"));
  router.GET("/x", [&](net::ResponseWriter&, net::Request&) { trace.push_back("x"); });
  net::Handler h = router.BuildHandler();

  FakeResponseWriter w;
  FakeRequest fr("GET", "/api/x");
  h(w, fr.req);
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "x", "<b", "<a"}));
}

// Prefix and path are concatenated with no slash put in between, so "/internal" and "nospace"
// become "/internalnospace". Dispatch picks the longest matching path first and only then looks at
// the method; it does not fall back to a shorter route whose method would fit.
TEST(RouterTest, RoutesAreJoinedPlainlyAndDispatchedByPathThenMethod) {
  std::vector<std::string> hits;
  auto hit = [&hits](std::string name) {
    return [&hits, name](net::ResponseWriter&, net::Request& r) {
      hits.push_back(name + " " + r.Method);
    };
  };
  Router router("/internal");
  router.POST("/chunk/write", hit("write"));
  // A handler with a third parameter receives what follows the registered path:
  // "/internal/chunk/read/abc" gives "abc", and the bare path gives an empty id.
  router.GET("/chunk/read/", [&hits](net::ResponseWriter&, net::Request&, std::string_view id) {
    hits.push_back("read " + std::string(id));
  });
  router.DELETE("nospace", hit("nospace"));
  router.Handle("PATCH", "/chunk/read/deep/", hit("deep"));
  router.Any("/status", hit("status"));

  ASSERT_EQ(router.routes().size(), 5u);
  EXPECT_EQ(router.routes()[0].Method, "POST");
  EXPECT_EQ(router.routes()[0].Path, "/internal/chunk/write");
  EXPECT_EQ(router.routes()[2].Method, "DELETE");
  EXPECT_EQ(router.routes()[2].Path, "/internalnospace");
  EXPECT_EQ(router.routes()[3].Method, "PATCH");
  // An empty method marks a route that takes every method, which is why the made-up BREW reaches
  // the status handler below.
  EXPECT_EQ(router.routes()[4].Method, "");

  net::Handler h = router.BuildHandler();
  // Routes added after building do not reach the built handler.
  router.GET("/late", hit("late"));

  struct Case {
    const char* method;
    const char* target;
    const char* want;  // what the handler saw, or "" when none runs
    int status;        // when none runs
  };
  const Case cases[] = {
      {"POST", "/internal/chunk/write?chunk_id=a", "write POST", 200},
      {"GET", "/internal/chunk/write", "", 405},  // the path decides the route, then the method
      {"post", "/internal/chunk/write", "", 405},
      {"GET", "/internal/chunk/read/abc", "read abc", 200},  // the rest of the path
      {"GET", "/internal/chunk/read/", "read ", 200},
      {"PATCH", "/internal/chunk/read/deep/x", "deep PATCH", 200},  // longest match wins
      {"GET", "/internal/chunk/read/deep/x", "", 405},              // ... also for the method
      {"DELETE", "/internalnospace", "nospace DELETE", 200},
      {"BREW", "/internal/status", "status BREW", 200},
      {"GET", "/internal/late", "", 404},
      {"GET", "/internal/chunk/write/", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The handlers append to one shared vector, so hits from the previous row must go before the
    // next request.
    hits.clear();
    FakeResponseWriter w;
    FakeRequest fr(c.method, c.target);
    h(w, fr.req);
    // Tests the first character: a non-empty want means a handler must run, and its recorded text
    // is the whole check. The status is compared only in the other branch.
    if (*c.want) {
      EXPECT_EQ(hits, std::vector<std::string>{c.want});
    } else {
      EXPECT_TRUE(hits.empty());
      EXPECT_EQ(w.status(), c.status);
      // A wrong method is answered with the JSON envelope. For a 404 only the status is checked.
      if (c.status == 405) {
        EXPECT_EQ(w.body, "{\"code\":405,\"success\":false,\"error\":\"方法不允许\"}\n");
      }
    }
  }
}

// The path alone identifies a route, so GET and POST on /a collide even though their methods
// differ. Adding both is accepted and the process dies when the handler is built. EXPECT_DEATH
// runs that statement in a child process, so the other tests go on.
TEST(RouterTest, DuplicatePathIsAProgrammingError) {
  Router router("");
  router.GET("/a", [](net::ResponseWriter&, net::Request&) {});
  router.POST("/a", [](net::ResponseWriter&, net::Request&) {});
  EXPECT_DEATH(router.BuildHandler(), "multiple registrations for /a");
}

// The internal router with the optional middlewares, as the server builds it.
class ChainTest : public ::testing::Test {
 protected:
  struct Reply {
    FakeResponseWriter w;
    std::string log;  // what the standard-error log received
  };

  // Serves one request through `router` and captures standard error.
  void Serve(Router& router, FakeRequest& fr, Reply& out) {
    // The handler is built before capturing starts, so the log holds only what serving this one
    // request writes. Pass a fresh Reply each time, because the fake writer inside it accumulates
    // the body.
    net::Handler h = router.BuildHandler();
    CaptureFd capture(STDERR_FILENO);
    h(out.w, fr.req);
    out.log = capture.Text();
  }

  // The extra middlewares are added after those that BuildInternalRouter has installed, so they
  // run inside them. That is why a refusal by an extra middleware still carries the security
  // headers and gets an access log line.
  static Router Internal(std::vector<Middleware> extra, net::Handler status_handler) {
    Router router = BuildInternalRouter();
    for (auto& m : extra) router.Use(std::move(m));
    router.Any("/status", std::move(status_handler));
    return router;
  }

  // Counts the calls that get through, so a test can tell a refusal from a reply that merely has
  // the wrong status. The counter is held by pointer and must outlive the handler. Status 200
  // comes from writing without a WriteHeader call.
  static net::Handler Ok(int* calls) {
    return [calls](net::ResponseWriter& w, net::Request&) {
      ++*calls;
      (void)w.Write("ok");
    };
  }
};

// The order matters, since ExpectSecurityHeaders compares by position.
const char* const kSecurityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Content-Security-Policy", "default-src 'self'"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
};

// Expects the six headers to be the first fields sent, ahead of others such as Content-Type. The
// size check returns from this helper when there are too few, which keeps the indexing below
// within bounds.
void ExpectSecurityHeaders(const net::Headers& h) {
  const auto& f = h.Fields();
  ASSERT_GE(f.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f[i].first, kSecurityHeaders[i][0]);
    EXPECT_EQ(f[i].second, kSecurityHeaders[i][1]);
  }
}

// "2006/01/02 15:04:05 " followed by `rest` (a regex) and a line feed.
std::regex Line(const std::string& rest) {
  // The rest is inserted unescaped, so callers must escape brackets and dots themselves. Used with
  // regex_match, the pattern has to cover the entire log, which also proves that exactly one line
  // was written.
  return std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + rest + "\n");
}

// Follows a refusal through the full chain: the handler is not called, the client gets the 401
// envelope with the security headers, and the access log records the 401. The duration varies from
// run to run, so its pattern accepts several units.
TEST_F(ChainTest, RefusedTokenCarriesHeadersAndIsLogged) {
  int calls = 0;
  Router router = Internal({AuthMiddleware("s3cret")}, Ok(&calls));
  FakeRequest fr("GET", "/internal/status");
  fr.req.Header.Set("Authorization", "Bearer wrong!");
  Reply reply;
  Serve(router, fr, reply);

  EXPECT_EQ(calls, 0);
  EXPECT_EQ(reply.w.status(), 401);
  EXPECT_EQ(reply.w.body,
            "{\"code\":401,\"success\":false,\"error\":\"[BX0017] 未授权: 无效的认证令牌\"}\n");
  ExpectSecurityHeaders(reply.w.sent_header);
  EXPECT_EQ(reply.w.sent_header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(
      reply.log,
      Line(R"(\[GET\] /internal/status 127\.0\.0\.1:54321 - 401 \([0-9.]+(ns|µs|ms|s)\))")))
      << reply.log;
}

// Applies the middleware to a handler directly, without a router. Scheme, spacing and letter case
// all have to match. An empty configured token admits nobody, not even a request sending "Bearer "
// with nothing after it, which a plain text comparison would accept.
TEST_F(ChainTest, TokenMustMatchExactly) {
  struct Case {
    const char* token;
    const char* header;  // nullptr: no Authorization header
    bool pass;
  };
  const Case cases[] = {
      {"s3cret", "Bearer s3cret", true},
      {"s3cret", "bearer s3cret", false},
      {"s3cret", "Bearer  s3cret", false},
      {"s3cret", "Bearer s3cret ", false},
      {"s3cret", "Bearer s3cre", false},
      {"s3cret", "Bearer S3CRET", false},
      {"s3cret", nullptr, false},
      {"", "Bearer ", false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    // The null check is needed because appending a null char pointer to a std::string is undefined
    // behavior.
    SCOPED_TRACE(std::string(c.token) + " / " + (c.header ? c.header : "(none)"));
    int calls = 0;
    net::Handler h = AuthMiddleware(c.token)(Ok(&calls));
    FakeResponseWriter w;
    FakeRequest fr("GET", "/internal/status");
    // The name is set in lower case here and capitalized in the test above, so the lookup must
    // ignore the case of header names.
    if (c.header) fr.req.Header.Set("authorization", c.header);
    h(w, fr.req);
    EXPECT_EQ(calls, c.pass ? 1 : 0);
    EXPECT_EQ(w.status(), c.pass ? 200 : 401);
  }
}

// The port is removed from the remote address before comparing, so "[::1]:5000" is matched as
// "::1" and an allowed entry that includes a port cannot match. Addresses are not normalized: the
// IPv4-mapped form and the plain form of one address differ.
TEST_F(ChainTest, AllowListComparesTheHostAsText) {
  struct Case {
    std::vector<std::string> allowed;
    const char* remote;
    bool pass;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, "127.0.0.1:5000", true},
      {{"10.0.0.1", "127.0.0.1"}, "127.0.0.1:5000", true},
      {{"::1"}, "[::1]:5000", true},
      {{"::ffff:127.0.0.1"}, "127.0.0.1:5000", false},  // another notation is another text
      {{"127.0.0.1"}, "[::ffff:127.0.0.1]:5000", false},
      {{"127.0.0.1:5000"}, "127.0.0.1:5000", false},
      {{}, "127.0.0.1:5000", false},  // an empty list admits nobody
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    int calls = 0;
    net::Handler h = IPWhitelistMiddleware(c.allowed)(Ok(&calls));
    FakeResponseWriter w;
    FakeRequest fr("GET", "/internal/status");
    fr.req.RemoteAddr = c.remote;
    h(w, fr.req);
    EXPECT_EQ(calls, c.pass ? 1 : 0);
    if (!c.pass) {
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(w.body, "{\"code\":403,\"success\":false,\"error\":\"IP地址被拒绝\"}\n");
    }
  }
}

// An address that cannot be split into a non-empty host and a port comes back unchanged instead of
// failing. Brackets are dropped only on a successful split, and an IPv6 zone such as %eth0 stays
// part of the host.
TEST(RemoteHostTest, SplitsHostFromPort) {
  const char* const cases[][2] = {
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {":80", ":80"},              // empty host: the whole address
      {"[]:80", "[]:80"},          // empty host in brackets
      {"127.0.0.1", "127.0.0.1"},  // no port
      {"::1", "::1"},              // too many colons
      {"[::1]", "[::1]"},          // missing port
      {"[::1]x:80", "[::1]x:80"},
      {"a]:80", "a]:80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteHost(c[0]), c[1]) << c[0];
}

TEST_F(ChainTest, DeclaredLengthAboveTheLimitIsRefusedUnread) {
  const int64_t limit = 104857600;
  struct Case {
    int64_t declared;
    bool pass;
  };
  // The limit itself is allowed: 104857600 passes and 104857601 is refused. Zero passes as well.
  for (Case c : {Case{limit + 1, false}, Case{limit, true}, Case{0, true}}) {
    SCOPED_TRACE(c.declared);
    int calls = 0;
    Router router = Internal({RequestSizeLimitMiddleware(limit)}, Ok(&calls));
    FakeRequest fr("POST", "/internal/status", "abc");
    // Overrides the length independently of the three-byte body, so the boundary can be tested
    // without a body of about 100 MB.
    fr.req.ContentLength = c.declared;
    Reply reply;
    Serve(router, fr, reply);
    EXPECT_EQ(calls, c.pass ? 1 : 0);
    if (!c.pass) {
      EXPECT_EQ(reply.w.status(), 413);
      EXPECT_EQ(reply.w.body,
                "{\"code\":413,\"success\":false,"
                "\"error\":\"请求过大，最大允许 104857600 字节\"}\n");
      // The decision rests on the declared length alone, so not one byte of the body may have been
      // read.
      EXPECT_EQ(fr.reader.consumed(), 0u);
      ExpectSecurityHeaders(reply.w.sent_header);
      EXPECT_NE(reply.log.find(" - 413 ("), std::string::npos) << reply.log;
    }
  }
}

// Without a declared length the limit can only be enforced while the handler reads. A body of
// exactly 100 bytes passes at each read size tried, while 101 bytes must end in an error and not
// in a quiet end of input that would look like a complete body.
TEST_F(ChainTest, LimiterHoldsUndeclaredBodies) {
  struct Case {
    size_t body_size;
    size_t chunk;  // the handler's read size
    bool ok;
  };
  const size_t limit = 100;
  const Case cases[] = {
      {limit, 7, true},      {limit, 4096, true},      {limit, 1, true},      {0, 16, true},
      {limit + 1, 7, false}, {limit + 1, 4096, false}, {limit + 1, 1, false}, {5000, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body_size << " read by " << c.chunk);
    std::string got;
    Error err;
    net::Handler h = RequestSizeLimitMiddleware(limit)([&](net::ResponseWriter&, net::Request& r) {
      std::vector<char> buf(c.chunk);
      for (;;) {
        auto n = r.Body->Read(buf);
        if (!n) {
          err = n.error();
          return;
        }
        // A successful read of zero bytes means the end of the body; errors take the branch above.
        if (*n == 0) return;
        got.append(buf.data(), *n);
      }
    });
    FakeResponseWriter w;
    FakeRequest fr("POST", "/internal/chunk/write", std::string(c.body_size, 'x'),
                   /*declare_length=*/false);
    // Remembered because the middleware puts a limiting reader in place of the body while the
    // handler runs.
    bx::Reader* original = fr.req.Body;
    h(w, fr.req);
    EXPECT_EQ(fr.req.Body, original);  // the request's own body is back afterwards
    if (c.ok) {
      EXPECT_FALSE(err.Failed()) << err.Text();
      EXPECT_EQ(got.size(), c.body_size);
    } else {
      ASSERT_TRUE(err.Failed());
      EXPECT_EQ(err.Text(), "http: request body too large");
      EXPECT_LE(got.size(), limit);
      // Reading may overshoot the limit by at most one handler buffer. For the 5000-byte body read
      // by 64, no more than 164 bytes may be taken from the source.
      EXPECT_LE(fr.reader.consumed(), limit + c.chunk);
    }
  }
}

// The exception passes the logging step on its way out, so the panic line is the only output; the
// whole-log match would fail if an access line were there too. An exception derived from
// std::exception is logged with its what() text, and other thrown values get a fixed text.
TEST_F(ChainTest, PanicAnswers500WithoutAccessLogLine) {
  struct Case {
    const char* name;
    net::Handler handler;
    const char* value;
  };
  const Case cases[] = {
      {"std::exception",
       [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); }, "boom"},
      {"anything else", [](net::ResponseWriter&, net::Request&) { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router = Internal({}, c.handler);
    FakeRequest fr("GET", "/internal/status");
    Reply reply;
    Serve(router, fr, reply);
    EXPECT_EQ(reply.w.status(), 500);
    EXPECT_EQ(reply.w.body, "{\"code\":500,\"success\":false,\"error\":\"内部服务器错误\"}\n");
    ExpectSecurityHeaders(reply.w.sent_header);
    EXPECT_TRUE(std::regex_match(
        reply.log, Line(std::string(R"(\[PANIC\] GET /internal/status: )") + c.value)))
        << reply.log;
  }
}

// Once 206 is out the status cannot be changed any more. The error envelope is still written, so
// it ends up behind the part of the body already sent.
TEST_F(ChainTest, PanicAfterTheReplyBeganKeepsItsStatus) {
  Router router = Internal({}, [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(206);
    (void)w.Write("part");
    throw std::runtime_error("late");
  });
  FakeRequest fr("GET", "/internal/status");
  Reply reply;
  Serve(router, fr, reply);
  EXPECT_EQ(reply.w.status(), 206);
  EXPECT_EQ(reply.w.body, "part{\"code\":500,\"success\":false,\"error\":\"内部服务器错误\"}\n");
}

// The log takes the value of the last WriteHeader call, so 201 followed by 503 is logged as 503.
// This differs from the observer tested at the end, which reports the first status, the one that
// went out. A handler that sets none is logged as 200.
TEST_F(ChainTest, AccessLogReportsTheLastStatusWritten) {
  struct Case {
    const char* name;
    net::Handler handler;
    const char* status;
  };
  const Case cases[] = {
      {"no WriteHeader", [](net::ResponseWriter&, net::Request&) {}, "200"},
      {"Write only", [](net::ResponseWriter& w, net::Request&) { (void)w.Write("x"); }, "200"},
      {"404", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(404); }, "404"},
      {"last call counts",
       [](net::ResponseWriter& w, net::Request&) {
         w.WriteHeader(201);
         w.WriteHeader(503);
       },
       "503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router = Internal({}, c.handler);
    // The query is there to show that the log line contains the path only.
    FakeRequest fr("PUT", "/internal/status?x=1");
    Reply reply;
    Serve(router, fr, reply);
    EXPECT_TRUE(std::regex_match(
        reply.log, Line(std::string(R"(\[PUT\] /internal/status 127\.0\.0\.1:54321 - )") +
                        c.status + R"( \(\S+\))")))
        << reply.log;
  }
}

// A raw line feed in a path, method or exception text would split one log entry into two. One
// request checks the access line and the other the panic line. Both share a single capture so that
// the lines can be counted together, which is why Serve is not used.
TEST_F(ChainTest, ControlCharactersInTheRequestAreEscapedInLogLines) {
  Router router = BuildInternalRouter();
  router.Any("/chunk/read/", [](net::ResponseWriter&, net::Request& r) {
    if (r.Path.ends_with("panic")) throw std::runtime_error("bad id\nforged");
  });
  net::Handler h = router.BuildHandler();
  CaptureFd capture(STDERR_FILENO);
  {
    FakeResponseWriter w;
    FakeRequest fr("GET", "/internal/chunk/read/a\nb\r\x7f");
    h(w, fr.req);
  }
  {
    FakeResponseWriter w;
    FakeRequest fr("GE\tT", "/internal/chunk/read/x\npanic");
    h(w, fr.req);
  }
  std::string log = capture.Text();
  EXPECT_NE(log.find("[GET] /internal/chunk/read/a\\nb\\r\\x7f 127.0.0.1:54321 - 200 ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[PANIC] GE\\tT /internal/chunk/read/x\\npanic: bad id\\nforged\n"),
            std::string::npos)
      << log;
  // Two requests must give exactly two line feeds, the ones that end the entries.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// Replies for unmatched paths and redirects to the proper path are made before a route's chain is
// entered, so they have neither security headers nor a log line. The redirects add a missing
// trailing slash or collapse a doubled one, and the query is kept.
TEST_F(ChainTest, MultiplexerRepliesBypassTheChain) {
  Router router = Internal({}, [](net::ResponseWriter&, net::Request&) {});
  router.GET("/chunk/read/", [](net::ResponseWriter&, net::Request&) {});
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"/internal/nothing", 404, ""},
      {"/internal/chunk/read", 301, "/internal/chunk/read/"},
      {"/internal//status?a=1", 301, "/internal/status?a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeRequest fr("GET", c.target);
    Reply reply;
    Serve(router, fr, reply);
    EXPECT_EQ(reply.w.status(), c.status);
    EXPECT_EQ(reply.w.sent_header.Get("Location"), c.location);
    EXPECT_FALSE(reply.w.sent_header.Has("X-Frame-Options"));
    EXPECT_EQ(reply.log, "");
  }
}

// The chain hands the handler a wrapped writer, and SendFile has to be passed on to the real one.
// Five bytes from offset 2 of "0123456789" are "23456".
TEST_F(ChainTest, LoggingWrapperKeepsTheZeroCopyPath) {
  bx::testing::TempDir dir;
  bx::testing::WriteAll(dir.Join("f"), "0123456789");
  Router router = Internal({}, [&](net::ResponseWriter& w, net::Request&) {
    bx::UniqueFd fd(::open(dir.Join("f").c_str(), O_RDONLY));
    (void)w.SendFile(fd.get(), 2, 5, nullptr);
  });
  FakeRequest fr("GET", "/internal/status");
  Reply reply;
  Serve(router, fr, reply);
  // The body alone would look the same if the wrapper copied the data through Write, so the call
  // count is the deciding check.
  EXPECT_EQ(reply.w.send_file_calls, 1);
  EXPECT_EQ(reply.w.body, "23456");
}

TEST(ChainOverServerTest, PanicLeavesTheServerServing) {
  Router router = BuildInternalRouter();
  router.GET("/boom",
             [](net::ResponseWriter&, net::Request&) { throw std::logic_error("kaputt"); });
  router.GET("/status", [](net::ResponseWriter& w, net::Request&) { (void)w.Write("fine"); });
  bx::testing::LoopbackServer server(router.BuildHandler());
  // The second round shows that the server still answers after an exception has gone through the
  // chain once.
  for (int i = 0; i < 2; ++i) {
    bx::testing::HttpReply r = server.Do("GET", "/internal/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"code\":500,\"success\":false,\"error\":\"内部服务器错误\"}\n");
    EXPECT_EQ(r.Get("X-Frame-Options"), "DENY");
    r = server.Do("GET", "/internal/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fine");
  }
}

// The health route runs bare: no security headers, no log output and no conversion of exceptions
// into a 500. Whoever calls this handler receives the exception itself.
TEST(HealthRouterTest, HasNoMiddleware) {
  Router router = BuildHealthRouter();
  EXPECT_EQ(router.prefix(), "");
  router.Any("/health", [](net::ResponseWriter& w, net::Request& r) {
    if (r.Method == "POST") throw std::runtime_error("no recovery here");
    w.WriteHeader(200);
  });
  net::Handler h = router.BuildHandler();
  // Capturing covers both requests, so the final check also shows that the throwing one logged
  // nothing.
  CaptureFd capture(STDERR_FILENO);
  FakeResponseWriter w;
  FakeRequest fr("GET", "/health");
  h(w, fr.req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.sent_header.Fields().empty());

  FakeResponseWriter w2;
  FakeRequest fr2("POST", "/health");
  EXPECT_THROW(h(w2, fr2.req), std::runtime_error);
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
}  // namespace bx::api

namespace bx::api {
namespace {

struct RecordingObserver final : RequestObserver {
  struct Seen {
    std::string route, method;
    int status;
    uint64_t in, out;
  };
  // Copies route and method into strings so the entries can be compared after the call has
  // returned.
  void Observe(const RequestRecord& r) override {
    seen.push_back(
        {std::string(r.Route), std::string(r.Method), r.Status, r.RequestBytes, r.ResponseBytes});
  }
  std::vector<Seen> seen;
};

// The observer sees the pattern a request matched (never its path), the
// status that went out, and the body bytes read and written, including for
// replies the chain or the multiplexer produce.
TEST(RouterObserverTest, ReportsPatternStatusAndBytes) {
  // Shared ownership lets the router use the observer while the test keeps its own handle to read
  // the records afterwards.
  auto observer = std::make_shared<RecordingObserver>();
  Router router = BuildInternalRouter();
  // Eight bytes are allowed, so the nine-byte body in the last row is refused with 413 before any
  // of it is read, and its count of bytes in is 0.
  router.Use(RequestSizeLimitMiddleware(8));
  router.POST("/echo", [](net::ResponseWriter& w, net::Request& r) {
    std::string body;
    char buf[4];
    // The loop ends on a read error through its condition and at the end of the body through the
    // zero check. Echoing the text twice makes the two counts differ: "abc" is 3 bytes in and 6
    // out.
    while (auto n = r.Body->Read(buf)) {
      if (*n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body + body);
  });
  router.GET("/read/", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(206);
    w.WriteHeader(500);  // too late: 206 went out
    (void)w.Write("xy");
  });
  router.GET("/quiet", [](net::ResponseWriter&, net::Request&) {});
  router.Observe(observer);
  net::Handler h = router.BuildHandler();

  const struct {
    const char* method;
    const char* target;
    const char* body;
    // Both chunk requests must report the same registered pattern, and a request without a route
    // reports "unmatched", so distinct ids do not create distinct route values.
    std::string route;
    int status;
    uint64_t in;
    uint64_t out;  // 0: only checked to be non-zero
  } cases[] = {
      {"POST", "/internal/echo", "abc", "/internal/echo", 200, 3, 6},
      {"GET", "/internal/read/chunk-1", "", "/internal/read/", 206, 0, 2},
      {"GET", "/internal/read/chunk-2", "", "/internal/read/", 206, 0, 2},
      {"GET", "/internal/quiet", "", "/internal/quiet", 200, 0, 0},
      {"GET", "/internal/nope", "", "unmatched", 404, 0, 19},
      {"POST", "/internal/echo", "123456789", "/internal/echo", 413, 0, 0},
  };
  for (const auto& c : cases) {
    FakeResponseWriter w;
    FakeRequest fr(c.method, c.target, c.body);
    h(w, fr.req);
    EXPECT_EQ(fr.req.Body, &fr.reader) << "the request's own body is restored";
  }
  // Each request must produce exactly one record, in order, because the loop pairs records with
  // cases by index. A mismatch in size stops the test before that indexing.
  ASSERT_EQ(observer->seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    const auto& s = observer->seen[i];
    EXPECT_EQ(s.route, cases[i].route);
    EXPECT_EQ(s.method, cases[i].method);
    EXPECT_EQ(s.status, cases[i].status);
    EXPECT_EQ(s.in, cases[i].in);
    if (cases[i].status == 413) {
      EXPECT_GT(s.out, 0u);  // the envelope
    } else {
      EXPECT_EQ(s.out, cases[i].out);
    }
  }
}

}  // namespace
}  // namespace bx::api
