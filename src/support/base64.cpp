/*
 * Encodes bytes to base64 and decodes base64 back to bytes, in the padded standard form and in the
 * unpadded URL-safe form. Both encoders share encode_with, which writes four characters for each
 * three bytes and finishes a one- or two-byte remainder with two or three characters. Both
 * decoders share decode_symbols, which turns characters into bits through a 256-entry lookup table
 * per alphabet. decode_detailed splits a padded text into plain quads and a last quad checked for
 * padding; message_of turns its DecodeError into the text that decode and decode_url return.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace support::base64 {

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xff;

using Table = std::array<std::uint8_t, 256>;

// Every byte starts out invalid, and then each alphabet character maps to its position, so one
// lookup both checks a character and converts it.
constexpr Table make_table(std::string_view alphabet) {
  Table table{};
  for (auto& entry : table) entry = invalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr Table standard_table = make_table(standard_alphabet);
constexpr Table url_table = make_table(url_alphabet);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Room for the padded length: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. The unpadded form
  // never needs more.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                      std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A one-byte remainder gives 8 bits, written as two symbols (12 bits, the last four zero) plus
  // "==". A two-byte remainder gives 16 bits, written as three symbols plus "=".
  std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
  if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::unexpected<DecodeError> fault_at(DecodeError::Kind kind, std::string_view text,
                                      std::size_t offset) {
  return std::unexpected(DecodeError{
      .kind = kind, .offset = offset, .symbol = static_cast<unsigned char>(text[offset])});
}

// Decodes text[begin, end), characters of one alphabet with no padding among them, appending to
// `out`. `(end - begin) % 4` must not be 1. Offsets in errors count from the start of `text`.
std::expected<void, DecodeError> decode_symbols(std::string_view text, std::size_t begin,
                                                std::size_t end, const Table& table,
                                                std::string& out) {
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(text[i])];
    if (value == invalid) return fault_at(DecodeError::Kind::symbol, text, i);
    // Each symbol adds 6 bits, and a byte is emitted once 8 are held. Bits shifted past 32 are
    // lost, which does no harm because only the low bits are read. Two symbols give one byte with
    // 4 bits left over; three give two bytes with 2 left over.
    accumulator = accumulator << 6 | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(accumulator >> bits & 0xff);
    }
  }
  // The bits left over after the last full byte must be zero, or two texts would decode alike.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0)
    return fault_at(DecodeError::Kind::last_symbol, text, end - 1);
  return {};
}

// The texts of decode() and decode_url(), which keep the words of their first release.
Error message_of(const DecodeError& error, std::size_t length) {
  // The length and padding kinds both report the length of the whole text, not
  // DecodeError::length.
  switch (error.kind) {
    case DecodeError::Kind::symbol:
      return Error{fmt::format("invalid base64: invalid byte 0x{:02x} at offset {}", error.symbol,
                               error.offset)};
    case DecodeError::Kind::last_symbol:
      return Error{fmt::format("invalid base64: invalid last symbol at offset {}", error.offset)};
    case DecodeError::Kind::length:
    case DecodeError::Kind::padding:
      break;
  }
  return Error{fmt::format("invalid base64: invalid length {}", length)};
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, standard_alphabet, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, url_alphabet, false); }

std::expected<std::string, DecodeError> decode_detailed(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t rest = length % 4;
  // A lone last character that is no symbol at all is reported as such before anything else.
  if (rest == 1 && text.back() != '=' &&
      standard_table[static_cast<unsigned char>(text.back())] == invalid)
    return fault_at(DecodeError::Kind::symbol, text, length - 1);
  // Every quad but the last is plain symbols; the last (1 to 4 characters) may end in padding.
  const std::size_t tail = rest != 0 ? length - rest : length >= 4 ? length - 4 : 0;
  std::string out;
  out.reserve(length / 4 * 3 + 3);
  // tail is 4 for lengths 6 and 8, and 0 for lengths 0 to 4. An empty text therefore decodes to
  // nothing.
  if (auto body = decode_symbols(text, 0, tail, standard_table, out); !body)
    return std::unexpected(std::move(body).error());

  std::size_t symbols = 0;
  std::size_t paddings = 0;
  for (std::size_t i = tail; i < length; ++i) {
    if (text[i] == '=') {
      // Padding may only follow the second or third symbol of the quad.
      if (i - tail < 2) return fault_at(DecodeError::Kind::symbol, text, i);
      ++paddings;
    } else if (paddings > 0) {
      return fault_at(DecodeError::Kind::symbol, text, i - paddings);  // the first "="
    } else if (standard_table[static_cast<unsigned char>(text[i])] == invalid) {
      return fault_at(DecodeError::Kind::symbol, text, i);
    } else {
      ++symbols;
    }
  }
  // Example: a 5-character text whose last character is a valid symbol gives tail 4 and one
  // symbol, and is reported as length 5. A single symbol carries only 6 bits, which is less than a
  // byte.
  if (length > 0 && symbols < 2)
    return std::unexpected(
        DecodeError{.kind = DecodeError::Kind::length, .length = tail + symbols});
  // When the last quad is partial, paddings + symbols equals the remainder, so a 6-character text
  // ending in two symbols fails here. A full last quad always passes this check.
  if ((paddings + symbols) % 4 != 0)
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::padding});
  // Only the symbols before the padding are decoded, so the zero-bits check in decode_symbols
  // covers the last quad as well.
  if (auto last = decode_symbols(text, tail, tail + symbols, standard_table, out); !last)
    return std::unexpected(std::move(last).error());
  return out;
}

Result<std::string> decode(std::string_view text) {
  // Checked before any character is looked at, so a short text holding a bad character reports its
  // length instead.
  if (text.size() % 4 != 0) return fail("invalid base64: invalid length {}", text.size());
  auto decoded = decode_detailed(text);
  if (!decoded) return std::unexpected(message_of(decoded.error(), text.size()));
  return std::move(*decoded);
}

Result<std::string> decode_url(std::string_view text) {
  // Remainders of 2 or 3 are allowed here, since nothing is padded. A remainder of 1 would leave a
  // lone 6-bit symbol.
  if (text.size() % 4 == 1) return fail("invalid base64: invalid length {}", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  auto decoded = decode_symbols(text, 0, text.size(), url_table, out);
  if (!decoded) return std::unexpected(message_of(decoded.error(), text.size()));
  return out;
}

}  // namespace support::base64
