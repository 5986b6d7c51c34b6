/*
 * UTF-8 decoding, validation, encoding and repair, plus small ASCII text helpers for case,
 * escaping, trimming and path joining. decode_utf8_at is the core: is_valid_utf8 and lossy_utf8
 * step through their input with it.
 */
#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace support::text {

// `pos` must be below text.size(), since the lead byte is read unchecked. A bad lead byte (C0, C1,
// F5 to FF, or a lone continuation byte) yields U+FFFD with length 1. Otherwise the bytes are
// accumulated 6 bits at a time: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  constexpr char32_t replacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t cp = 0;
  // The range of the second byte; every further byte is 0x80 to 0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, cp = b0 & 0x0F;
    // The tighter second-byte ranges refuse overlong forms after E0 and F0, surrogates after ED,
    // and code points above 0x10FFFF after F4.
    lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, cp = b0 & 0x07;
    lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {replacement, 1, false};
  }
  const std::size_t available = text.size() - pos;
  std::size_t n = 1;
  for (; n < size && n < available; ++n) {
    const std::uint8_t b = byte(n);
    if (b < lo || b > hi) break;
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  // A truncated or broken sequence reports only the bytes that were valid so far. For E2 82 41 the
  // length is 2, so the next decode starts at 0x41.
  if (n < size) return {replacement, n, false};
  return {cp, size, true};
}

// Judged from the lead byte alone, without validation: a continuation byte counts as 2, and F8 to
// FF count as 4.
std::size_t utf8_sequence_length(char lead) {
  const auto byte = static_cast<std::uint8_t>(lead);
  return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

std::size_t utf8_char_start(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  while (pos > 0 && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t utf8_next_start(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) ++pos;
  // Only clamps a `pos` that starts past the end, since the loop never moves beyond text.size().
  return std::min(pos, text.size());
}

// Chooses the byte count from the value's range. For example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (code_point < 0x80) {
    out.push_back(byte(code_point));
  } else if (code_point < 0x800) {
    const char bytes[] = {byte(0xC0 | (code_point >> 6)), byte(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (code_point < 0x10000) {
    const char bytes[] = {byte(0xE0 | (code_point >> 12)), byte(0x80 | ((code_point >> 6) & 0x3F)),
                          byte(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {byte(0xF0 | (code_point >> 18)), byte(0x80 | ((code_point >> 12) & 0x3F)),
                          byte(0x80 | ((code_point >> 6) & 0x3F)),
                          byte(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

bool is_valid_utf8(std::string_view bytes) {
  // Text is mostly ASCII, which is passed over eight bytes at a time; each run of other bytes is
  // checked sequence by sequence (no sequence holds an ASCII byte).
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    // memcpy reads eight bytes at any alignment; a word with any high bit set stops the fast skip,
    // and the bytewise loops take over.
    for (std::uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      const Utf8Char c = decode_utf8_at(bytes, static_cast<std::size_t>(p - bytes.data()));
      if (!c.valid) return false;
      p += c.length;
    }
  }
  return true;
}

// Every invalid piece reported by decode_utf8_at becomes one U+FFFD, whose UTF-8 bytes are EF BF
// BD. The output can therefore be longer than the reserved size.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, at);
    if (c.valid)
      out.append(bytes.substr(at, c.length));
    else
      out.append("\xEF\xBF\xBD");
    at += c.length;
  }
  return out;
}

// Only A to Z change; bytes from 0x80 up are copied as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// A second part starting with "/" replaces the first. ("a", "b") and ("a/", "b") both give "a/b",
// and an empty first part gives the second unchanged.
std::string join_path(std::string_view first, std::string_view second) {
  if (second.starts_with('/')) return std::string(second);
  std::string out(first);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += second;
  return out;
}

// A text made only of slashes, "/" included, becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Lowercase hex digits: byte 0x1B is written as \x1b.
void hex_escape(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

// Quotes and backslashes are escaped only inside double quotes, so a"b becomes "a\"b". Newline,
// return and tab get short escapes; other control bytes and DEL go to `control`; bytes from 0x80
// up pass unchanged.
std::string c_escaped(std::string_view text, ControlEscape control, Quotes quotes) {
  const bool quoted = quotes == Quotes::double_quotes;
  std::string out;
  out.reserve(text.size() + 2);
  if (quoted) out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      control(out, byte);
    } else {
      out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

// Trims the six ASCII whitespace characters from both ends and returns a view into the same text.
std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace support::text
