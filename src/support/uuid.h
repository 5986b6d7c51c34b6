#pragma once
#include <string>

namespace support {

/// A random (version 4) UUID in its hyphenated lower-case form, from the system's random source.
[[nodiscard]] std::string uuid_v4();

}  // namespace support
