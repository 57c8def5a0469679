#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ruxo {

/// An error value: a message and, when it wraps another error, that cause.
/// Errors are returned beside results; nothing in the program throws.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// An error whose message is `context` followed by the cause's own message,
  /// keeping the cause attached ("cannot reach X: " + cause).
  static Error wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  /// The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace ruxo
