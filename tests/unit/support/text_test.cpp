#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using support::text::append_utf8;
using support::text::decode_utf8_at;
using support::text::iequals_ascii;
using support::text::is_valid_utf8;
using support::text::join_path;
using support::text::lossy_utf8;
using support::text::utf8_char_start;
using support::text::utf8_next_start;
using support::text::utf8_sequence_length;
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

// The first character of each text as the decoder reads it, and what the checks built on it make
// of the whole text: every edge of the standard's table of well-formed sequences, and for an
// invalid one how many bytes one replacement character stands for. A valid character is also
// written back by the encoder, and its lead byte gives its length.
TEST(Utf8, DecoderFollowsTheTableAndTakesMaximalSubparts) {
  constexpr char32_t bad = 0xFFFD;
  struct Case {
    std::string_view text;
    char32_t code_point;
    std::size_t length;
    bool valid;
    std::string_view lossy;  // lossy_utf8 of the whole text
  };
  const Case cases[] = {
      {"a", 'a', 1, true, "a"},
      {std::string_view("\0", 1), 0, 1, true, std::string_view("\0", 1)},
      {"\x7f", 0x7F, 1, true, "\x7f"},
      {"\xc2\x80", 0x80, 2, true, "\xc2\x80"},
      {"\xdf\xbf", 0x7FF, 2, true, "\xdf\xbf"},
      {"\xe0\xa0\x80", 0x800, 3, true, "\xe0\xa0\x80"},
      {"\xed\x9f\xbf", 0xD7FF, 3, true, "\xed\x9f\xbf"},
      {"\xee\x80\x80", 0xE000, 3, true, "\xee\x80\x80"},
      {"\xef\xbf\xbf", 0xFFFF, 3, true, "\xef\xbf\xbf"},
      {"\xf0\x90\x80\x80", 0x10000, 4, true, "\xf0\x90\x80\x80"},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true, "\xf4\x8f\xbf\xbf"},
      {"\xc3\xa9t\xc3\xa9", 0xE9, 2, true, "\xc3\xa9t\xc3\xa9"},
      // A lone continuation byte, bytes that start nothing, overlong lead bytes.
      {"\x80", bad, 1, false, "\xef\xbf\xbd"},
      {"\xbf\x80", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc1\xbf", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf5\x80\x80\x80", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xff", bad, 1, false, "\xef\xbf\xbd"},
      // Overlong forms, surrogates and values past U+10FFFF fail at their second byte.
      {"\xe0\x9f\xbf", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x8f\xbf\xbf", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", bad, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Sequences cut short, by the end of the text or by a byte that cannot continue them: the
      // valid start they have is one replacement character.
      {"\xc3", bad, 1, false, "\xef\xbf\xbd"},
      {"\xe2\x82", bad, 2, false, "\xef\xbf\xbd"},
      {"\xe2\x82z", bad, 2, false, "\xef\xbf\xbdz"},
      {"\xf0\x9f\x98", bad, 3, false, "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\xc3\xa9", bad, 3, false, "\xef\xbf\xbd\xc3\xa9"},
      {"\xe2\xc3\xa9", bad, 1, false, "\xef\xbf\xbd\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const auto got = decode_utf8_at(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.text), c.lossy == c.text);
    if (c.valid) {
      std::string written = "x";
      append_utf8(written, c.code_point);
      EXPECT_EQ(written, "x" + std::string(c.text.substr(0, c.length)));
      EXPECT_EQ(utf8_sequence_length(c.text[0]), c.length);
    }
    // The same characters behind ASCII long enough for the word-at-a-time scan, and read at an
    // offset: the decoder sees only the bytes from `pos` on.
    const std::string behind = std::string(13, 'x') + std::string(c.text);
    const auto at = decode_utf8_at(behind, 13);
    EXPECT_EQ(at.code_point, c.code_point);
    EXPECT_EQ(at.length, c.length);
    EXPECT_EQ(is_valid_utf8(behind), c.lossy == c.text);
    EXPECT_EQ(lossy_utf8(behind), std::string(13, 'x') + std::string(c.lossy));
  }
}

// Every byte of a text of one-, two-, three- and four-byte characters maps to the start of the
// character that holds it and forward to the next start; the end stays the end, and stray
// continuation bytes go back to 0 or on to the end.
TEST(Utf8, CharStartsSkipContinuationBytes) {
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // aé€😀z
  const std::size_t starts[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10};
  for (std::size_t pos = 0; pos < text.size(); ++pos)
    EXPECT_EQ(utf8_char_start(text, pos), starts[pos]) << pos;
  EXPECT_EQ(utf8_char_start(text, text.size()), text.size());
  EXPECT_EQ(utf8_char_start("\x80\x80\x80\x80\x80", 4), 0u);
  EXPECT_EQ(utf8_char_start("", 0), 0u);

  const std::size_t next[] = {0, 1, 3, 3, 6, 6, 6, 10, 10, 10, 10};
  for (std::size_t pos = 0; pos < text.size(); ++pos)
    EXPECT_EQ(utf8_next_start(text, pos), next[pos]) << pos;
  EXPECT_EQ(utf8_next_start(text, text.size()), text.size());
  EXPECT_EQ(utf8_next_start("a\x80\x80", 1), 3u);  // only continuation bytes left: the end
}

// Lead bytes of every length, and the high-bit reading for bytes that lead no valid sequence.
TEST(Utf8, SequenceLengthFromTheLeadByte) {
  const std::pair<char, std::size_t> cases[] = {
      {'\x00', 1}, {'\x7f', 1}, {'\xc2', 2}, {'\xdf', 2}, {'\xe0', 3},
      {'\xef', 3}, {'\xf0', 4}, {'\xf4', 4}, {'\x80', 2}, {'\xff', 4},
  };
  for (const auto& [lead, length] : cases)
    EXPECT_EQ(utf8_sequence_length(lead), length) << int(static_cast<unsigned char>(lead));
}

}  // namespace
