#pragma once
// Text from bytes: UTF-8 checks and the lossy conversion used for every byte string that
// becomes text (child output, paths in replies).

#include <cstddef>
#include <string>
#include <string_view>

namespace support::text {

/// One character read from UTF-8 bytes.
struct Utf8Char {
  /// The character; U+FFFD for an invalid sequence.
  char32_t code_point = 0;
  /// The bytes it takes. For an invalid sequence, the bytes that one replacement character
  /// stands for: the longest start of a valid sequence there, and at least one byte (the
  /// "maximal subpart" rule of the Unicode standard, 3.9).
  std::size_t length = 0;
  bool valid = false;
};

/// The character that starts at `text[pos]` (`pos < text.size()`). A valid sequence follows the
/// standard's table: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// ASCII lower case; other bytes unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// Equal but for ASCII case (header names, schemes, "true").
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

/// Joins as paths do: an absolute `second` replaces `first`; otherwise one "/" goes between them
/// unless `first` is empty or ends in "/" (so an empty `second` leaves a trailing "/").
[[nodiscard]] std::string join_path(std::string_view first, std::string_view second);

/// The text without the "/" characters it ends in ("" for "/"): a base URL or folder to which a
/// "/part" is appended.
[[nodiscard]] std::string_view without_trailing_slashes(std::string_view text);

/// White space trimmed at both ends (ASCII white space).
[[nodiscard]] std::string_view trim(std::string_view text);

/// Writes one control character (or DEL) in the escape form of a quoting language.
using ControlEscape = void (*)(std::string& out, unsigned char c);

/// "\x" and two hex digits, as C and Python write a byte.
void hex_escape(std::string& out, unsigned char c);

enum class Quotes { none, double_quotes };

/// `text` with line feed, carriage return and tab escaped as C writes them, and every other
/// control character and DEL written by `control`. In double quotes, `"` and `\` are escaped
/// too. Other bytes go through as they are.
[[nodiscard]] std::string c_escaped(std::string_view text, ControlEscape control, Quotes quotes);

}  // namespace support::text
