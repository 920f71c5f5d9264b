// Path cleaning and the multiplexer. The first input byte picks a method,
// the rest is a decoded request path (as the server hands it on).
//
// Properties: CanonicalRequestPath yields a rooted path without "." or ".."
// segments or repeated slashes and is idempotent, as is LexicalClean; EscapePath and PathUnescape
// are inverse; the multiplexer calls a handler only with a clean path (CONNECT aside) and only the
// one of the longest matching pattern, and otherwise answers a redirect with a Location or the
// plain 404. The same paths then go through the node's whole API router over a scratch store.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/chunk_handler.h"
#include "api/router.h"
#include "common/path.h"
#include "fuzz_util.h"
#include "net/serve_mux.h"
#include "net/url_path.h"
#include "storage/chunk_store.h"

namespace {

using namespace bx;

constexpr std::string_view kMethods[] = {"GET",     "POST", "DELETE", "HEAD",
                                         "CONNECT", "PUT",  "get",    ""};
constexpr std::string_view kPatterns[] = {"/internal/chunk/write",     "/internal/chunk/read/",
                                          "/internal/chunk/delete/",   "/internal/chunk/checksum/",
                                          "/internal/chunk/replicate", "/internal/status"};

void CheckClean(std::string_view path) {
  std::string c = net::CanonicalRequestPath(path);
  BX_FUZZ_CHECK(!c.empty() && c.front() == '/');
  BX_FUZZ_CHECK(net::CanonicalRequestPath(c) == c);
  BX_FUZZ_CHECK(c.find("//") == std::string::npos);
  BX_FUZZ_CHECK(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos);
  BX_FUZZ_CHECK(!c.ends_with("/.") && !c.ends_with("/.."));
  std::string s = LexicalClean(path);
  BX_FUZZ_CHECK(LexicalClean(s) == s);

  auto back = net::PathUnescape(net::EscapePath(path));
  BX_FUZZ_CHECK(back && *back == path);
}

struct MuxUnderTest {
  net::ServeMux mux;
  int hit = -1;
  std::string seen_path;
  MuxUnderTest() {
    for (int i = 0; i < 6; ++i) {
      BX_FUZZ_CHECK(!mux.Handle(std::string(kPatterns[i]),
                                [this, i](net::ResponseWriter&, net::Request& r) {
                                  hit = i;
                                  seen_path = r.Path;
                                })
                         .Failed());
    }
  }
};

void CheckMux(std::string_view method, std::string_view path) {
  static MuxUnderTest* t = new MuxUnderTest;
  t->hit = -1;
  fuzz::RecordingWriter w;
  net::Request r;
  r.Method = std::string(method);
  r.Path = std::string(path);
  r.RawQuery = "a=1";
  fuzz::StringReader empty("");
  r.Body = &empty;
  t->mux.ServeHTTP(w, r);
  if (t->hit >= 0) {
    BX_FUZZ_CHECK(t->seen_path == path);
    if (method != "CONNECT") BX_FUZZ_CHECK(net::CanonicalRequestPath(path) == path);
    std::string_view pat = kPatterns[t->hit];
    BX_FUZZ_CHECK(pat.ends_with('/') ? path.starts_with(pat) : path == pat);
    // No longer pattern would have matched.
    for (std::string_view other : kPatterns) {
      if (other.size() > pat.size() && other.ends_with('/'))
        BX_FUZZ_CHECK(!path.starts_with(other));
    }
    return;
  }
  if (w.status() == 301) {
    std::string loc = w.headers().Get("Location");
    BX_FUZZ_CHECK(!loc.empty());
    BX_FUZZ_CHECK(loc.ends_with("?a=1"));
    return;
  }
  BX_FUZZ_CHECK(w.status() == 404);
  BX_FUZZ_CHECK(w.body() == "404 page not found\n");
}

void ThroughRouter(std::string_view method, std::string_view path) {
  static std::shared_ptr<storage::ChunkStore> store;
  static net::Handler* handler = [] {
    store = storage::NewChunkStore(fuzz::ScratchDir() + "/store", 1 << 20,
                                   {.SyncWrites = false});  // fuzzing parsers, not disks
    BX_FUZZ_CHECK(!store->Init().Failed());
    auto* api = new api::StorageHTTPHandler(store);
    api::Router router = api::BuildInternalRouter();
    api->RegisterRoutes(router);
    return new net::Handler(router.BuildHandler());
  }();
  fuzz::RecordingWriter w;
  net::Request r;
  r.Method = std::string(method);
  r.Path = std::string(path);
  r.RawQuery = "chunk_id=" + net::EscapePath(path) + "&file_id=f";
  r.RemoteAddr = "127.0.0.1:1";
  fuzz::StringReader body("x");
  r.Body = &body;
  r.ContentLength = 1;
  (*handler)(w, r);
  BX_FUZZ_CHECK(w.status() >= 200 && w.status() < 600);
  // Keep the scratch store small over a long run.
  if (store->GetChunkCount() > 0) {
    auto list = store->ListChunks();
    for (const auto& meta : *list) BX_FUZZ_CHECK(!store->DeleteChunk(meta->ChunkID).Failed());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckClean(path);
  CheckMux(method, path);
  ThroughRouter(method, path);
  return 0;
}
