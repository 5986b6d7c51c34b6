/*
 * Tests glob patterns at two levels: single components compiled and matched against names, and
 * whole path patterns walked over a real temporary tree. Matching counts UTF-8 characters, and
 * each replacement character stands for one character in bytes that are not valid UTF-8. The walk
 * goes depth first in byte order and hands each match to a callback that ends the walk by
 * returning false. Under a recursive component it does not descend into linked folders.
 */
#include "support/glob.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace support::glob {
namespace {

namespace stdfs = std::filesystem;

TEST(GlobComponent, Matching) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  // A leading dot is not special and case counts. A ] first in a set is literal, as is a trailing
  // -. A truncated sequence such as E2 82 is one replacement character, so "\xE2\x82z" is two
  // characters.
  const Case cases[] = {
      {"*.md", "a.md", true},
      {"*.md", ".notes.md", true},
      {"*.md", "a.mdx", false},
      {"*.md", "A.MD", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a", "aaa", true},
      {"?", "é", true},
      {"?", "ab", false},
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[αβ]", "β", true},
      {"?", "\xF0\x9F\x98\x80", true},  // a character of four bytes
      // Bytes that are not UTF-8 count as one character per replacement character.
      {"?", "\xFF", true},
      {"??", "\xE2\x82z", true},
      {"???", "\xE2\x82z", false},
      {"z?z", "z\xED\xA0\x80z", false},  // a surrogate is three
      {"z???z", "z\xED\xA0\x80z", true},
      {"plain", "plain", true},
      {"plain", "plainer", false},
      {"a]b", "a]b", true},
  };
  for (const auto& c : cases) {
    auto pattern = ComponentPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    EXPECT_EQ(pattern->matches(c.name), c.matches) << c.pattern << " vs " << c.name;
  }
  EXPECT_TRUE(ComponentPattern::compile("plain")->is_literal());
  EXPECT_FALSE(ComponentPattern::compile("a?")->is_literal());
  EXPECT_TRUE(ComponentPattern::compile("**")->is_recursive());
}

// Empty sets and unclosed brackets fail. ** compiles only as a whole component, so a** and ***
// fail.
TEST(GlobComponent, PatternsThatDoNotCompile) {
  for (std::string_view text : {"[", "[]", "[!]", "[abc", "a**", "**b", "***"})
    EXPECT_FALSE(ComponentPattern::compile(text)) << text;
  EXPECT_FALSE(PathPattern::compile("/tmp/**x/y"));
  EXPECT_TRUE(PathPattern::compile("/tmp/**/y"));
}

class GlobWalk : public ::testing::Test {
 protected:
  void put(const std::string& relative) {
    stdfs::path path = stdfs::path(root_) / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  // Matches with the root folder cut off the front.
  std::vector<std::string> glob(const std::string& pattern, std::size_t limit = 1000) {
    std::vector<std::string> out;
    auto compiled = PathPattern::compile(root_ + "/" + pattern);
    EXPECT_TRUE(compiled) << pattern;
    if (!compiled) return out;
    compiled->walk([&](const std::string& path) {
      // Each reported path starts with the absolute prefix given in the pattern; the helper strips
      // it so expectations stay short.
      EXPECT_TRUE(path.starts_with(root_ + "/")) << path;
      out.push_back(path.substr(root_.size() + 1));
      return out.size() < limit;
    });
    return out;
  }

  test_support::TempDir dir_{"glob-walk"};
  std::string root_ = dir_.path().string();
};

using Paths = std::vector<std::string>;

TEST_F(GlobWalk, OrderAndDepth) {
  for (const char* name : {"b.md", "a.md", "z/c.md", "z/y/d.md", "m/e.md", "m/f.txt", "B.md"})
    put(name);

  // Byte order puts upper case first, so B.md precedes a.md.
  EXPECT_EQ(glob("*.md"), (Paths{"B.md", "a.md", "b.md"}));
  EXPECT_EQ(glob("*/*.md"), (Paths{"m/e.md", "z/c.md"}));
  // Depth first, each folder in name order; "**" matches no folder as well as many.
  EXPECT_EQ(glob("**/*.md"), (Paths{"B.md", "a.md", "b.md", "m/e.md", "z/c.md", "z/y/d.md"}));
  EXPECT_EQ(glob("**/**/*.txt"), (Paths{"m/f.txt"}));
  EXPECT_EQ(glob("z/**/d.md"), (Paths{"z/y/d.md"}));
  // A lone ** reports folders at every depth, but not the root itself.
  EXPECT_EQ(glob("**"), (Paths{"m", "z", "z/y"}));
  // A trailing slash limits matches to folders.
  EXPECT_EQ(glob("*/"), (Paths{"m", "z"}));
  EXPECT_EQ(glob("m/f.txt"), (Paths{"m/f.txt"}));
  EXPECT_EQ(glob("m/nope.txt"), Paths{});
  // A trailing slash after a regular file matches nothing.
  EXPECT_EQ(glob("m/e.md/"), Paths{});
  EXPECT_EQ(glob("[ab].md"), (Paths{"a.md", "b.md"}));
  // With a limit of 2 the callback returns false after the second match, and the walk ends there.
  EXPECT_EQ(glob("**/*.md", 2), (Paths{"B.md", "a.md"}));
}

TEST_F(GlobWalk, RecursionDoesNotFollowLinkedFolders) {
  put("real/a.md");
  stdfs::create_directory_symlink(root_, root_ + "/real/up");
  stdfs::create_directory_symlink(root_ + "/real", root_ + "/real/self");
  // The links themselves are folders and are reported; their contents are not walked.
  EXPECT_EQ(glob("**/*.md"), (Paths{"real/a.md"}));
  // The links are reported as folders, but nothing under them is.
  EXPECT_EQ(glob("**"), (Paths{"real", "real/self", "real/up"}));
  // One explicit level through a link is fine.
  EXPECT_EQ(glob("real/self/*.md"), (Paths{"real/self/a.md"}));
}

TEST_F(GlobWalk, RelativePatternsStartInTheCurrentFolder) {
  put("sub/a.md");
  const stdfs::path before = stdfs::current_path();
  // Changes the working directory of the whole process; it is restored before any assertion runs.
  stdfs::current_path(root_);
  std::vector<std::string> found;
  PathPattern::compile("sub/*.md")->walk([&](const std::string& path) {
    found.push_back(path);
    return true;
  });
  stdfs::current_path(before);
  // Paths found from a relative pattern stay relative to the working directory.
  EXPECT_EQ(found, (Paths{"sub/a.md"}));
}

}  // namespace
}  // namespace support::glob
