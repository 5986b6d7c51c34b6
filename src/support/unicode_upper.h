#pragma once
// Full Unicode upper-casing, independent of the process's locale.

#include <string>
#include <string_view>

namespace support::text {

/// The full upper case of UTF-8 text (Unicode 14 data): every character's full upper-case
/// mapping, so that "ß" becomes "SS" and "ﬁ" becomes "FI". Bytes that are not UTF-8 are kept
/// as they are.
[[nodiscard]] std::string unicode_upper(std::string_view text);

}  // namespace support::text
