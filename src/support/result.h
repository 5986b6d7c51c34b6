#pragma once
// Errors are values: every fallible operation returns Result<T>.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace support {

/// A failure with its message, written "context: cause" in lower case.
struct Error {
  std::string message;

  /// The same error with `context` put in front: "context: message".
  [[nodiscard]] Error context(std::string_view what) const {
    return Error{fmt::format("{}: {}", what, message)};
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Builds the unexpected value of a Result from a format string.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

[[nodiscard]] inline std::unexpected<Error> fail_with(Error error) {
  return std::unexpected(std::move(error));
}

/// The system's text for an errno value: "{description} (os error {n})".
[[nodiscard]] std::string os_error_text(int errnum);

/// An Error holding os_error_text(errno) as it is now.
[[nodiscard]] Error last_os_error();

}  // namespace support
