#include "support/text.h"

#include <gtest/gtest.h>

namespace {

using support::text::iequals_ascii;
using support::text::join_path;
using support::text::without_trailing_slashes;

TEST(TextHelpers, CaseInsensitiveOnlyForAscii) {
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("true", "truE "));
  EXPECT_FALSE(
      iequals_ascii("[", "{"));  // 0x5B and 0x7B differ by the case bit, yet are not letters
  EXPECT_FALSE(iequals_ascii("\xc3\xa9", "\xc3\x89"));  // é and É
}

TEST(TextHelpers, JoinsAsPathsDo) {
  struct Case {
    const char *first, *second, *joined;
  };
  const Case cases[] = {
      {"/home/u", "a.txt", "/home/u/a.txt"},
      {"/home/u/", "a.txt", "/home/u/a.txt"},
      {"", "a.txt", "a.txt"},
      {"/home/u", "/etc/x", "/etc/x"},
      {"/home/u", "", "/home/u/"},
      {"/", "bin", "/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.first, c.second), c.joined) << c.first;
}

TEST(TextHelpers, DropsEveryTrailingSlash) {
  EXPECT_EQ(without_trailing_slashes("http://h:1///"), "http://h:1");
  EXPECT_EQ(without_trailing_slashes("http://h:1/a"), "http://h:1/a");
  EXPECT_EQ(without_trailing_slashes("/"), "");
  EXPECT_EQ(without_trailing_slashes(""), "");
}

TEST(TextHelpers, CEscapedWritesTheCFormsAndHandsOtherControlsToTheStyle) {
  using support::text::c_escaped;
  using support::text::Quotes;
  const auto angle = [](std::string& out, unsigned char c) {
    out += "<" + std::to_string(c) + ">";
  };
  EXPECT_EQ(c_escaped("", angle, Quotes::double_quotes), "\"\"");
  EXPECT_EQ(c_escaped("", angle, Quotes::none), "");
  EXPECT_EQ(c_escaped("a\"b\\c\nd\re\tf", angle, Quotes::double_quotes),
            "\"a\\\"b\\\\c\\nd\\re\\tf\"");
  // Unquoted, quotes and backslashes stay as they are.
  EXPECT_EQ(c_escaped("a\"b\\c\nd\re\tf", angle, Quotes::none), "a\"b\\c\\nd\\re\\tf");
  EXPECT_EQ(c_escaped(std::string("\0\x01\x1f\x7f", 4), angle, Quotes::none), "<0><1><31><127>");
  EXPECT_EQ(c_escaped(std::string("\0\x1b\x7f", 3), support::text::hex_escape, Quotes::none),
            "\\x00\\x1b\\x7f");
  // Printable ASCII and bytes above 0x7f (UTF-8, or not) go through untouched.
  EXPECT_EQ(c_escaped("caf\xc3\xa9 \xff ~", angle, Quotes::double_quotes),
            "\"caf\xc3\xa9 \xff ~\"");
}

}  // namespace
