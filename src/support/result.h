#pragma once
// Errors are values: every fallible operation returns Result<T>.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace support {

/// What a caller may decide on. Only kinds that some caller tells apart are listed; the text is
/// for people and is never read to decide anything.
enum class ErrorKind {
  other,
  os,         // a system call failed; `errnum` says how
  blocked,    // a fetch was refused because of where it would have gone
  too_large,  // a response body passed the size limit set for it
  stopped,    // the caller asked for the work to stop (its deadline, its client gone)
};

/// A failure with its message, written "context: cause" in lower case.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
  /// The system's error number when `kind` is os; 0 otherwise.
  int errnum = 0;

  /// The same error with `context` put in front: "context: message". Kind and number stay.
  [[nodiscard]] Error context(std::string_view what) const {
    return Error{fmt::format("{}: {}", what, message), kind, errnum};
  }

  /// Whether a system call failed because the path names nothing: ENOENT, or ENOTDIR for a
  /// path that goes through something that is not a folder.
  [[nodiscard]] bool not_found() const;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Builds the unexpected value of a Result from a format string.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

/// The same, with a kind a caller will decide on.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail_as(ErrorKind kind, fmt::format_string<Args...> format,
                                             Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...), kind});
}

/// The system's text for an errno value: "{description} (os error {n})".
[[nodiscard]] std::string os_error_text(int errnum);

/// An os Error for `errnum`, with os_error_text as its message.
[[nodiscard]] Error os_error(int errnum);

/// os_error(errno) as errno is now.
[[nodiscard]] Error last_os_error();

}  // namespace support
