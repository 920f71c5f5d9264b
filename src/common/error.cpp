/*
 * Builds error values and walks their chains of causes, following Unwrap until it yields the empty
 * error.
 */
#include "common/error.h"

#include <cstring>

namespace bx {

Error ErrorObject::Unwrap() const {
  return Error();
}

const std::string& Error::Text() const {
  // Text returns a reference, so the text for the empty error must outlive the call.
  static const std::string kNil = "<nil>";
  return object_ ? object_->Text() : kNil;
}

Error Error::Unwrap() const {
  return object_ ? object_->Unwrap() : Error();
}

Error NewError(std::string text) {
  return Error(std::make_shared<MessageError>(std::move(text), Error()));
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  text += LowerSystemMessage(msg);
  return Error(std::make_shared<SystemError>(std::move(text), errnum));
}

std::string LowerSystemMessage(std::string message) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // "No such file" becomes "no such file", while "EOF" stays because its second letter is a
  // capital too.
  if (!message.empty() && upper(message[0]) && !(message.size() > 1 && upper(message[1]))) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e.Failed(); e = e.Unwrap()) {
    // Objects are compared by address: copies of one error match, two errors made separately with
    // the same text do not.
    if (e.get() == target.get()) return true;
  }
  return false;
}

bool HasErrno(const Error& err, int errnum) {
  // A SystemError has no cause, so it ends its chain and no second one can follow.
  const SystemError* sys = err.As<SystemError>();
  return sys != nullptr && sys->Errno() == errnum;
}

}  // namespace bx
