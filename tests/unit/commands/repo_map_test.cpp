#include "commands/repo_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands/repo_map_graph.h"
#include "commands/repo_map_imports.h"
#include "commands/repo_map_tree.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// A scratch folder for one test's tree.
class ScratchTree {
 public:
  [[nodiscard]] std::string root() const { return root_.path().string(); }

  void put(const std::string& relative, std::string_view bytes = "") const {
    stdfs::path path = root_ / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  test_support::TempDir root_{"repo-map"};
};

std::vector<std::string> paths_of(const std::vector<RepoMapEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.path);
  return out;
}

// "from -> to" for every import edge of the tree.
std::set<std::string> edges_of(const std::string& root) {
  Tree tree = walk_tree(root, 2).value();
  NodeIndex index(tree.nodes);
  auto imports = scan_imports(tree, index, 2).value();
  std::set<std::string> out;
  for (std::size_t m = 0; m < imports.size(); ++m)
    for (auto target : imports[m]) out.insert(tree.nodes[m] + " -> " + tree.nodes[target]);
  return out;
}

// The paths that `text`, the content of `node`, imports among `nodes`.
std::set<std::string> imports_of(const std::vector<std::string>& nodes, const std::string& node,
                                 std::string_view text) {
  NodeIndex index(nodes);
  std::set<std::string> out;
  for (auto id : extract_imports(source_kind(node), node, text, index)) out.insert(nodes[id]);
  return out;
}

TEST(RepoMapPaths, FileExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"src/app.ts", "ts"},          {"a/b.tar.gz", "gz"},
      {"Makefile", std::nullopt},    {".env", std::nullopt},
      {"dir/.bashrc", std::nullopt}, {".x.rs", "rs"},
      {"a/..", std::nullopt},        {"name.", ""},
      {"a.b/c", std::nullopt},       {"lib.rs/", "rs"},
      {"bad.\xFF", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
}

TEST(RepoMapPaths, NormalizePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"src/./a/../b.ts", "src/b.ts"}, {"../../x", "x"},     {"a//b/", "a/b"},
      {"/abs/./p", "abs/p"},           {"a/b/../../..", ""}, {".", ""},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalize_path(path), normal) << path;
}

TEST(RepoMapImports, ScriptSpecifiersResolveToTheFirstCandidate) {
  const std::vector<std::string> nodes = {
      "a.ts",        "b.ts",  "b/index.ts", "lib/util.js", "lib/index.tsx",
      "c/index.mjs", "d.cjs", "x/y.jsx",    "e.js",        "e.ts"};
  struct Case {
    std::string node, text;
    std::set<std::string> imports;
  };
  const Case cases[] = {
      {"a.ts", "import { b } from './b';", {"b.ts"}},  // b.ts before b/index.ts
      {"a.ts", "import e from './e'", {"e.ts"}},       // .ts before .js
      {"x/y.jsx", "const u = require( '../lib/util' );", {"lib/util.js"}},
      {"x/y.jsx", "const l = () => import(\"../lib\");", {"lib/index.tsx"}},
      {"a.ts", "export * from './c'", {"c/index.mjs"}},
      {"x/y.jsx", "require('..\\d.cjs')", {"d.cjs"}},            // "\" counts as "/"
      {"x/y.jsx", "import d from '../../../d.cjs'", {"d.cjs"}},  // ".." above the root is dropped
      {"a.ts", "import React from 'react';\nimport m from './missing';", {}},
      {"a.ts", "export {\n  b,\n}\n  from './b';", {"b.ts"}},  // a statement over several lines
      {"a.ts",
       "\xC2\xA0\xE3\x80\x80import b from './b'",
       {"b.ts"}},                                          // any white space before the word
      {"a.ts", "const s = \"import x from './b'\";", {}},  // not at a line start
      {"a.ts",
       "import b from './b'; import d from './d.cjs';",
       {"b.ts"}},                                        // the second is mid-line
      {"a.ts", "important from './b'", {"b.ts"}},        // the word needs no boundary
      {"a.ts", "export * from\"./b'", {"b.ts"}},         // either quote on either side
      {"a.ts", "export const x = 1;\nlet f = 1\n", {}},  // export without a from
      {"a.ts",
       "export function f() {}\nconst s = \"from './d.cjs'\";\nimport z from './b';",
       {"d.cjs", "b.ts"}},
  };
  for (const auto& c : cases) EXPECT_EQ(imports_of(nodes, c.node, c.text), c.imports) << c.text;

  // A file without extension wins over b.ts, since the bare name is the first candidate.
  std::vector<std::string> with_bare = nodes;
  with_bare.push_back("b");
  EXPECT_EQ(imports_of(with_bare, "a.ts", "import b from './b'"), std::set<std::string>{"b"});
}

TEST(RepoMapImports, RustUseAndModLines) {
  const std::vector<std::string> nodes = {"src/lib.rs",
                                          "src/main.rs",
                                          "src/net.rs",
                                          "src/net/mod.rs",
                                          "src/io/mod.rs",
                                          "src/io/file.rs",
                                          "src/io/sub/deep.rs",
                                          "crates/k/src/main.rs",
                                          "crates/k/src/cfg.rs",
                                          "tools/gen.rs",
                                          "util.rs"};
  struct Case {
    std::string node, text;
    std::set<std::string> imports;
  };
  const Case cases[] = {
      {"src/lib.rs", "use crate::net::Client;", {"src/net.rs"}},
      {"src/lib.rs", "use crate::io::File;", {"src/io/mod.rs"}},  // only the folder form exists
      {"src/lib.rs", "use crate::net;", {}},  // a single part names the item only
      {"src/lib.rs", "    use crate::net::{A, B};", {"src/net.rs"}},
      {"src/lib.rs",
       "use std::io::Read;\nuse crate::net::Client;",
       {"src/net.rs"}},                                               // a line that fails
      {"src/main.rs", "mod net;", {"src/net.rs", "src/net/mod.rs"}},  // both forms
      {"src/main.rs", "pub mod io ;\nmod missing;", {"src/io/mod.rs"}},
      {"src/main.rs", "mod net { }", {}},
      {"src/lib.rs", "use\n  crate::net::Client;", {"src/net.rs"}},
      {"src/main.rs", "pub\tmod\xC2\xA0io\xE3\x80\x80;", {"src/io/mod.rs"}},  // any white space
      {"crates/k/src/main.rs", "use crate::cfg::Config;", {"crates/k/src/cfg.rs"}},
      {"src/io/sub/deep.rs", "use super::file::F;", {"src/io/file.rs"}},
      {"src/io/mod.rs", "use self::file::F;", {"src/io/file.rs"}},
      {"tools/gen.rs", "use crate::util::X;", {"util.rs"}},  // no "src": the crate root is the top
  };
  for (const auto& c : cases) EXPECT_EQ(imports_of(nodes, c.node, c.text), c.imports) << c.text;
}

TEST(RepoMapImports, PythonModules) {
  struct Case {
    std::vector<std::string> nodes;
    std::string dots, module, node;
    std::optional<std::string> found;
  };
  const std::vector<std::string> all = {"util.py",    "util/__init__.py", "src/util.py",
                                        "pkg/mod.py", "pkg/helpers.py",   "pkg/sub/__init__.py",
                                        "app/main.py"};
  const Case cases[] = {
      {all, "..", "util", "pkg/mod.py", "util.py"},
      {{"util/__init__.py", "src/util.py", "pkg/mod.py"},
       "..",
       "util",
       "pkg/mod.py",
       "util/__init__.py"},
      {{"src/util.py", "pkg/mod.py"}, "..", "util", "pkg/mod.py", "src/util.py"},
      {all, ".", "helpers", "pkg/mod.py", "pkg/helpers.py"},
      {all, ".", "sub", "pkg/mod.py", "pkg/sub/__init__.py"},
      {all, "...", "util", "pkg/mod.py", std::nullopt},  // above the root
      {all, "", "pkg.helpers", "app/main.py", "pkg/helpers.py"},
      {all, "..", "nothing", "pkg/mod.py", std::nullopt},
  };
  for (const auto& c : cases) {
    NodeIndex index(c.nodes);
    auto id = resolve_import(c.dots, c.module, c.node, index);
    EXPECT_EQ(id ? std::optional<std::string>(c.nodes[*id]) : std::nullopt, c.found)
        << c.dots << c.module;
  }
  EXPECT_EQ(imports_of(all, "pkg/mod.py",
                       "fromage = 1\nfrom .helpers import a\nimport pkg.sub\n  from ..util import "
                       "z\nfrom . import x\n"),
            (std::set<std::string>{"pkg/helpers.py", "pkg/sub/__init__.py", "util.py"}));
  EXPECT_EQ(imports_of(all, "pkg/mod.py",
                       "from\xC2\xA0..util\xE3\x80\x80import z\nimport\xC2\xA0pkg.helpers"),
            (std::set<std::string>{"pkg/helpers.py", "util.py"}));
}

TEST(RepoMapWalk, SkipsNamedAndHiddenEntriesAndLinks) {
  ScratchTree tree;
  for (const char* path :
       {"node_modules/x.js", ".git/config", ".env", "src/.hidden.ts", "src/app.ts", "README.md",
        "lib/build/gen.ts", "venv/bin/a.py", "docs/out/x.md", "keep/target.txt", "dist",
        "a/__pycache__/m.pyc", "coverage/lcov.info"})
    tree.put(path, "x");
  stdfs::create_symlink(tree.root() + "/src/app.ts", tree.root() + "/link.ts");
  stdfs::create_directory_symlink(tree.root() + "/src", tree.root() + "/linkdir");
  const std::set<std::string> expected = {"README.md", "src/app.ts", "keep/target.txt"};
  auto nodes = walk_tree(tree.root(), 3).value().nodes;
  EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()), expected);
  EXPECT_EQ(nodes.size(), expected.size());

  // A root that is itself a link is followed, and the paths stay relative to it.
  std::string link = tree.root() + "-link";
  stdfs::create_directory_symlink(tree.root(), link);
  auto through_link = paths_of(build_repo_map(link, std::nullopt, 200).value());
  stdfs::remove(link);
  EXPECT_EQ(std::set<std::string>(through_link.begin(), through_link.end()), expected);
  EXPECT_TRUE(build_repo_map(tree.root() + "/README.md", std::nullopt, 20)
                  .value()
                  .empty());  // not a folder
}

TEST(RepoMapWalk, NamesThatAreNotUtf8AreShownWithReplacements) {
  ScratchTree tree;
  tree.put("ok.ts", "import a from './bad\xEF\xBF\xBD';");
  // Each is read at its shown path, which does not exist, so none of them imports anything;
  // the second keeps its length when shown, the third is "a/b.ts".
  tree.put("bad\xFF.ts", "import o from './ok';");
  tree.put("t\xF0\x9F\x98.ts", "import o from './ok';");
  tree.put("a\\b.ts", "import o from './ok';");
  tree.put("\xBD.ts",
           "import o from './ok';");  // shown as "\xEF\xBF\xBD.ts", which ends in its own bytes
  tree.put("x\xFE.ts");               // two files shown alike are one node
  tree.put("x\xFF.ts");
  auto nodes = walk_tree(tree.root(), 1).value().nodes;
  EXPECT_EQ(nodes.size(), 6u);
  EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()),
            (std::set<std::string>{"ok.ts", "bad\xEF\xBF\xBD.ts", "t\xEF\xBF\xBD.ts", "a/b.ts",
                                   "\xEF\xBF\xBD.ts", "x\xEF\xBF\xBD.ts"}));
  EXPECT_EQ(edges_of(tree.root()), std::set<std::string>{"ok.ts -> bad\xEF\xBF\xBD.ts"});
}

TEST(RepoMapScan, ReadsSourceFilesOfAtMost512KiBThatAreUtf8) {
  ScratchTree tree;
  const std::string import_a = "import a from './a';\n";
  tree.put("a.ts");
  tree.put("exact.ts", import_a + std::string(524'288 - import_a.size(), ' '));
  tree.put("big.ts", import_a + std::string(600'000 - import_a.size(), ' '));
  tree.put("bad.ts", import_a + "\xFF");
  tree.put("notes.txt", import_a);
  tree.put("main.go", import_a);
  EXPECT_EQ(edges_of(tree.root()), std::set<std::string>{"exact.ts -> a.ts"});
}

TEST(RepoMapRank, ScoresFlowToImportedFiles) {
  EXPECT_TRUE(rank_nodes(build_import_graph({})).empty());
  // a -> b, c -> b. The fixed point solves x = 0.05 + 0.85 y / 3 and 2x + y = 1 (a, c at x,
  // b at y): x = 0.333333 / 1.566667 = 0.2127660, y = 0.5744681.
  std::vector<std::vector<std::uint32_t>> imports = {{1}, {}, {1}};
  ImportGraph graph = build_import_graph(imports);
  EXPECT_EQ(graph.importers, (std::vector<std::uint32_t>{0, 2}));
  auto scores = rank_nodes(graph);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_NEAR(scores[0], 0.2127660, 1e-5);
  EXPECT_NEAR(scores[1], 0.5744681, 1e-5);
  EXPECT_EQ(scores[0], scores[2]);  // the same sums in the same order
  EXPECT_NEAR(scores[0] + scores[1] + scores[2], 1.0, 1e-9);
}

TEST(RepoMapBuild, OrderByScoreThenPath) {
  ScratchTree tree;
  tree.put("c.ts", "import b from './b';");
  tree.put("a.ts", "import b from './b';");
  tree.put("b.ts");
  tree.put("z.md");
  tree.put("y.md");
  auto entries = build_repo_map(tree.root(), std::nullopt, 20).value();
  EXPECT_EQ(paths_of(entries), (std::vector<std::string>{"b.ts", "a.ts", "c.ts", "y.md", "z.md"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_GT(entries[0].score, entries[1].score);
  for (std::size_t i = 2; i < entries.size(); ++i) EXPECT_EQ(entries[i].score, entries[1].score);
  EXPECT_EQ(paths_of(build_repo_map(tree.root(), std::nullopt, 2).value()),
            (std::vector<std::string>{"b.ts", "a.ts"}));
}

TEST(RepoMapBuild, QueryFilterLowerCasesBothSides) {
  ScratchTree tree;
  for (const char* path : {"src/app.ts", "src/\xC3\x84rger.ts", "docs/my app.md", "lib/x.ts"})
    tree.put(path);
  auto listed = [&](std::optional<std::string> query) {
    auto paths = paths_of(build_repo_map(tree.root(), query, 20).value());
    return std::set<std::string>(paths.begin(), paths.end());
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(listed("Src/"), (Set{"src/app.ts", "src/\xC3\x84rger.ts"}));
  EXPECT_EQ(listed(" \t "),
            (Set{"src/app.ts", "src/\xC3\x84rger.ts", "docs/my app.md", "lib/x.ts"}));
  EXPECT_EQ(listed(" app"), (Set{"docs/my app.md"}));  // the space is part of the query
  EXPECT_EQ(listed("\xC3\xA4RGER"), (Set{"src/\xC3\x84rger.ts"}));  // äRGER
  EXPECT_EQ(listed("nothing"), Set{});
}

TEST(RepoMapBuild, LimitIsClamped) {
  EXPECT_EQ(repo_map_limit(std::nullopt), 20u);
  EXPECT_EQ(repo_map_limit(0), 1u);
  EXPECT_EQ(repo_map_limit(7), 7u);
  EXPECT_EQ(repo_map_limit(500), 200u);
}

TEST(RepoMapSnippet, LeadingCommentsOrTheFirstLineOfCode) {
  const std::string e_acute_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::string line_57 = "// " + std::string(57, 'x');  // 60 bytes
  struct Case {
    std::string content, snippet;
  };
  const Case cases[] = {
      {"// hello\n// world\nconst x = 1;\n", "// hello // world"},
      {"\n\n  const x = 1;  \nmore", "const x = 1;"},
      {"# Title\n\nText\n", "# Title"},
      {"#!/usr/bin/env python\n\"\"\"Doc.\"\"\"\nimport os",
       "#!/usr/bin/env python \"\"\"Doc.\"\"\""},
      {"/* a\n * b\n */\ncode", "/* a * b */"},
      {"", ""},
      {"\r\n// crlf\r\ncode\r\n", "// crlf"},
      {std::string(39, '\n') + "// in", "// in"},
      {std::string(40, '\n') + "// late", ""},  // only the first 40 lines count
      {line_57 + "\n" + line_57 + "\n" + line_57 + "\n",
       line_57 + " " + line_57},  // 121 bytes: enough
      // 204 bytes; byte 160 is inside an "é", so the cut falls one byte earlier.
      {"// " + e_acute_100 + "\n", "// " + e_acute_100.substr(0, 156) + "\xE2\x80\xA6"},
      {std::string(200, 'a'), std::string(160, 'a') + "\xE2\x80\xA6"},
      {"// ok\n\xFF", ""},
  };
  ScratchTree tree;
  for (const auto& c : cases) {
    tree.put("f", c.content);
    EXPECT_EQ(file_snippet(tree.root() + "/f"), c.snippet) << c.content.substr(0, 80);
  }
  EXPECT_EQ(file_snippet(tree.root() + "/missing"), "");
}

TEST(RepoMapSnippet, WholeFileMustBeUtf8EvenPastWhatIsRead) {
  ScratchTree tree;
  // A character across the boundary of the pieces the file is read in is still valid.
  std::string text =
      "// ok\n" + std::string(65'536 - 6 - 1, 'x') + "\xC3\xA9" + std::string(100'000, 'y');
  tree.put("long.txt", text);
  EXPECT_EQ(file_snippet(tree.root() + "/long.txt"), "// ok");
  tree.put("late-bad.txt", text + "\xC3");
  EXPECT_EQ(file_snippet(tree.root() + "/late-bad.txt"), "");
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(text);
  return out;
}

// The snippet as its rule reads, from the whole file in memory: what the bounded read must match.
std::string whole_file_snippet(const std::string& content) {
  if (!support::text::is_valid_utf8(content)) return "";
  std::string snippet;
  std::size_t start = 0;
  for (std::size_t counted = 0; start < content.size() && counted < 40; ++counted) {
    std::size_t end = std::min(content.find('\n', start), content.size());
    std::string_view line = std::string_view(content).substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = support::text::trim_unicode(line);
    if (line.empty()) continue;
    if (line.starts_with("//") || line.starts_with("#") || line.starts_with("/*") ||
        line.starts_with("*") || line.starts_with(R"(""")")) {
      snippet.append(line).append(" ");
      if (snippet.size() >= 121) break;
      continue;
    }
    if (snippet.empty()) snippet = line;
    break;
  }
  if (snippet.size() > 160) {
    std::size_t cut = 160;
    while (cut > 0 && (static_cast<unsigned char>(snippet[cut]) & 0xC0) == 0x80) --cut;
    snippet.resize(cut);
    snippet += "\xE2\x80\xA6";
  }
  return std::string(support::text::trim_unicode(snippet));
}

// Files far longer than what their snippet keeps: long runs of white space before, inside and
// after a line's text, characters across the 64 KiB pieces the file is read in, and bytes that
// are not UTF-8 long after the snippet is settled. Each must give what the whole file gives.
TEST(RepoMapSnippet, LongLinesGiveWhatTheWholeFileGives) {
  constexpr std::size_t piece = 65'536;
  const std::string mib_spaces(1 << 20, ' ');
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string ideographic_space = "\xE3\x80\x80";  // U+3000, white space
  const std::string grin = "\xF0\x9F\x98\x80";           // U+1F600, four bytes
  struct Case {
    std::string name, content;
    std::optional<std::string> snippet;  // when given, also what the whole file gives
  };
  std::vector<Case> cases = {
      {"inner run", "//" + mib_spaces + "x", "//" + std::string(158, ' ') + ellipsis},
      {"trailing run", "//" + mib_spaces + "\ncode", "//"},
      {"trailing run of all kinds",
       "// a" + repeated("\t \v\f" + ideographic_space + "\xC2\xA0\xC2\x85", 150'000) +
           "\r\n// b\ncode",
       "// a // b"},
      {"leading run", mib_spaces + "x", "x"},
      {"leading run of wide white space", repeated(ideographic_space, 400'000) + "\xE2\x80\xA8# t",
       "# t"},
      {"lines of white space", repeated(mib_spaces + "\n", 39) + "# forty\n# forty-one", "# forty"},
      {"forty long comment lines", repeated("#" + mib_spaces + "\n", 40) + "# late",
       repeated("# ", 39) + "#"},
      // The space after a comment line counts: 159 bytes stay whole, 160 are cut.
      {"159 bytes then white space", "// " + std::string(156, 'x') + mib_spaces + "\n",
       "// " + std::string(156, 'x')},
      {"160 bytes then white space", "// " + std::string(157, 'x') + mib_spaces + "\n",
       "// " + std::string(157, 'x') + ellipsis},
      {"160 bytes of code then white space", std::string(160, 'x') + mib_spaces + "\n",
       std::string(160, 'x')},
      {"161 bytes then white space", "// " + std::string(158, 'x') + mib_spaces,
       "// " + std::string(157, 'x') + ellipsis},
      {"161 bytes then wide white space",
       "// " + std::string(158, 'x') + repeated(ideographic_space, 100'000) + "\n// more",
       "// " + std::string(157, 'x') + ellipsis},
      {"text after a run that passes the cut", "// " + std::string(150, 'x') + mib_spaces + "y",
       "// " + std::string(150, 'x') + std::string(7, ' ') + ellipsis},
      {"code line", mib_spaces + std::string(300, 'a') + "\n", std::string(160, 'a') + ellipsis},
      {"short comments then a long one", "# a\n# b\n" + std::string("# ") + std::string(300, 'c'),
       "# a # b # " + std::string(150, 'c') + ellipsis},
      {"NUL bytes", std::string(200'000, '\0'), std::string(160, '\0') + ellipsis},
      {"NUL bytes after a comment", "// c\n" + std::string(200'000, '\0'), "// c"},
      {"not UTF-8 far past the 40 lines",
       "// ok\n" + repeated("line\n", 1000) + std::string(300'000, 'y') + "\xFF", ""},
      {"not UTF-8 after a long run", "// a" + mib_spaces + "\xC0\x80", ""},
      {"a surrogate past the first piece", "// a\n" + mib_spaces + "\xED\xA0\x80", ""},
      {"a sequence cut short at the end", "// ok\n\xE2\x82", ""},
  };
  // Each character of interest across, before and after a piece boundary.
  for (std::size_t shift = 0; shift < 5; ++shift) {
    const std::string at = fmt::format(" (shift {})", shift);
    cases.push_back({"wide white space at a boundary" + at,
                     std::string(piece - shift, ' ') + ideographic_space + grin + " x",
                     grin + " x"});
    cases.push_back({"kept text at a boundary" + at,
                     std::string(piece - 2 - shift, ' ') + "//" + repeated(grin, 50),
                     "//" + repeated(grin, 39) + ellipsis});
    cases.push_back({"trailing wide white space at a boundary" + at,
                     "// a" + std::string(piece - 4 - shift, ' ') + ideographic_space + "\n// b",
                     "// a // b"});
    cases.push_back({"text after trailing wide white space at a boundary" + at,
                     "// a" + std::string(piece - 4 - shift, ' ') + ideographic_space + "b",
                     "// a" + std::string(156, ' ') + ellipsis});
    cases.push_back({"the cut at a boundary" + at,
                     std::string(piece - 160 - shift, ' ') + "// " + repeated("\xC3\xA9", 100),
                     "// " + repeated("\xC3\xA9", 78) + ellipsis});
    cases.push_back({"a line feed at a boundary" + at,
                     std::string(piece - 1 - shift, ' ') + "\n# x" + std::string(shift, ' ') +
                         "\n" + std::string(piece, ' ') + "y",
                     "# x"});
    cases.push_back({"a sequence cut short at a boundary" + at,
                     std::string(piece - shift, ' ') + "\xE2\x82" + "x", ""});
  }
  ScratchTree tree;
  for (const auto& c : cases) {
    tree.put("f", c.content);
    const std::string whole = whole_file_snippet(c.content);
    if (c.snippet) {
      EXPECT_EQ(whole, *c.snippet) << c.name;
    }
    EXPECT_EQ(file_snippet(tree.root() + "/f"), whole) << c.name;
  }
}

// A size from /proc/self/status in KiB (VmRSS, VmHWM); -1 when it is not there.
long status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stol(line.substr(name.size() + 1));
  return -1;
}

// The peak resident size of this process in KiB, reset to its current size first where the
// system allows, so that what an earlier test held does not hide growth.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmHWM");
}

// What this process has read through read(2) and its kin so far ("rchar"), any file.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST(RepoMapSnippet, AFileWithoutLineFeedsIsReadInBoundedMemory) {
  ScratchTree tree;
  const std::string path = tree.root() + "/weights.bin";
  tree.put("weights.bin", "// w");
  stdfs::resize_file(path, std::uintmax_t{1} << 30);  // a hole of NUL bytes: 1 GiB, one line
  const long before = reset_peak_kib();
  ASSERT_GT(before, 0);
  EXPECT_EQ(file_snippet(path), "// w" + std::string(156, '\0') + "\xE2\x80\xA6");
  const long grown = status_kib("VmHWM") - before;
  EXPECT_LT(grown, 64 * 1024) << "peak resident size grew by " << grown << " KiB";
}

// A stop asked for while a file is being read ends the read within a piece, and the map fails
// as stopped. The file's first 40 lines are short, so only the read itself goes on.
TEST(RepoMapBuild, StopsInsideALongRead) {
  ScratchTree tree;
  tree.put("big.txt", repeated("# line\n", 40));
  stdfs::resize_file(tree.root() + "/big.txt", std::uintmax_t{32} << 30);
  constexpr std::uint64_t under_way = 256 << 20;
  std::stop_source gone;
  std::uint64_t read_at_stop = 0;
  std::jthread watcher([&](const std::stop_token& done) {
    const std::uint64_t start = bytes_read_so_far();
    while (!done.stop_requested()) {
      if (const std::uint64_t now = bytes_read_so_far(); now - start > under_way) {
        read_at_stop = now;
        gone.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto result = build_repo_map(tree.root(), std::nullopt, 20, {.cancel = gone.get_token()});
  const std::uint64_t read_after = bytes_read_so_far();
  watcher.request_stop();
  watcher.join();
  ASSERT_TRUE(gone.stop_requested()) << "the read ended before it was under way";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, support::ErrorKind::stopped);
  EXPECT_EQ(result.error().message, "stopped");
  EXPECT_LT(read_after - read_at_stop, std::uint64_t{64} << 20);
  // Given a signalled token, the snippet read stops too, with nothing to show.
  EXPECT_EQ(file_snippet(tree.root() + "/big.txt", gone.get_token()), "");
}

// What is not a regular file has no snippet, and opening it does not wait: a FIFO without a
// writer (as a file of the tree may become between the walk and the read), a device that never
// ends, a folder.
TEST(RepoMapSnippet, OnlyRegularFilesAreRead) {
  ScratchTree tree;
  const std::string fifo = tree.root() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", tree.root() + "/zero");
  tree.put("dir/a.txt", "// a");
  for (const std::string& path : {fifo, tree.root() + "/zero", tree.root() + "/dir"})
    EXPECT_EQ(file_snippet(path), "") << path;
  EXPECT_EQ(file_snippet(tree.root() + "/dir/a.txt"), "// a");
}

// Runs the command on an event loop of its own.
CommandResult run_command(json args, std::stop_token client_gone = {}) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, repo_map(std::move(args), nullptr, client_gone),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(RepoMapCommand, ArgumentErrors) {
  ScratchTree tree;
  tree.put("file.txt");
  const std::string dir = tree.root();
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "invalid type: null, expected struct RepoMapArgs"},
      {json::object(), "workingDirectory is required"},
      {{{"workingDirectory", nullptr}, {"query", "x"}}, "workingDirectory is required"},
      {{{"workingDirectory", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"workingDirectory", "/nonexistent/x"}},
       "workingDirectory is not a directory: /nonexistent/x"},
      {{{"workingDirectory", dir + "/file.txt"}},
       "workingDirectory is not a directory: " + dir + "/file.txt"},
      {{{"workingDirectory", dir}, {"limit", -1}}, "invalid value: integer `-1`, expected usize"},
      {{{"workingDirectory", dir}, {"limit", 1.5}},
       "invalid type: floating point `1.5`, expected usize"},
      {{{"workingDirectory", std::string("a\0b", 3)}},
       "workingDirectory must not contain NUL characters"},
      {json::array({dir, nullptr, 1, 2}), "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto result = run_command(c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(RepoMapCommand, Reply) {
  ScratchTree tree;
  EXPECT_EQ(run_command({{"workingDirectory", tree.root()}}).value().dump(),
            R"({"count":0,"files":[]})");
  tree.put("src/app.ts", "// The app.\nimport u from './util';\n");
  tree.put("src/util.ts", "export const u = 1;\n");
  json reply = run_command({{"workingDirectory", tree.root()}, {"limit", 0}}).value();
  ASSERT_EQ(reply["count"], 1);
  EXPECT_EQ(reply["files"][0]["path"], "src/util.ts");
  EXPECT_EQ(reply["files"][0]["snippet"], "export const u = 1;");
  EXPECT_TRUE(reply["files"][0]["score"].is_number_float());
  // The array form, with a query.
  json by_array = run_command(json::array({tree.root(), "APP"})).value();
  ASSERT_EQ(by_array["count"], 1);
  EXPECT_EQ(by_array["files"][0]["snippet"], "// The app.");
  EXPECT_EQ(by_array["files"][0].dump().find(R"({"path":)"), 0u);  // keys in sorted order
}

// Work for a client that has gone stops, at each phase, and the command fails with 500.
TEST(RepoMapCommand, StopsWhenItsClientHasGone) {
  ScratchTree tree;
  for (int i = 0; i < 300; ++i)
    tree.put(fmt::format("d{}/m{}.ts", i % 7, i), fmt::format("import x from '../d0/m{}';", i / 2));
  std::stop_source gone;
  gone.request_stop();
  auto walked = walk_tree(tree.root(), 4, gone.get_token());
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, support::ErrorKind::stopped);
  Tree whole = walk_tree(tree.root(), 4).value();
  NodeIndex index(whole.nodes);
  auto scanned = scan_imports(whole, index, 4, gone.get_token());
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, support::ErrorKind::stopped);
  auto result = run_command({{"workingDirectory", tree.root()}}, gone.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 500);
  EXPECT_EQ(result.error().message, "repo_map task: stopped");
  // A token that is never signalled changes nothing.
  std::stop_source staying;
  EXPECT_EQ(run_command({{"workingDirectory", tree.root()}}, staying.get_token()).value(),
            run_command({{"workingDirectory", tree.root()}}).value());
}

}  // namespace
}  // namespace nimo_bridge::commands
