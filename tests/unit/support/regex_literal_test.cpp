// What required_literal reads from a pattern. A literal that some match lacks would make a search
// skip a file that matches, so the table holds the constructs that take characters out of the
// required sequence, and those that must make it give up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/regex.h"

namespace support {
namespace {

TEST(RegexRequiredLiteral, LongestPlainRunOrNothing) {
  struct Case {
    std::string pattern;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"compute", "compute"},
      {"fs_search", "fs_search"},
      {"ne.dle", "dle"},                // the longer side of the dot
      {"needles?", "needle"},           // a quantified letter is not required
      {"needles*", "needle"},           //
      {"needles+x", "needle"},          // one or more: the run ends there
      {"needles{2}", "needle"},         //
      {"needles{2,}x", "needle"},       //
      {"needles??", "needle"},          // lazy
      {"needles?+", "needle"},          // possessive
      {"café?", "caf"},                 // a quantified character of two bytes goes whole
      {"☃+snow", "snow"},               //
      {"a\\.b\\(c", "a.b(c"},           // escaped punctuation stands for itself
      {"\\bword\\b", "word"},           //
      {"\\d+ apples", " apples"},       //
      {"[a-z]+_tail", "_tail"},         //
      {"[]x]yz", "yz"},                 // "]" first in a class is a member
      {"[[:alpha:]]end", "end"},        //
      {"m[[:a[[:]|[[:alpha:]]fm", ""},  // "[:" with a "]" before any ":]" is no POSIX class,
      {"[[:a]|bcd", ""},                // so that "]" ends the bracket
      {"[^\\]]abc", "abc"},             //
      {"(a|b)stack", "stack"},          // a group ends the run but does not hide what follows
      {"(?:nee)+dle", "dle"},           //
      {"x(a(b)c)*yz", "yz"},            //
      {"^import .* from$", "import "},
      {"]}#", "]}#"},           // literal outside a class
      {"needle|haystack", ""},  // alternatives at the top level
      {"(?i)needle", ""},       // folding: "k" also matches the Kelvin sign
      {"a(?i)bcdef", ""},       //
      {"(a(?i)b)cdef", ""},     //
      {"(?=ab)cd", ""},         // lookarounds
      {"(*UCP)abc", ""},        // verbs
      {"\\Qa.b\\E", ""},        // quoting
      {"\\x{41}bc", ""},        // escapes with arguments
      {"\\p{L}abc", ""},        //
      {"(ab)\\1cd", ""},        // back references
      {"\\kabc", ""},           //
      {"a{,3}bcd", ""},         // braces that versions read differently
      {"a{x}bcd", ""},          //
      {"\\éabc", ""},           //
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(required_literal(c.pattern), c.literal) << c.pattern;
}

// The literal is kept with the compiled pattern; every match contains it.
TEST(RegexRequiredLiteral, CompiledPatternKeepsIt) {
  auto regex = Regex::compile("ne+dle\\d");
  ASSERT_TRUE(regex);
  EXPECT_EQ(regex->required_literal(), "dle");
  EXPECT_EQ(Regex::compile("(?i)x")->required_literal(), "");
}

}  // namespace
}  // namespace support
