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

TEST(UnicodeLower, TrimUsesEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim_unicode("\xC2\xA0\t x y \xE3\x80\x80\n"), "x y");  // NBSP ... IDEOGRAPHIC SPACE
  EXPECT_EQ(trim_unicode("\xE2\x80\xA8"), "");                      // LINE SEPARATOR
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");                  // é is not white space
  EXPECT_EQ(trim_unicode("\x1C"
                         "a"),
            "\x1C"
            "a");  // nor are the separators below space
}

}  // namespace
}  // namespace support::text
