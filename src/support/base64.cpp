#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support::base64 {

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xff;

using Table = std::array<std::uint8_t, 256>;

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
  std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
  if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::unexpected<Error> invalid_byte(std::string_view text, std::size_t offset) {
  return fail("invalid base64: invalid byte 0x{:02x} at offset {}",
              static_cast<unsigned char>(text[offset]), offset);
}

// Decodes characters of one alphabet, no padding among them. `text.size() % 4` must not be 1.
Result<std::string> decode_symbols(std::string_view text, const Table& table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(text[i])];
    if (value == invalid) return invalid_byte(text, i);
    accumulator = accumulator << 6 | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(accumulator >> bits & 0xff);
    }
  }
  // The bits left over after the last full byte must be zero, or two texts would decode alike.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0)
    return fail("invalid base64: invalid last symbol at offset {}", text.size() - 1);
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, standard_alphabet, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, url_alphabet, false); }

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64: invalid length {}", text.size());
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  // Three "=" (or an "=" before the last two characters) is caught as an invalid byte here.
  return decode_symbols(symbols, standard_table);
}

Result<std::string> decode_url(std::string_view text) {
  if (text.size() % 4 == 1) return fail("invalid base64: invalid length {}", text.size());
  return decode_symbols(text, url_table);
}

}  // namespace support::base64
