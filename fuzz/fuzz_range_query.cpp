// Range and query parsing. The input's first line is a Range header sent to
// the range reader of a 1000-byte chunk; the rest is a raw query string.
//
// Properties: a range reply is 400, 206, or 500 for an open range past the
// end (the chunk exists); a 206 carries exactly the chunk's bytes at the
// reported position with consistent Content-Length and Content-Range; query
// values decode the way a percent-encoded round trip says; the handler's
// integer parser agrees with the configuration's on plain numbers.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "api/chunk_handler.h"
#include "common/int_parse.h"
#include "fuzz_util.h"
#include "net/http_types.h"
#include "storage/chunk_store.h"

namespace {

using namespace bx;

constexpr size_t kChunkSize = 1000;

std::string ChunkBytes() {
  std::string s(kChunkSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

api::StorageHTTPHandler& Handler() {
  static api::StorageHTTPHandler* handler = [] {
    auto store = storage::NewChunkStore(fuzz::ScratchDir() + "/store", 0, {.SyncWrites = false});
    BX_FUZZ_CHECK(!store->Init().Failed());
    std::string bytes = ChunkBytes();
    fuzz::StringReader body(bytes);
    BX_FUZZ_CHECK(store->WriteChunk("c", "f", 0, body).has_value());
    return new api::StorageHTTPHandler(store);
  }();
  return *handler;
}

void CheckRange(std::string_view header) {
  static const std::string chunk = ChunkBytes();
  fuzz::RecordingWriter w;
  net::Request r;
  r.Method = "GET";
  r.Path = "/internal/chunk/read/c";
  Handler().handleRangeRead(w, r, "c", header);
  if (w.status() == 400) return;
  if (w.status() == 500) {
    // The one store refusal possible here: an open range past the end.
    BX_FUZZ_CHECK(w.body().find("偏移量超出文件大小") != std::string::npos);
    return;
  }
  BX_FUZZ_CHECK(w.status() == 206);
  const std::string& body = w.body();
  BX_FUZZ_CHECK(w.headers().Get("Content-Length") == std::to_string(body.size()));
  int64_t s = 0, e = 0, t = 0;
  int used = 0;
  std::string cr = w.headers().Get("Content-Range");
  BX_FUZZ_CHECK(std::sscanf(cr.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64 "%n", &s, &e, &t,
                            &used) == 3 &&
                static_cast<size_t>(used) == cr.size());
  const int64_t n = static_cast<int64_t>(body.size());
  BX_FUZZ_CHECK(s >= 0 && e == s + n - 1 && t == s + n);
  if (n > 0) {
    BX_FUZZ_CHECK(s + n <= static_cast<int64_t>(kChunkSize));
    BX_FUZZ_CHECK(body == chunk.substr(static_cast<size_t>(s), body.size()));
  }
  // The bytes actually present from the start are all sent, up to the
  // length asked for.
  BX_FUZZ_CHECK(s >= static_cast<int64_t>(kChunkSize) || n > 0);
}

std::string EscapeAll(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void CheckQuery(std::string_view raw) {
  net::Request r;
  r.RawQuery = std::string(raw);
  std::string index = r.QueryValue("index");
  (void)r.QueryValue("chunk_id");
  (void)r.QueryValue("file_id");

  // Every byte escaped decodes back to itself, as a value of the query.
  auto decoded = net::QueryUnescape(EscapeAll(raw));
  BX_FUZZ_CHECK(decoded && *decoded == raw);
  net::Request q;
  q.RawQuery = "k=" + EscapeAll(raw);
  BX_FUZZ_CHECK(q.QueryValue("k") == raw);

  // The two integer parsers agree on a sign followed by digits.
  for (std::string_view s : {std::string_view(index), raw}) {
    auto h = ParseInt64Clamped(s);
    CheckedInt c = ParseInt64Checked(s);
    if (c.Status == IntStatus::kOk) {
      BX_FUZZ_CHECK(h && h->InRange && h->Value == c.Value);
    } else if (c.Status == IntStatus::kRange) {
      BX_FUZZ_CHECK(h && !h->InRange);
      bool neg = s.front() == '-';
      BX_FUZZ_CHECK(h->Value == (neg ? INT64_MIN : INT64_MAX));
    } else if (h && h->InRange) {
      BX_FUZZ_CHECK(false);  // the handler took text the plain parser refused
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  (void)Handler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  CheckRange(text.substr(0, nl));
  CheckQuery(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  return 0;
}
