#include "platform/hostname.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "support/text.h"

namespace platform {

support::Result<std::string> host_name() {
  // One byte beyond the longest name, so the text always ends in a NUL.
  std::array<char, HOST_NAME_MAX + 2> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) {
    std::string_view name(buffer.data());
    if (!name.empty() && support::text::is_valid_utf8(name)) return std::string(name);
  }
  if (const char* value = std::getenv("HOSTNAME"); value && support::text::is_valid_utf8(value))
    return std::string(value);
  return support::fail("no hostname");
}

}  // namespace platform
