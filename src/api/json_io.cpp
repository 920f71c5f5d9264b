/*
 * Sends and collects whole bodies held in strings, taking a read of zero bytes as the end of a
 * request body.
 */
#include "api/json_io.h"

#include <array>

#include "common/format.h"

namespace bx::api {

void WriteJSONBody(net::ResponseWriter& w, int status, std::optional<std::string_view> body) {
  // Set before WriteHeader, because headers changed later may miss the reply.
  w.Header().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  if (!body) return;
  (void)w.Write(*body);
}

Result<std::string> ReadBody(net::Request& r) {
  std::string out;
  if (r.Body == nullptr) return out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = r.Body->Read(buf);
    if (!n) return Fail(Errorf("读取请求体失败: %w", n.error()));
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace bx::api
