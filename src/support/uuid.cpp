#include "support/uuid.h"

#include <array>
#include <cstdint>
#include <random>
#include <span>

#include <fmt/format.h>

#include "support/sys/file.h"

namespace support {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!sys::random_bytes(std::as_writable_bytes(std::span(b)))) {
    // No kernel source (not expected on Linux 3.17+): fall back to the C++ device.
    std::random_device device;
    for (auto& byte : b) byte = std::uint8_t(device());
  }
  b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace support
