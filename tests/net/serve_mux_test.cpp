/*
 * Checks how request paths are cleaned, escaped and matched to handlers, and what a mux answers
 * when it redirects or finds nothing. The path functions run over tables of inputs and expected
 * results. The mux tests pass a fake request and a fake writer straight to ServeHTTP, without
 * running a server, and then read the status, body and headers from the writer. Handlers mostly
 * answer with their own pattern or a fixed word, so the body shows which one was chosen. Patterns
 * have to be registered before a request is served, and the fixture does this afresh for each
 * test.
 */
#include "net/serve_mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/url_path.h"
#include "testing/fake_http.h"

namespace bx::net {
namespace {

using bx::testing::FakeRequest;
using bx::testing::FakeResponseWriter;

TEST(CanonicalRequestPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  // A final slash survives only if the input ends in one: "/a/./b/." gives "/a/b" but "/a/./b/./"
  // gives "/a/b/". A ".." at the root stays at the root. Names that merely contain dots, such as
  // "..b", "b.." and "...", are ordinary segments.
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/./b/./", "/a/b/"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a/..b/b..", "/a/..b/b.."},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/internal//status", "/internal/status"},
      {"/.", "/"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalRequestPath(c.in), c.want) << "path " << c.in;
}

TEST(UrlPathTest, UnescapeAndEscape) {
  // %5c takes exactly two digits, so the c after it is a plain letter. A plus sign stays a plus
  // and does not become a space.
  EXPECT_EQ(PathUnescape("/a%2Fb%5cc+d%20e"), "/a/b\\c+d e");
  EXPECT_EQ(PathUnescape("/%e4%b8%ad"), "/\xe4\xb8\xad");
  // Three ways an escape can be broken: digits that are not hex, one digit only, and none at all.
  EXPECT_FALSE(PathUnescape("/a%zz"));
  EXPECT_FALSE(PathUnescape("/a%4"));
  EXPECT_FALSE(PathUnescape("/a%"));
  // The slash stays because it separates segments, while ?, # and % are escaped because they would
  // change how the URL is read. Escapes are written with upper-case digits, though lower-case ones
  // are accepted when decoding.
  EXPECT_EQ(EscapePath("/a b/c?d#e%f/-_.~$&+,:;=@!*"), "/a%20b/c%3Fd%23e%25f/-_.~$&+,:;=@%21%2A");
  EXPECT_EQ(EscapePath("/\xe4\xb8\xad"), "/%E4%B8%AD");
}

// A mux whose handlers answer with their own pattern as the body.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The patterns overlap on purpose. One that ends in a slash covers everything below it, and
    // the others match only themselves.
    for (std::string p : {"/internal/chunk/write", "/internal/chunk/read/", "/internal/status",
                          "/internal/chunk/", "/exact"}) {
      // The pattern is captured by value because the handler outlives the loop variable. A failed
      // registration here also keeps the test body from running.
      ASSERT_FALSE(mux_.Handle(p, [p](ResponseWriter& w, Request&) { (void)w.Write(p); }).Failed());
    }
  }

  struct Served {
    int status;
    std::string body;
    Headers headers;
  };
  Served Serve(const std::string& method, const std::string& target) {
    FakeRequest fr(method, target);
    FakeResponseWriter w;
    mux_.ServeHTTP(w, fr.req);
    return {w.status(), w.body, w.sent_header};
  }

  ServeMux mux_;
};

TEST_F(MuxTest, DispatchesToLongestMatchingPattern) {
  struct Case {
    std::string path, pattern;
  };
  // "/internal/chunk/read/a/b" lies under both "/internal/chunk/" and "/internal/chunk/read/", and
  // the longer pattern wins.
  const std::vector<Case> cases = {
      {"/internal/chunk/write", "/internal/chunk/write"},
      {"/internal/chunk/read/abc", "/internal/chunk/read/"},
      {"/internal/chunk/read/", "/internal/chunk/read/"},
      {"/internal/chunk/read/a/b", "/internal/chunk/read/"},
      {"/internal/chunk/other", "/internal/chunk/"},
      {"/internal/chunk/write/x", "/internal/chunk/"},  // an exact pattern is no subtree
      {"/internal/status", "/internal/status"},
  };
  for (const auto& c : cases) {
    Served s = Serve("GET", c.path);
    EXPECT_EQ(s.status, 200) << c.path;
    EXPECT_EQ(s.body, c.pattern) << c.path;
  }
  // The method plays no part.
  EXPECT_EQ(Serve("DELETE", "/internal/status").body, "/internal/status");
}

TEST_F(MuxTest, RedirectsKeepTheQuery) {
  struct Case {
    std::string method, target, location;
  };
  // "/internal/chunk/read" is also covered by "/internal/chunk/", yet the redirect to the pattern
  // with the slash takes precedence. A redirect does not promise a match: "/internal/status/./"
  // leads to "/internal/status/", which is itself a 404. A question mark with nothing after it is
  // dropped.
  const std::vector<Case> cases = {
      {"GET", "/internal/chunk/read", "/internal/chunk/read/"},
      {"GET", "/internal/chunk/read?x=1&y=%20", "/internal/chunk/read/?x=1&y=%20"},
      {"POST", "/internal//status?a=b", "/internal/status?a=b"},
      {"GET", "/internal/./status", "/internal/status"},
      {"GET", "/internal/chunk/../status", "/internal/status"},
      {"GET", "/internal/status/.", "/internal/status"},
      {"GET", "/internal/status/./", "/internal/status/"},
      // Cleaning and the missing final slash in one step.
      {"GET", "/internal//chunk/read", "/internal/chunk/read/"},
      // Unclean paths redirect even when nothing would match.
      {"GET", "/nothing//here?q", "/nothing/here?q"},
      // The Location is an encoded path.
      {"GET", "/a b//c?", "/a%20b/c"},
  };
  for (const auto& c : cases) {
    Served s = Serve(c.method, c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.headers.Get("Location"), c.location) << c.target;
  }
}

TEST_F(MuxTest, RedirectBodyOnlyForGet) {
  Served get = Serve("GET", "/internal/chunk/read?a=<b>");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The link repeats the query from the request, so < and > must be escaped before they go into
  // HTML. HEAD gets the same content type without the body, and POST gets neither.
  EXPECT_EQ(get.body, "<a href=\"/internal/chunk/read/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  Served head = Serve("HEAD", "/internal/chunk/read");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Served post = Serve("POST", "/internal/chunk/read");
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

// For CONNECT the doubled slash is left in place and so matches nothing, but the redirect that
// adds a missing final slash still applies.
TEST_F(MuxTest, ConnectIsNotCleaned) {
  EXPECT_EQ(Serve("CONNECT", "/internal//status").status, 404);
  Served s = Serve("CONNECT", "/internal/chunk/read");
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.headers.Get("Location"), "/internal/chunk/read/");
}

TEST_F(MuxTest, NotFoundIsPlainText) {
  // Matching is case-sensitive, an exact pattern does not cover its path with a slash added, and
  // "/" needs a pattern of its own. "/internal/chunk" is the contrast: it redirects because a
  // subtree with that name exists.
  for (std::string path :
       {"/internal/nothing", "/Internal/status", "/internal/status/", "/", "/internal/chunk"}) {
    Served s = Serve("GET", path);
    EXPECT_EQ(s.status, path == "/internal/chunk" ? 301 : 404) << path;
    if (s.status != 404) continue;
    EXPECT_EQ(s.body, "404 page not found\n");
    EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(s.headers.Get("X-Content-Type-Options"), "nosniff");
    // Two fields in all, so the 404 carries nothing beyond the two headers checked above.
    EXPECT_EQ(s.headers.Fields().size(), 2u) << path;
  }
}

TEST(ServeMuxTest, RootSubtreeCatchesEverythingElse) {
  ServeMux mux;
  ASSERT_FALSE(
      mux.Handle("/", [](ResponseWriter& w, Request&) { (void)w.Write("root"); }).Failed());
  ASSERT_FALSE(mux.Handle("/a", [](ResponseWriter& w, Request&) { (void)w.Write("a"); }).Failed());
  // "/a" is an exact pattern, so "/a/" falls through to the root subtree and is not redirected.
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/", "root"}, {"/a", "a"}, {"/a/", "root"}, {"/b/c", "root"}}) {
    FakeRequest fr("GET", path);
    FakeResponseWriter w;
    mux.ServeHTTP(w, fr.req);
    EXPECT_EQ(w.body, body) << path;
  }
}

TEST(ServeMuxTest, RefusesBadRegistrations) {
  ServeMux mux;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_FALSE(mux.Handle("/x", h).Failed());
  Error dup = mux.Handle("/x", h);
  ASSERT_TRUE(dup.Failed());
  EXPECT_EQ(dup.Text(), "http: multiple registrations for /x");
  // Refused in turn: an empty pattern, one that does not begin with a slash, and a handler with
  // nothing to call.
  EXPECT_TRUE(mux.Handle("", h).Failed());
  EXPECT_TRUE(mux.Handle("x/", h).Failed());
  EXPECT_TRUE(mux.Handle("/y", Handler()).Failed());
  // The failed registrations changed nothing.
  EXPECT_EQ(mux.Match("/y"), nullptr);
  // The first registration of "/x" outlives the refused duplicate.
  EXPECT_NE(mux.Match("/x"), nullptr);
}

TEST(ServeMuxTest, CopiedMuxKeepsItsHandlers) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/t/", [](ResponseWriter& w, Request&) { (void)w.Write("t"); }).Failed());
  Handler h = mux;  // a copy, as when the mux itself is used as the handler
  // Empties the original. If h merely referred to mux, the request below would find no pattern.
  mux = ServeMux();
  FakeRequest fr("GET", "/t/1");
  FakeResponseWriter w;
  h(w, fr.req);
  EXPECT_EQ(w.body, "t");
}

}  // namespace
}  // namespace bx::net
