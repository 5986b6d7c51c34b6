#pragma once
// The computer's host name.

#include <string>

#include "support/result.h"

namespace platform {

/// The kernel's host name when it is set and valid UTF-8; else the variable HOSTNAME when it is
/// set and valid UTF-8 (an empty value included); else the error "no hostname".
[[nodiscard]] support::Result<std::string> host_name();

}  // namespace platform
