#include "support/regex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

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

}  // namespace
}  // namespace support
