#include "support/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "support/text.h"

namespace support::text {

namespace {

struct CaseMapping {
  char32_t from;
  char32_t to;
};
struct CaseMappingText {
  char32_t from;
  std::string_view to;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "support/unicode_case_tables.inc"

constexpr char32_t capital_sigma = 0x03A3;
constexpr std::string_view small_sigma = "\xCF\x83";
constexpr std::string_view final_sigma = "\xCF\x82";

// A byte that is not part of a valid sequence is carried through as this plus the byte, a value
// outside the code space that no table holds.
constexpr char32_t raw_byte = 0x110000;

struct Decoded {
  char32_t cp;
  std::size_t size;
};

// The character at the start of `s` (not empty); a byte that starts no valid sequence is taken
// alone, as a raw byte.
Decoded decode(std::string_view s) {
  const Utf8Char c = decode_utf8_at(s, 0);
  if (!c.valid) return {raw_byte + static_cast<std::uint8_t>(s[0]), 1};
  return {c.code_point, c.length};
}

template <class Entry, std::size_t N>
constexpr bool sorted_by_code_point(const Entry (&table)[N]) {
  return std::is_sorted(std::begin(table), std::end(table),
                        [](const Entry& a, const Entry& b) { return a.from < b.from; });
}
static_assert(sorted_by_code_point(lower_single) && sorted_by_code_point(lower_multi) &&
              sorted_by_code_point(upper_single) && sorted_by_code_point(upper_multi));

template <class Entry, std::size_t N>
const Entry* find_mapping(const Entry (&table)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const Entry& entry, char32_t c) { return entry.from < c; });
  return it != std::end(table) && it->from == cp ? &*it : nullptr;
}

// The case of `cp` by one direction's tables: its one-character mapping, its longer one, or the
// character itself when it has neither (a raw byte has neither, and goes out as that byte).
template <std::size_t S, std::size_t M>
void append_mapped(char32_t cp, const CaseMapping (&single)[S], const CaseMappingText (&multi)[M],
                   std::string& out) {
  if (const CaseMapping* m = find_mapping(single, cp))
    append_utf8(out, m->to);
  else if (const CaseMappingText* t = find_mapping(multi, cp))
    out.append(t->to);
  else if (cp >= raw_byte)
    out.push_back(static_cast<char>(cp - raw_byte));
  else
    append_utf8(out, cp);
}

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

bool case_ignorable(char32_t cp) { return in_ranges(case_ignorable_ranges, cp); }
bool cased_not_ignorable(char32_t cp) { return in_ranges(cased_not_ignorable_ranges, cp); }

void append_lower(char32_t cp, std::string& out) {
  if (cp < 0x80)
    out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a')
                                         : static_cast<char>(cp));
  else
    append_mapped(cp, lower_single, lower_multi, out);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    Decoded d = decode(rest);
    cps.push_back(d.cp);
    rest.remove_prefix(d.size);
  }
  // Final_Sigma: the nearest character before that is not case-ignorable is cased, and the
  // nearest one after is not (or there is none). Both neighbours are found in one pass each.
  std::vector<bool> cased_before, cased_after;
  if (std::find(cps.begin(), cps.end(), capital_sigma) != cps.end()) {
    cased_before.resize(cps.size());
    cased_after.resize(cps.size());
    bool state = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      cased_before[i] = state;
      if (!case_ignorable(cps[i])) state = cased_not_ignorable(cps[i]);
    }
    state = false;
    for (std::size_t i = cps.size(); i-- > 0;) {
      cased_after[i] = state;
      if (!case_ignorable(cps[i])) state = cased_not_ignorable(cps[i]);
    }
  }
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == capital_sigma)
      out.append(cased_before[i] && !cased_after[i] ? final_sigma : small_sigma);
    else
      append_lower(cps[i], out);
  }
  return out;
}

std::string unicode_upper(std::string_view text) {
  // Upper-casing has no context rules: each character is mapped on its own.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode(text);
    append_mapped(d.cp, upper_single, upper_multi, out);
    text.remove_prefix(d.size);
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!is_unicode_space(d.cp)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    const std::size_t start = utf8_char_start(text, text.size() - 1);
    const Decoded d = decode(text.substr(start));
    if (start + d.size != text.size() || !is_unicode_space(d.cp)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

}  // namespace support::text
