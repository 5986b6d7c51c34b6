#pragma once
// Text from bytes: the one UTF-8 decoder and encoder, the checks and the lossy conversion built
// on them (used for every byte string that becomes text: child output, paths in replies), and
// character boundaries for cutting UTF-8 short.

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

/// The length of the UTF-8 sequence that begins with `lead`, read from its high bits alone: 1
/// below 0x80, else 2, 3 or 4. Meant for text known to be UTF-8: it does not check the sequence
/// (a continuation byte gets 2, 0xF8 and above get 4).
[[nodiscard]] std::size_t utf8_sequence_length(char lead);

/// Where the character that holds the byte at `pos` starts: `pos` moved back over continuation
/// bytes (to 0 at most); `text.size()` is returned as it is. Text cut there has no character cut
/// in two.
[[nodiscard]] std::size_t utf8_char_start(std::string_view text, std::size_t pos);

/// The first byte at or after `pos` that is not a continuation byte (`text.size()` at most):
/// text taken from there has no character cut in two at its front.
[[nodiscard]] std::size_t utf8_next_start(std::string_view text, std::size_t pos);

/// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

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
