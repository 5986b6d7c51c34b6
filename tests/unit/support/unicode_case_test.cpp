#include "support/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace support::text {
namespace {

TEST(UnicodeLower, FullMappingsAndFinalSigma) {
  struct Case {
    std::string text, lower;
  };
  const Case cases[] = {
      {"Src/App.TS", "src/app.ts"},
      {"\xC3\x80"
       "B",
       "\xC3\xA0"
       "b"},                                     // À
      {"\xC7\x85", "\xC7\x86"},                  // ǅ (title case) to ǆ
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ to ß
      {"\xC4\xB0", "i\xCC\x87"},                 // İ becomes two characters
      {"\xCE\xA3", "\xCF\x83"},                  // Σ alone: not the end of a word
      {"A\xCE\xA3", "a\xCF\x82"},                // final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ: sigma starts the word
      {"A\xCE\xA3'", "a\xCF\x82'"},              // a case-ignorable "'" after it
      {"A\xCE\xA3'B", "a\xCF\x83'b"},            // ... followed by a letter
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/x", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/x"},  // ΟΔΟΣ/x
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.md",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.md"},  // "." is ignorable
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},  // a byte that is not UTF-8 stays
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

TEST(UnicodeUpper, FullMappings) {
  struct Case {
    std::string text, upper;
  };
  const Case cases[] = {
      {"Src/App.ts", "SRC/APP.TS"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},                // été
      {"gro\xC3\x9F", "GROSS"},                                  // ß becomes two letters
      {"\xEF\xAC\x81t", "FIT"},                                  // the ﬁ ligature
      {"\xC5\x89", "\xCA\xBCN"},                                 // ŉ to ʼN
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},                  // ΐ becomes three characters
      {"\xC7\x85", "\xC7\x84"},                                  // ǅ (title case) to Ǆ
      {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},                  // both sigmas to Σ
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},                  // Deseret, four bytes
      {"\xE2\x85\xB0\xE2\x93\x90", "\xE2\x85\xA0\xE2\x92\xB6"},  // ⅰⓐ: numbers and symbols
      {"\xC3\x89\xE4\xB8\xAD", "\xC3\x89\xE4\xB8\xAD"},          // no case: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
}

// Bytes that are not UTF-8 pass through both directions byte for byte, and the characters
// around them, even the ones that start right after a cut-short sequence, are still mapped.
TEST(UnicodeCase, BytesThatAreNotUtf8StayAsTheyAre) {
  struct Case {
    std::string text, upper, lower;
  };
  const Case cases[] = {
      {"q\xFFZ", "Q\xFFZ", "q\xFFz"},
      {"\x80x", "\x80X", "\x80x"},                                      // a lone continuation byte
      {"\xC0\xAFx", "\xC0\xAFX", "\xC0\xAFx"},                          // overlong "/"
      {"\xE0\x9F\xBFx", "\xE0\x9F\xBFX", "\xE0\x9F\xBFx"},              // overlong three bytes
      {"\xED\xA0\x80x", "\xED\xA0\x80X", "\xED\xA0\x80x"},              // a surrogate
      {"\xF4\x90\x80\x80x", "\xF4\x90\x80\x80X", "\xF4\x90\x80\x80x"},  // past U+10FFFF
      {"\xE2\x82", "\xE2\x82", "\xE2\x82"},                             // cut short by the end
      {"\xE2\xC3\xA9", "\xE2\xC3\x89", "\xE2\xC3\xA9"},                 // ... by the start of é
      {"\xF0\x9F\x98\xC3\x89", "\xF0\x9F\x98\xC3\x89", "\xF0\x9F\x98\xC3\xA9"},
      {"A\xCE\xA3\xFF", "A\xCE\xA3\xFF", "a\xCF\x82\xFF"},  // a raw byte is not cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(unicode_upper(c.text), c.upper);
    EXPECT_EQ(unicode_lower(c.text), c.lower);
  }
}

TEST(UnicodeLower, TrimUsesEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim_unicode("\xC2\xA0\t x y \xE3\x80\x80\n"), "x y");  // NBSP ... IDEOGRAPHIC SPACE
  EXPECT_EQ(trim_unicode("\xE2\x80\xA8"), "");                      // LINE SEPARATOR
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");                  // é is not white space
  EXPECT_EQ(trim_unicode("\x1C"
                         "a"),
            "\x1C"
            "a");  // nor are the separators below space
  // A sequence cut short or not UTF-8 at either end is not white space, however it ends.
  EXPECT_EQ(trim_unicode("\xE3\x80 x \xE3\x80"), "\xE3\x80 x \xE3\x80");
  EXPECT_EQ(trim_unicode(" \x80\x80\x80\x80 "), "\x80\x80\x80\x80");
}

}  // namespace
}  // namespace support::text
