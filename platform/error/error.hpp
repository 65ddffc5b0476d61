#pragma once
// The error value shared by every layer and engine module.
//
// An Error is a message plus the chain of its causes, outermost first. Adding context wraps the
// error: the new message goes in front and the previous ones become its causes. Errors travel as
// values (Result<T>) inside a module and are translated once at each edge (a JavaScript Error, an
// HTTP status, a standard error line).

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message.
  const std::string& message() const { return message_; }
  // The causes, outermost first (the innermost, original failure last).
  const std::vector<std::string>& causes() const { return causes_; }

  // Message and causes joined with ": ".
  std::string text() const;

  // Wraps this error in a new outer message; returns the wrapped error.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A failed Result of any T: `return fail("message");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Adds context to a failed Result and passes a successful one through unchanged.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
  return result;
}

}  // namespace platform
