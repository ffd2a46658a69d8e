#pragma once
// Error values: every fallible operation returns its value together with an
// Error that carries the exact message text the log or the caller shows.

#include <string>
#include <utility>

namespace vigil::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

  // Wraps an inner error behind a prefix, like "%w" in a message.
  Error Wrap(const std::string& prefix) const { return Error(prefix + message_); }

 private:
  std::string message_;
  bool set_ = false;
};

// A value and an error; the value is meaningful only when !err.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, `return value;`
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace vigil::core
