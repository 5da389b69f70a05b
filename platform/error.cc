#include "platform/error.h"

#include <cstring>

namespace platform {

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message)})) {}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  text += strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::move(text));
}

}  // namespace platform
