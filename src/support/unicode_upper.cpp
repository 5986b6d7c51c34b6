/*
 * Upper-cases UTF-8 text by decoding one character at a time, looking it up first in a table of
 * one-character mappings and then in a table of longer mappings, and encoding the result. A byte
 * that starts no valid sequence is copied unchanged on its own, and a character with no mapping
 * keeps its original bytes. Both lookups are binary searches, so each table must be sorted by
 * `from`.
 */
#include "support/unicode_upper.h"

#include <algorithm>
#include <iterator>

namespace support::text {

namespace {

struct UpperSingle {
  char32_t from;
  char32_t to;
};
struct UpperText {
  char32_t from;
  std::string_view to;
};

#include "support/unicode_upper_tables.inc"

// The length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when the
// first byte does not begin one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_one(std::string_view s, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t size;
  char32_t min;
  // Lead bits pick the length and the smallest value that length may encode; C3 9F gives 0x03 then
  // (0x03 << 6) | 0x1F = 0xDF, which passes the 0x80 minimum.
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms such as C0 80; leads F5 to F7 pass the bit test but exceed
  // 0x10FFFF here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return size;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Table>
auto find_mapping(const Table& table, char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const auto& entry, char32_t c) { return entry.from < c; });
  return (it != std::end(table) && it->from == cp) ? &*it : nullptr;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t size = decode_one(text, cp);
    // Only the first byte is copied, so a broken sequence is rescanned from the next byte and a
    // following valid character is still mapped.
    if (size == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    if (const auto* single = find_mapping(upper_single, cp))
      append_utf8(out, single->to);
    else if (const auto* multi = find_mapping(upper_multi, cp))
      out += multi->to;
    else
      out.append(text.substr(0, size));
    text.remove_prefix(size);
  }
  return out;
}

}  // namespace support::text
