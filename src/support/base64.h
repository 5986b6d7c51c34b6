#pragma once
// Base64 in the two forms the bridge meets: the standard alphabet with "=" padding (RFC 4648
// section 4; PEM bodies, uploaded files) and the URL-safe alphabet without padding (section 5;
// the parts of a compact JWS and the values of a JSON Web Key).
//
// Both decoders are strict, so that one text has one meaning: a character outside the alphabet,
// padding where the form has none (or missing where it needs it), a length no encoder produces,
// or unused bits of the last character that are not zero are all errors. Whitespace is not
// skipped. Error texts read "invalid base64: ...".

#include <string>
#include <string_view>

#include "support/result.h"

namespace support::base64 {

/// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
[[nodiscard]] std::string encode(std::string_view bytes);

/// Decodes the padded standard form. The length must be a multiple of four, with one or two "="
/// only at the very end when the data needs them.
[[nodiscard]] Result<std::string> decode(std::string_view text);

/// URL-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string encode_url(std::string_view bytes);

/// Decodes the unpadded URL-safe form; an "=" anywhere is an invalid character.
[[nodiscard]] Result<std::string> decode_url(std::string_view text);

}  // namespace support::base64
