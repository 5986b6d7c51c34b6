#pragma once
// Base64 in the two forms the bridge meets: the standard alphabet with "=" padding (RFC 4648
// section 4; PEM bodies, uploaded files) and the URL-safe alphabet without padding (section 5;
// the parts of a compact JWS and the values of a JSON Web Key).
//
// Both decoders are strict, so that one text has one meaning: a character outside the alphabet,
// padding where the form has none (or missing where it needs it), a length no encoder produces,
// or unused bits of the last character that are not zero are all errors. Whitespace is not
// skipped. Error texts read "invalid base64: ...".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support::base64 {

/// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
[[nodiscard]] std::string encode(std::string_view bytes);

/// Decodes the padded standard form. The length must be a multiple of four, with one or two "="
/// only at the very end when the data needs them.
[[nodiscard]] Result<std::string> decode(std::string_view text);

/// Why a text is not the padded standard form, for callers that word the failure themselves.
struct DecodeError {
  enum class Kind {
    symbol,       // `symbol` at `offset` is not in the alphabet, or is an "=" out of place
    length,       // the text ends after a lone symbol; `length` counts the symbols read
    padding,      // the last symbols lack (or carry too few) "="
    last_symbol,  // the unused bits of `symbol`, the last one at `offset`, are not zero
  };
  Kind kind = Kind::symbol;
  std::size_t offset = 0;
  unsigned char symbol = 0;
  std::size_t length = 0;
};

/// The padded standard form with the first fault described. Characters are looked at in order,
/// so a misplaced character is reported before the length or padding of the text it is in.
/// Accepts exactly what decode() accepts; decode() differs only in refusing a length that is not
/// a multiple of four before it looks at any character.
[[nodiscard]] std::expected<std::string, DecodeError> decode_detailed(std::string_view text);

/// URL-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string encode_url(std::string_view bytes);

/// Decodes the unpadded URL-safe form; an "=" anywhere is an invalid character.
[[nodiscard]] Result<std::string> decode_url(std::string_view text);

}  // namespace support::base64
