#include "api/models.h"

#include <utility>

namespace bx::api {

// Builds the failure envelope; Data stays unset, so OmitEmpty drops its key.
APIResponse NewErrorResponse(int64_t code, std::string message) {
  APIResponse resp;
  resp.Code = code;
  resp.Success = false;
  resp.Error = std::move(message);
  return resp;
}

}  // namespace bx::api
