// Writing JSON replies and reading JSON request bodies.
//
//   WriteJSON(w, 200, NewSuccessResponse(data));   // body: compact JSON + "\n"
//   WriteJSON(w, 204, nullptr);                     // status and Content-Type, no body
//   if (Error err = ReadJSON(r, req); err.Failed()) { ... }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/json.h"
#include "net/http_types.h"

namespace bx::api {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Sets Content-Type, writes the status and then `body` when present. Write
// failures are not reported: the reply ends as far as it got.
void WriteJSONBody(net::ResponseWriter& w, int status, std::optional<std::string_view> body);

// Reads the whole request body; "读取请求体失败: %w" when the read fails.
Result<std::string> ReadBody(net::Request& r);

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal

// Writes `data` encoded as compact JSON followed by one line feed. An absent
// value (nullptr, or an empty std::optional) gives a reply without a body.
template <class T>
void WriteJSON(net::ResponseWriter& w, int status, const T& data) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    WriteJSONBody(w, status, std::nullopt);
  } else if constexpr (internal::IsOptional<T>::value) {
    if (!data) {
      WriteJSONBody(w, status, std::nullopt);
    } else {
      WriteJSON(w, status, *data);
    }
  } else {
    std::string body = json::Marshal(data);
    body += '\n';
    WriteJSONBody(w, status, body);
  }
}

// Fills `v` from the request body, which must hold exactly one JSON value.
// Returns the read error ("读取请求体失败: ...") or the decoder's error.
template <class T>
Error ReadJSON(net::Request& r, T& v) {
  auto body = ReadBody(r);
  if (!body) return body.error();
  return json::Unmarshal(*body, v);
}

}  // namespace bx::api
