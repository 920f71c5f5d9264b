// Application errors: failures with a code from the fixed table BX0001 to
// BX0020, each code carrying a message and an HTTP status.
//
// Text form: "[BX0005] 分片不存在: c1" (code, message, detail), or
// "[BX0005] 分片不存在" when the detail is empty. The operation name, the
// source location and the cause never show in the text.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bx {

using ErrorCode = std::string_view;

inline constexpr ErrorCode kErrConfig = "BX0001";
inline constexpr ErrorCode kErrNodeNotRegistered = "BX0002";
inline constexpr ErrorCode kErrNodeOffline = "BX0003";
inline constexpr ErrorCode kErrFileNotFound = "BX0004";
inline constexpr ErrorCode kErrChunkNotFound = "BX0005";
inline constexpr ErrorCode kErrInsufficientSpace = "BX0006";
inline constexpr ErrorCode kErrChecksumMismatch = "BX0007";
inline constexpr ErrorCode kErrTimeout = "BX0008";
inline constexpr ErrorCode kErrInternal = "BX0009";
inline constexpr ErrorCode kErrInvalidParam = "BX0010";
inline constexpr ErrorCode kErrUploadFailed = "BX0011";
inline constexpr ErrorCode kErrDownloadFailed = "BX0012";
inline constexpr ErrorCode kErrReplicationFailed = "BX0013";
inline constexpr ErrorCode kErrInsufficientReplica = "BX0014";
inline constexpr ErrorCode kErrNodeExists = "BX0015";
inline constexpr ErrorCode kErrFileTooLarge = "BX0016";
inline constexpr ErrorCode kErrUnauthorized = "BX0017";
inline constexpr ErrorCode kErrForbidden = "BX0018";
inline constexpr ErrorCode kErrNotImplemented = "BX0019";
inline constexpr ErrorCode kErrServiceUnavailable = "BX0020";

// The table's message for a code, or "未知错误".
std::string_view ErrorMessage(ErrorCode code);
// The table's HTTP status for a code, or 500.
int ErrorHTTPStatus(ErrorCode code);

class AppError final : public ErrorObject {
 public:
  AppError(ErrorCode code, std::string op, std::string detail, Error cause,
           const std::source_location& loc);

  const std::string& Text() const override { return text_; }
  Error Unwrap() const override { return Err; }
  int HTTPStatus() const { return ErrorHTTPStatus(Code); }

  const std::string Code;
  const std::string Message;
  const std::string Detail;
  const std::string Op;
  const std::string File;
  const int Line;
  const Error Err;

 private:
  std::string text_;
};

// A new application error recorded at the caller's source location.
Error NewAppError(ErrorCode code, std::string op, std::string detail,
                  std::source_location loc = std::source_location::current());

// Wraps `cause` (its text becomes the detail); an empty cause gives no error.
Error WrapError(ErrorCode code, std::string op, const Error& cause,
                std::source_location loc = std::source_location::current());

// The first application error along the chain, or nullptr.
inline const AppError* AsAppError(const Error& err) {
  return err.As<AppError>();
}

}  // namespace bx
