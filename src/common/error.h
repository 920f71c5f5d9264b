// Error values. Failures travel beside results as values; nothing is thrown
// across a component boundary.
//
// An Error is either empty (success) or holds an immutable error object with
// a text and, optionally, a cause. Copies share the object, so an Error is as
// cheap to pass around as a pointer.
//
// The two shapes read one way. A Result<T> holds a value or an Error and is
// true on success; an operation that only succeeds or fails returns
// Result<void>. An Error is asked by name, err.Failed(), and has no
// conversion to bool, so `if (x)` never means success for one type and
// failure for the other.
//
//   Result<void> Save() { ...; if (n < 0) return Fail(SysError("write", path, errno)); return {}; }
//   if (Result<void> r = Save(); !r) log::Error("%v", r.error());
//   Error e = Errorf("打开文件失败: %w", cause);   // keeps `cause`
//   if (e.Failed()) { ... e.Text() ... }
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace bx {

class Error;

// The interface every concrete error kind implements.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The whole text of the error, causes included where the kind says so.
  virtual const std::string& Text() const = 0;
  // The wrapped cause; empty when there is none.
  virtual Error Unwrap() const;
};

class Error {
 public:
  // An empty error: success.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  // True when this holds an error; false for the empty error.
  bool Failed() const { return object_ != nullptr; }

  // The error's text; "<nil>" for the empty error.
  const std::string& Text() const;
  // The wrapped cause, or the empty error.
  Error Unwrap() const;

  const ErrorObject* get() const { return object_.get(); }

  // Finds the first error of kind T along the chain of causes, this error
  // included; nullptr when there is none.
  template <class T>
  const T* As() const {
    for (Error e = *this; e.Failed(); e = e.Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(e.get())) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// A value or an error; true on success. Result<void>: success or an error.
template <class T>
using Result = std::expected<T, Error>;

// Helper to return an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// A plain error: a message and an optional cause. Its text is the message as
// given (callers build "message: cause text" through Errorf with %w).
class MessageError final : public ErrorObject {
 public:
  MessageError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  const std::string& Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// A failed system call: "<op> <path>: <strerror>", with the errno kept so
// callers can ask, for example, whether a file did not exist.
class SystemError final : public ErrorObject {
 public:
  SystemError(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  const std::string& Text() const override { return text_; }
  int Errno() const { return errnum_; }

 private:
  std::string text_;
  int errnum_;
};

// An error with exactly this text and no cause.
Error NewError(std::string text);

// A system error for operation `op` on `path` (path may be empty) and errno.
// The text reads like "open /a/b: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int errnum);

// A system message in the lower case the other error texts use ("Connection
// refused" -> "connection refused"); a leading all-capitals word ("EOF")
// keeps its case.
std::string LowerSystemMessage(std::string message);

// True when `target` (a sentinel error kept by its maker) is on the chain.
bool Is(const Error& err, const Error& target);

// True when the chain holds a system error with this errno.
bool HasErrno(const Error& err, int errnum);
inline bool IsNotExist(const Error& err) {
  return HasErrno(err, ENOENT);
}

}  // namespace bx
