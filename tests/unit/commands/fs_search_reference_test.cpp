// fs_search against a plain reference: one thread walking depth first with std::filesystem,
// each file read whole and matched line by line by the same regex. The fast search (a parallel
// walk, literal prefilters, a reply written as text) must give the very same bytes, including
// where max_results cuts the walk off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/filesystem.h"
#include "commands/fs_search_walk.h"
#include "support/files.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace nimo_bridge::commands {
namespace {

using test_support::put;

namespace stdfs = std::filesystem;
using nlohmann::json;

// The reply as the definition gives it, as JSON text, or "error: " and the 400's message.
std::string reference_search(const std::string& root, const std::string& pattern,
                             std::optional<std::uint32_t> max_results) {
  auto regex = support::Regex::compile(pattern);
  if (!regex) return "error: invalid regex: " + regex.error().message;
  const std::size_t limit = max_results.value_or(50);
  json results = json::array();
  std::optional<std::string> error;

  // Whether the walk goes on after `path`.
  auto visit = [&](const std::string& path) {
    if (results.size() >= limit || error) return false;
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return true;
    const auto size = stdfs::file_size(path, ec);
    if (!ec && size > 1'000'000) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = std::move(read).str();
    if (!support::text::is_valid_utf8(text)) return true;
    json matches = json::array();
    std::size_t number = 0;
    std::string_view rest = text;
    while (!rest.empty() && matches.size() < 10) {
      const std::size_t newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(newline == rest.npos ? rest.size() : newline + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      auto found = regex->search(line);
      if (!found) {
        error = "regex too costly: " + found.error().message + " (in " +
                support::text::lossy_utf8(path) + ")";
        return false;
      }
      if (!*found) continue;
      std::size_t cut = std::min<std::size_t>(line.size(), 200);
      while (cut < line.size() && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
      matches.push_back(json{{"line", number}, {"text", std::string(line.substr(0, cut))}});
    }
    if (!matches.empty())
      results.push_back(json{{"file", support::text::lossy_utf8(path)}, {"matches", matches}});
    return true;
  };
  std::function<bool(const std::string&, int)> below = [&](const std::string& folder, int depth) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return true;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string path = support::text::join_path(folder, it->path().filename().native());
      if (!visit(path)) return false;
      std::error_code type_ec;
      if (depth < 8 && it->is_directory(type_ec) && !it->is_symlink(type_ec))
        if (!below(path, depth + 1)) return false;
    }
    return true;
  };
  if (visit(root)) below(root, 1);
  if (error) return "error: " + *error;
  return support::json::dump_compact(json{{"count", results.size()}, {"results", results}});
}

std::string fast_search(const std::string& root, const std::string& pattern,
                        std::optional<std::uint32_t> max_results) {
  json args{{"path", root}, {"pattern", pattern}};
  if (max_results) args["max_results"] = *max_results;
  auto reply = fs_search_text(args);
  return reply ? *reply : "error: " + reply.error().message;
}

// The walk itself with every thread working from the start, as a large search has them; the
// command lets a search run alone for its first moment, which covers a small tree whole.
std::string parallel_search(const std::string& root, const std::string& pattern,
                            std::optional<std::uint32_t> max_results) {
  auto regex = support::Regex::compile(pattern);
  if (!regex) return "error: invalid regex: " + regex.error().message;
  TreeSearch found = search_tree(root, *regex,
                                 TreeSearchLimits{.max_results = max_results.value_or(50),
                                                  .threads = 8,
                                                  .alone_for = std::chrono::microseconds(0)});
  return found.error ? "error: " + *found.error : found.reply;
}

// Lines that the patterns below find, miss, or find only by Unicode rules: "\u212A" (Kelvin
// sign) and "\u017F" (long s) fold to ASCII letters under (?i), Arabic digits are \d, "é" is \w.
const std::vector<std::string> vocabulary = {
    "needle in the hay",
    "Needle",
    "NEEDLE 42",
    "needles and pins",
    "haystack only",
    "nothing to see",
    "un café noir",
    "plain cafe 12",
    "caf",
    "stra\u00dfe",
    "STRA\u1e9eE",
    "\u212Aelvin scale",
    "kelvin",
    "\u017Ftraße",
    "prix \u0661\u0662\u0663",
    "a\u00a0b",
    "",
    "\t tab\tseparated",
    "quote \" and backslash \\ here",
    "control \x01 byte",
    "needleneedle",
    "ne.dle",
    "neeeedle",
    "{}[]()",
};

// A tree of a few thousand files: nested folders deeper than the walk goes, hidden files and
// folders, files over and at the size limit, files that are not UTF-8, links, a FIFO, names that
// need escaping, and lines long enough to be cut inside a character.
void make_tree(const stdfs::path& root) {
  std::mt19937 random(20261216);
  auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
  auto file_text = [&] {
    std::string text;
    const std::size_t lines = pick(25);
    for (std::size_t i = 0; i < lines; ++i) {
      text += vocabulary[pick(vocabulary.size())];
      if (pick(9) == 0) text += " " + std::string(190 + pick(20), 'x') + "é needle";
      text += pick(5) == 0 ? "\r\n" : "\n";
    }
    if (pick(4) == 0 && !text.empty()) text.pop_back();  // no final line feed
    return text;
  };
  const std::vector<std::string> folder_names = {"src",   ".git", "node_modules", "docs",
                                                 "naïve", "a b",  ".hidden",      "lib"};
  int made = 0;
  std::function<void(const stdfs::path&, int)> fill = [&](const stdfs::path& folder, int depth) {
    const std::size_t files = 5 + pick(60);
    for (std::size_t i = 0; i < files; ++i) {
      std::string name = fmt::format("f{}{}", made++, pick(6) == 0 ? ".hidden" : ".txt");
      if (pick(10) == 0) name = "." + name;
      put(folder / name, file_text());
    }
    if (depth >= 3) return;
    const std::size_t subfolders = 2 + pick(4);
    for (std::size_t i = 0; i < subfolders; ++i)
      fill(folder / fmt::format("{}{}", folder_names[pick(folder_names.size())], made), depth + 1);
  };
  fill(root, 0);

  // Twelve levels, a match at each: the walk reports files down to the eighth.
  stdfs::path deep = root / "deep";
  for (int level = 1; level <= 12; ++level) {
    deep /= fmt::format("level{}", level);
    put(deep / "here.txt", fmt::format("needle at level {}\n", level));
  }
  // Many matches in one file, more than ten.
  std::string many;
  for (int i = 0; i < 30; ++i) many += fmt::format("needle {}\n", i);
  put(root / "many.txt", many);
  // The size limit: one byte over is skipped, exactly at it is searched.
  put(root / "big" / "over.txt", "needle\n" + std::string(1'000'001 - 7, 'x'));
  put(root / "big" / "exact.txt", "needle\n" + std::string(1'000'000 - 7, 'x'));
  // Not UTF-8, whatever else matches.
  put(root / "bin" / "image.bin", std::string("needle\n\xff\xfe\n", 10));
  put(root / "bin" / "cut.txt", std::string("needle caf\xc3", 11));
  // Names that JSON escapes, and one that is not UTF-8 (reported with U+FFFD).
  put(root / "names" / "quote\"back\\slash.txt", "needle\n");
  put(root / "names" / "line\nfeed.txt", "needle\n");
  put(root / "names" / "\xff\xfe.txt", "needle\n");
  put(root / "names" / "ünïcödé ☃.txt", "needle café\n");
  // Links: to a file (searched under the link's name), to a folder (reported by the walk but not
  // entered), dangling, and to itself.
  stdfs::create_symlink(root / "many.txt", root / "names" / "link-to-file");
  stdfs::create_symlink(root / "deep", root / "names" / "link-to-folder");
  stdfs::create_symlink(root / "gone", root / "names" / "dangling");
  stdfs::create_symlink(root / "names" / "loop", root / "names" / "loop");
  ::mkfifo((root / "names" / "fifo").c_str(), 0600);
  put(root / "names" / "empty.txt", "");
}

class FsSearchReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("fs-search-reference");
    make_tree(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string root() { return dir_->path().string(); }

  static test_support::TempDir* dir_;
};

test_support::TempDir* FsSearchReference::dir_ = nullptr;

TEST_F(FsSearchReference, SameReplyForEveryPatternAndLimit) {
  const std::vector<std::string> patterns = {
      "needle",             // a literal
      "ne.dle",             // a required literal on each side of a dot
      "needles?",           // the quantified letter is not required
      "café?",              // nor is a quantified character of two bytes
      "ne+dle",             // a repeated letter
      "needle|haystack",    // alternatives: nothing is required
      "(needle|hay)stack",  // a group, then a required literal
      "(?:nee)+dle",        //
      "(?i)needle",         // case folded
      "(?i)kelvin",         // folds to the Kelvin sign
      "(?i)STRASSE",        // no fold to two letters
      "(?i)\u017Ftra\u00dfe",
      "(?i)stra\u1e9ee",
      "\\bcaf\\w\\b",      // Unicode classes
      "\\d{3}",            //
      "^\\p{L}+ \\p{L}+",  //
      "a\\sb",             //
      "^$",                // empty lines
      "x*",                // every line of every file
      "\\t",               //
      "\"|\\\\",           // characters that JSON escapes
      "\\x01",             //
      "[Nn]eedle\\s+\\d",  //
      "(needle)\\1",       // a back reference
      "needle(?=s)",       // a lookahead
      "\\Qne.dle\\E",      // quoted
      "\\x{212A}elvin",    //
      "[{][}]",            //
      "a{2}",              //
      "nope-never-there",  //
  };
  const std::vector<std::optional<std::uint32_t>> limits = {std::nullopt, 0,   1,        7,
                                                            37,           400, 1'000'000};
  for (const auto& pattern : patterns) {
    for (const auto& limit : limits) {
      const std::string expected = reference_search(root(), pattern, limit);
      const std::string label = "pattern " + pattern + ", max_results " +
                                (limit ? std::to_string(*limit) : std::string("absent"));
      ASSERT_EQ(fast_search(root(), pattern, limit), expected) << label;
      ASSERT_EQ(parallel_search(root(), pattern, limit), expected) << label << ", all threads";
    }
  }
}

// A line on which the pattern costs too much ends the search with an error when the walk gets
// to its file before the limit, and not when the limit is reached first.
TEST_F(FsSearchReference, CostlyLineStopsTheSearchAtItsPlace) {
  test_support::TempDir dir("fs-search-costly");
  for (int i = 0; i < 40; ++i) put(dir / fmt::format("f{}.txt", i), "aaaac\n");
  put(dir / "slow.txt", std::string(100'000, 'a') + "cx\n");
  for (std::optional<std::uint32_t> limit :
       {std::optional<std::uint32_t>(), {0u}, {3u}, {39u}, {40u}, {41u}, {1000u}}) {
    const std::string expected = reference_search(dir.path().string(), "^(a|a)*c$", limit);
    const std::string label = limit ? std::to_string(*limit) : std::string("absent");
    EXPECT_EQ(fast_search(dir.path().string(), "^(a|a)*c$", limit), expected) << label;
    EXPECT_EQ(parallel_search(dir.path().string(), "^(a|a)*c$", limit), expected)
        << label << ", all threads";
  }
}

}  // namespace
}  // namespace nimo_bridge::commands
