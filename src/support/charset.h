#pragma once
// Text in a named character set turned into UTF-8 (iconv).

#include <string>
#include <string_view>

namespace support::charset {

/// `bytes` decoded from `label` (a charset name such as "ISO-8859-1"; empty or unknown: UTF-8),
/// every malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_utf8(std::string_view bytes, std::string_view label);

/// The charset parameter of a Content-Type value, unquoted; empty when none.
[[nodiscard]] std::string charset_of(std::string_view content_type);

/// A body as UTF-8 text: decoded by the charset its Content-Type value names, UTF-8 when it
/// names none.
[[nodiscard]] inline std::string body_text(std::string_view bytes, std::string_view content_type) {
  return to_utf8(bytes, charset_of(content_type));
}

}  // namespace support::charset
