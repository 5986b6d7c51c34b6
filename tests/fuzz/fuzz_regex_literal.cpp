// The literal a search takes as required. For any pattern that compiles and any text: when the
// pattern matches the text, the text holds the pattern's required literal, and so does the part
// of the text each match took. A literal that some match lacks would make fs_search pass over a
// file that matches.

#include <array>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/regex.h"

namespace {

// Long enough for the patterns to find their literals in it, short enough that a costly pattern
// still runs many inputs a second.
constexpr std::size_t max_text = 2048;
constexpr int max_matches = 64;

void check_text(const support::Regex& regex, const std::string& pattern, std::string_view text) {
  const std::string& literal = regex.required_literal();
  if (literal.empty()) return;
  const std::string detail = pattern + " / " + literal;
  const bool holds = text.find(literal) != std::string_view::npos;
  auto matched = regex.search(text);
  if (matched && *matched)
    fuzz::check(holds, "a text the pattern matches holds the required literal", detail);
  // The first matches, leftmost first, without overlap. What a match took lies between where
  // its search started and where it ends: a match reported from a later start ("\K") still
  // took the literal before it, and a pattern that looks ahead has no literal.
  std::array<std::string_view, 1> groups;
  std::size_t from = 0;
  for (int n = 0; n < max_matches && from <= text.size() && regex.find(text, from, groups); ++n) {
    const auto end = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
    fuzz::check(text.substr(from, end - from).find(literal) != std::string_view::npos,
                "each match takes the required literal", detail);
    from = end > from ? end : from + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string pattern = input.ConsumeRandomLengthString(64);
  const std::string text = input.ConsumeRandomLengthString(max_text);
  auto regex = support::Regex::compile(pattern);
  if (!regex) return 0;
  check_text(*regex, pattern, text);
  // The pattern's own text around the input's: literal patterns then match it.
  check_text(*regex, pattern, text + pattern + text);
  return 0;
}
