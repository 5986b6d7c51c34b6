#include "support/result.h"

#include <cerrno>
#include <cstring>

namespace support {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

bool Error::not_found() const {
  return kind == ErrorKind::os && (errnum == ENOENT || errnum == ENOTDIR);
}

Error os_error(int errnum) {
  return Error{.message = os_error_text(errnum), .kind = ErrorKind::os, .errnum = errnum};
}

Error last_os_error() { return os_error(errno); }

}  // namespace support
