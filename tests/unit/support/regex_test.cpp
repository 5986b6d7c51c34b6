#include "support/regex.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace support {
namespace {

TEST(RegexFind, SearchFromAnOffsetSeesTheTextBefore) {
  auto line_start = Regex::compile(R"((?m)^\s*import (\w+))");
  ASSERT_TRUE(line_start);
  std::string text = "x import a\nimport b";
  std::array<std::string_view, 2> groups;
  // From offset 1 the first "import" is not at a line start; the second is.
  ASSERT_TRUE(line_start->find(text, 1, groups));
  EXPECT_EQ(groups[1], "b");
  EXPECT_FALSE(line_start->find(text, 1, groups, Regex::Anchor::start));
  EXPECT_TRUE(line_start->find(text, 11, groups, Regex::Anchor::start));
  EXPECT_FALSE(line_start->find(text, text.size() + 1, groups));
}

TEST(RegexFind, GroupsThatTookNoPartAreNull) {
  auto from = Regex::compile(R"(from\s+(\.+)?([a-z]+))");
  ASSERT_TRUE(from);
  EXPECT_EQ(from->group_count(), 2u);
  std::array<std::string_view, 3> groups;
  ASSERT_TRUE(from->find("x = from  pkg", 0, groups));
  EXPECT_EQ(groups[0], "from  pkg");
  EXPECT_EQ(groups[1].data(), nullptr);
  EXPECT_EQ(groups[2], "pkg");
}

struct ClassCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(RegexClasses, TakeLettersDigitsAndSpaceOfEveryScript) {
  const std::vector<ClassCase> cases = {
      // Letters: "\w" takes a whole "é", and "\b" sees "é" as part of the word.
      {R"(caf\w)", "un café", true},
      {R"(^caf\w$)", "café", true},
      {R"(^\w+$)", "Ελληνικά日本語", true},
      {R"(\bcafé\b)", "un café noir", true},
      {R"(\bcafé\b)", "cafés", false},
      {R"(\bcaf\b)", "café", false},
      {R"(\W)", "é", false},
      // Digits of other scripts: Arabic-Indic and Devanagari.
      {R"(\d\d)", "\u0663\u0664", true},
      {R"(^\d+$)", "\u0968\u0966\u0968\u096A", true},
      {R"(\D)", "\u0663", false},
      // White space beyond ASCII: no-break space, ideographic space, line separator.
      {R"(a\sb)", "a\u00a0b", true},
      {R"(^\s$)", "\u3000", true},
      {R"(^\s$)", "\u2028", true},
      {R"(\S)", "\u00a0", false},
      // Property classes and case folding, as before.
      {R"(^\p{L}+$)", "żółw", true},
      {R"(\p{L})", "123", false},
      {R"((?i)CAFÉ)", "café", true},
      {R"(CAFÉ)", "café", false},
      {R"((?i)σ)", "Σ", true},
      // ASCII controls.
      {R"(^\w$)", "_", true},
      {R"(\w)", "-+ ", false},
      {R"(^\d$)", "7", true},
      {R"(^\s+$)", " \t\r\f\v", true},
      {R"(\bcat\b)", "a cat.", true},
      {R"(\bcat\b)", "concat", false},
      {R"(Match)", "match", false},
      {R"(a$)", "a\n", false},  // "$" is the end of the text only
      // Invalid UTF-8 is matched by nothing, and does not hide the valid text around it.
      {R"(^.$)", "\xff", false},
      {R"(é b)", "\xff\xfeé b", true},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern << ": " << regex.error().message;
    auto found = regex->search(c.text);
    ASSERT_TRUE(found) << c.pattern << ": " << found.error().message;
    EXPECT_EQ(*found, c.matches) << c.pattern << " on \"" << c.text << "\"";
  }
}

TEST(RegexClasses, FindSeesUnicodeWordEdgesBeforeTheOffset) {
  auto word = Regex::compile(R"(\b\w+)");
  ASSERT_TRUE(word);
  std::string text = "éa bc";
  std::array<std::string_view, 1> groups;
  // From the "a" after "é" the next word start is "bc": "é" is a letter, so "a" starts no word.
  ASSERT_TRUE(word->find(text, 2, groups));
  EXPECT_EQ(groups[0], "bc");
}

TEST(RegexCompile, ErrorsNameTheProblemAndWhere) {
  auto unclosed = Regex::compile("ab(");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message, "missing closing parenthesis at offset 3");
  EXPECT_FALSE(Regex::compile(R"(\p{NoSuchProperty})"));
  EXPECT_FALSE(Regex::compile("a{2,1}"));
  // After an escape that is rewritten, an error still names the place in the pattern as written.
  auto after_escape = Regex::compile(R"(caf\u00e9()");
  ASSERT_FALSE(after_escape);
  EXPECT_EQ(after_escape.error().message, "missing closing parenthesis at offset 10");
}

// `\uHHHH` and `\u{H…}` stand for the character, as `\x{…}` does; an escaped backslash, a
// `\Q…\E` literal and forms that are neither keep their meaning.
TEST(RegexCompile, UnicodeEscapesNameTheirCharacter) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {R"(caf\u00e9)", "un café", true},
      {R"(caf\u00E9)", "un café", true},
      {R"(caf\u{e9})", "un café", true},
      {R"(\u{1F600})", "smile 😀", true},
      {R"([\u00e0-\u00ff]+$)", "voilà", true},
      {R"(caf\x{e9})", "un café", true},
      {R"(\\u00e9)", R"(a \u00e9 b)", true},  // a backslash, then "u00e9"
      {R"(\\u00e9)", "é", false},
      {R"(\Q\u00e9\E)", R"(\u00e9)", true},
      {R"(caf\u00e9)", "cafe", false},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << c.pattern << ": " << regex.error().message;
    EXPECT_EQ(regex->search(c.text).value(), c.matches) << c.pattern << " on " << c.text;
  }
  for (const char* bad : {R"(\u00e)", R"(\u{})", R"(\u{zz})", R"(\u{110000})"})
    EXPECT_FALSE(Regex::compile(bad).has_value()) << bad;
}

// Patterns that backtrack without end over long text: each call returns, with an error or with
// no match (the text is built so that no match is the right answer), and does not run on.
TEST(RegexLimits, PathologicalPatternsEndWithoutRunningOn) {
  const std::string as(100'000, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(^(a*)*b$)", as + "bx"},
      {R"(^(a|a)*c$)", as + "cx"},
      {R"(^(a|aa)+$)", as + "!"},
      {R"(^(\w+\s?)*$)", as + "!"},
      {R"(^(x+x+)+y$)", std::string(5'000, 'x') + "yz"},
  };
  for (const auto& [pattern, text] : cases) {
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex) << pattern;
    auto found = regex->search(text);
    EXPECT_TRUE(!found || !*found) << pattern;
    std::array<std::string_view, 1> groups;
    EXPECT_FALSE(regex->find(text, 0, groups)) << pattern;
  }
  // Only a pattern that must backtrack (here for its back-reference) fails, and the error says
  // which limit it reached.
  auto nested = Regex::compile(R"(^(a|a)*c\1$)");
  ASSERT_TRUE(nested);
  auto found = nested->search(as + "cx");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "match limit exceeded");
}

// Texts on which backtracking reaches its limit: the non-backtracking matcher answers, with the
// same answer as unlimited backtracking would give, Unicode classes and "\b" included.
TEST(RegexLimits, ValidPatternsAnswerWhereBacktrackingGivesUp) {
  const std::string sentence =
      "Although the weather was dreadful, the whole village gathered in the square to watch the "
      "old clock tower strike midnight at once.!";
  ASSERT_EQ(sentence.size(), 130u);
  const std::string greek =
      "Η γρήγορη αλεπού πηδάει πάνω από τον τεμπέλη σκύλο και τρέχει στο δάσος με τον φίλο της "
      "τον καφέ λύκο";
  const std::string as(41, 'a');
  std::string words;
  while (words.size() < 10'000) words += "lorem ipsum dolor sit amet ";
  const std::vector<ClassCase> cases = {
      {R"((\w+\s?)+$)", sentence, false},
      {R"((\w+\s?)+$)", sentence.substr(0, 128), true},
      {R"(^(\w+\s*)*$)", sentence, false},
      {R"(^(\w+\s*)*$)", greek + "!", false},
      // The first alternative gives up; the second decides, "\b" by Unicode rules ("λύκ" ends
      // inside a word, as "καφ" does).
      {R"(^(\w+\s?)*\bκαφ\b|\bλύκο$)", greek, true},
      {R"(^(\w+\s?)*\bκαφ\b|\bλύκ\b)", greek, false},
      {R"((.*)*x)", sentence, false},
      {R"((.*)*x)", sentence + " x", true},
      {R"((a|aa)+$)", as + "b", false},
      {R"((a|aa)+$)", "b" + as, true},
      {R"((\w+\s?)+$)", words + "!", false},
      {R"((\w+\s?)+$)", words, true},
      {R"((?:ab)*c)", std::string(200'000, 'a') + "b", false},
      // Backtracking gives up on the "x"s, then keeps the first way through the atomic group
      // ("ab", then "c") and matches; a matcher that keeps another way ("a") would say it does
      // not, so that one must not decide.
      {R"((?>ab|a)(?:c|(x|xx)*y$))", "a" + std::string(30, 'x') + "y!abc", true},
      {R"((?>ab|a)(?:c|(x|xx)*y$))", "a" + std::string(30, 'x') + "y!acb", true},
      {R"((?>ab|a)(?:c|(x|xx)*y$))", "a" + std::string(30, 'x') + "y!abd", false},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern << ": " << regex.error().message;
    auto found = regex->search(c.text);
    ASSERT_TRUE(found) << c.pattern << ": " << found.error().message;
    EXPECT_EQ(*found, c.matches) << c.pattern << " on \"" << c.text.substr(0, 80) << "\"";
  }
}

// Nested repeats of single characters over lines of ordinary length, up to 10,000 characters:
// backtracking gives up on every one, and the answer still comes, the same as unlimited
// backtracking would give. Repeats with "+" (and "{1,}", lazy or possessive) are where a
// matcher that follows every path at once can slow down with the square of the line.
TEST(RegexLimits, NestedRepeatsAnswerOnLinesOfOrdinaryLength) {
  struct Case {
    const char* pattern;
    const char* match;  // a short line that matches; the long ones of "a"s and "!" never do
  };
  const std::vector<Case> cases = {
      {R"((\w+\s?)+$)", "aaa"},
      {R"((a+)+$)", "aaa"},
      {R"(^(a+)+$)", "aaa"},
      {R"((\w+)*\d$)", "a1"},
      {R"(([a-c]+?)+$)", "abc"},
      {R"((a{1,})+$)", "a"},
      {R"((\p{L}++)+$)", "ab"},
      {R"((?i)(A+)+$)", "aa"},
      {R"((\x{61}+)+$)", "a"},
      {R"((\w+\s*)*\bz$)", "a z"},
      {R"((?:[[:alpha:]]+\s?)+$)", "ab"},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern << ": " << regex.error().message;
    for (std::size_t length : {79u, 80u, 1'000u, 10'000u}) {
      auto found = regex->search(std::string(length, 'a') + "!");
      ASSERT_TRUE(found) << c.pattern << " over " << length << ": " << found.error().message;
      EXPECT_FALSE(*found) << c.pattern << " over " << length;
    }
    auto found = regex->search(c.match);
    ASSERT_TRUE(found) << c.pattern;
    EXPECT_TRUE(*found) << c.pattern << " on " << c.match;
  }
}

// Settings at the start of a pattern that refuse empty matches hold for the pattern as written:
// an optional group that gives up on backtracking matches nothing here, and "(*NOTEMPTY)"
// refuses that nothing. Verbs hold for the whole line in the same way.
TEST(RegexLimits, SettingsAndVerbsHoldForTheWholeLine) {
  const std::string as = std::string(30, 'a') + "!";
  const std::vector<ClassCase> cases = {
      {R"((*NOTEMPTY)(?:(a|aa)+$)?)", as, false},
      {R"((*NOTEMPTY)(?:(a|aa)+$)?)", "bbb", false},
      {R"((*NOTEMPTY)(?:(a|aa)+$)?)", "aa", true},
      {R"((?:(a|aa)+$)?)", as, true},
      // Empty is refused at the start only: one character in, it is a match.
      {R"((*NOTEMPTY_ATSTART)(?:(a|aa)+$)?)", as, true},
      {R"((*NOTEMPTY_ATSTART)(?:b$)?)", "", false},
      {R"((*NOTEMPTY_ATSTART)^(?:b$)?)", "bc", false},
      // A backtracking verb decides for every later start position too, even past the first
      // run of them; at the very start it is a verb, not a setting.
      {R"(c(*COMMIT)b|aa)", "c" + std::string(2'000, 'x') + "aa", false},
      {R"((a)\1|c(*COMMIT)b)", "c" + std::string(40, 'x') + "aa", false},
      {R"((*COMMIT)ba)", std::string(2'000, 'x') + "bbba", false},
      {R"((*COMMIT)ba)", std::string(2'000, 'x') + "ba", true},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern << ": " << regex.error().message;
    auto found = regex->search(c.text);
    ASSERT_TRUE(found) << c.pattern << ": " << found.error().message;
    EXPECT_EQ(*found, c.matches) << c.pattern << " on \"" << c.text.substr(0, 40) << "\"";
  }
}

// No single call of a matcher runs on past the point where its caller wants to stop, whatever
// one start position or one step costs: a lookahead that rescans the rest of the line at every
// position (non-backtracking), a back-reference whose comparisons the step limit does not count
// (backtracking). Undecided in any time worth waiting, each ends as stopped soon after it is
// asked to.
TEST(RegexLimits, NoCallRunsOnPastItsStop) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"((a|aa)+$|(?=.*z))", std::string(40, 'a') + "!" + std::string(200'000, 'b')},
      {R"((.*)\1x)", std::string(200'000, 'a') + "yx"},
      {R"(\G(.*)\1x)", std::string(200'000, 'a') + "yx"},
  };
  for (const auto& [pattern, text] : cases) {
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex) << pattern;
    const Clock::time_point start = Clock::now();
    const Clock::time_point stop_at = start + std::chrono::milliseconds(200);
    auto found = regex->search(text, [&] { return Clock::now() >= stop_at; });
    const auto took = Clock::now() - start;
    ASSERT_FALSE(found) << pattern;
    EXPECT_EQ(found.error().kind, ErrorKind::stopped) << pattern;
    // A check that it stopped at all, not a measure of speed: unwatched, each runs for minutes.
    EXPECT_LT(took, std::chrono::seconds(10)) << pattern;
  }
}

// A long text is searched in parts, and the caller is asked between them whether to go on.
TEST(RegexLimits, LongTextsAskWhetherToGoOn) {
  const std::string text = std::string(100'000, 'a') + "b";
  // A plain pattern, and one that must backtrack with its full limit (a back-reference).
  for (const std::string pattern : {"ab{2}", R"((a)\1b{2})"}) {
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex) << pattern;
    int asked = 0;
    auto stopped = regex->search(text, [&] { return ++asked == 3; });
    ASSERT_FALSE(stopped) << pattern;
    EXPECT_EQ(stopped.error().kind, ErrorKind::stopped) << pattern;
    EXPECT_EQ(asked, 3) << pattern;
    auto whole = regex->search(text, [] { return false; });
    ASSERT_TRUE(whole) << pattern;
    EXPECT_FALSE(*whole) << pattern;
  }
}

}  // namespace
}  // namespace support
