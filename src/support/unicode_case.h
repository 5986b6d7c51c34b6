#pragma once
// Unicode case and white space for text that users type and compare: full lower- and
// upper-casing, independent of the process's locale, and trimming by the White_Space property
// (the ASCII helpers of text.h know only ASCII).

#include <string>
#include <string_view>

namespace support::text {

/// The full lower case of UTF-8 text (Unicode 14 data): every character's full lower-case
/// mapping, so that "İ" becomes two characters, and capital sigma as final sigma where it ends a
/// word (the Final_Sigma context). Bytes that are not UTF-8 are kept as they are.
[[nodiscard]] std::string unicode_lower(std::string_view text);

/// The full upper case of UTF-8 text (Unicode 14 data): every character's full upper-case
/// mapping, so that "ß" becomes "SS" and "ﬁ" becomes "FI". Bytes that are not UTF-8 are kept
/// as they are.
[[nodiscard]] std::string unicode_upper(std::string_view text);

/// Whether the code point has the White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t c);

/// The text without White_Space characters at either end. `text` must be UTF-8.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

}  // namespace support::text
