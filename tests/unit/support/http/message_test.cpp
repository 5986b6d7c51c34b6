#include "support/http/message.h"

#include <gtest/gtest.h>

namespace {

using support::http::FieldValueRules;
using support::http::is_field_value;
using support::http::ObsText;
using support::http::Tab;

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

}  // namespace
