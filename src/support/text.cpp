#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace support::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid. Follows the
// standard's table: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t valid_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// How many bytes one replacement character stands for: the longest prefix of a valid sequence
// (at least one byte), as the usual "maximal subpart" rule says.
std::size_t invalid_run(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    need = 1;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    need = 2, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    need = 3, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  else
    return 1;
  std::size_t n = 1;
  if (n < s.size() && byte(n) >= lo && byte(n) <= hi) {
    ++n;
    while (n <= need && n < s.size() && byte(n) >= 0x80 && byte(n) <= 0xBF) ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // Text is mostly ASCII, which is passed over eight bytes at a time; each run of other bytes is
  // checked sequence by sequence (no sequence holds an ASCII byte).
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    for (std::uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      const std::size_t n = valid_sequence(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (n == 0) return false;
      p += n;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (std::size_t n = valid_sequence(bytes)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_run(bytes));
    }
  }
  return out;
}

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

std::string join_path(std::string_view first, std::string_view second) {
  if (second.starts_with('/')) return std::string(second);
  std::string out(first);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += second;
  return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

void hex_escape(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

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

std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace support::text
