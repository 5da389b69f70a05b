// Error: the one error currency of the system.
//
// An empty Error means success; any other carries the text that the system
// logs and shows. Errors are values: cheap to copy, safe to share between
// threads once made. Most errors are compared by their text, but a sentinel
// (made once with Error::Sentinel and kept in a global) is recognised by
// identity with Is(), so that two errors with the same words stay distinct.
//
// OS errors are made in one place, OsError(), and read like
// "open ./x: No such file or directory".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // An error recognised by identity. Keep the result and compare with Is().
  static Error Sentinel(std::string message);

  // True when this holds an error.
  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The error's text; "" for no error.
  const std::string& message() const;

  // True when this error is the very sentinel (or copy of) `target`.
  bool Is(const Error& target) const { return state_ != nullptr && state_ == target.state_; }

 private:
  struct State {
    std::string message;
  };
  std::shared_ptr<const State> state_;
};

// "op path: strerror(errnum)"; without a path: "op: strerror(errnum)".
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace platform
