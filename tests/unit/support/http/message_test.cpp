#include "support/http/message.h"

#include <gtest/gtest.h>

namespace {

using support::http::breaks_header_line;
using support::http::FieldValueRules;
using support::http::is_field_value;
using support::http::ObsText;
using support::http::Tab;
using support::http::without_line_breaks;
using namespace std::string_view_literals;

TEST(FieldValue, EachRuleTakesItsBytes) {
  constexpr FieldValueRules protocol{};
  constexpr FieldValueRules ascii_and_tab{.obs_text = ObsText::refused};
  constexpr FieldValueRules visible_ascii{.tab = Tab::refused, .obs_text = ObsText::refused};
  struct Case {
    std::string_view value;
    bool protocol, ascii_and_tab, visible_ascii;
  };
  const Case cases[] = {
      {"Bearer abc.def-_~ !\"#", true, true, true},
      {"", true, true, true},
      {"a\tb", true, true, false},
      {"caf\xc3\xa9", true, false, false},
      {"a\x7f", false, false, false},
      {"a\rb", false, false, false},
      {"a\nb", false, false, false},
      {std::string_view("a\0b", 3), false, false, false},
      {"\x1f", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(is_field_value(c.value, protocol), c.protocol);
    EXPECT_EQ(is_field_value(c.value, ascii_and_tab), c.ascii_and_tab);
    EXPECT_EQ(is_field_value(c.value, visible_ascii), c.visible_ascii);
  }
}

// What both protocols write of a header value: CR, LF and NUL go, every other byte stays.
TEST(FieldValue, LineBreakingBytesAreDroppedAndNothingElse) {
  struct Case {
    std::string_view value, written;
  };
  const Case cases[] = {
      {"plain value", "plain value"},
      {"", ""},
      {"a\r\nSet-Cookie: x", "aSet-Cookie: x"},
      {"a\0b\rc\nd"sv, "abcd"},
      {"\r\n\0"sv, ""},
      {"tab\tand caf\xc3\xa9 \x7f\x01", "tab\tand caf\xc3\xa9 \x7f\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(without_line_breaks(c.value), c.written);
    EXPECT_EQ(breaks_header_line(c.value), c.value != c.written);
  }
}

}  // namespace
