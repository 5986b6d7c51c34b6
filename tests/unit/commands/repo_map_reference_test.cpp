// The repository map against a plain one-thread version of its definition, on a generated tree
// of a few thousand files: std::filesystem's recursive walk, every pattern searched over the
// whole text, ordered maps and sets for the graph, a full sort. The two must agree to the last
// bit of every score.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/repo_map.h"
#include "commands/repo_map_imports.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {
namespace {

namespace stdfs = std::filesystem;

// ---- the generated tree ----

struct Rng {
  // The only state: the same seed always yields the same sequence, and with it the same tree.
  std::uint64_t state;
  std::uint32_t below(std::uint32_t n) {
    // One step of a 64-bit linear congruential generator; the high bits are taken because the low
    // bits of such a generator repeat with short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The result lies in [0, n), so n must be nonzero.
    return static_cast<std::uint32_t>(state >> 33) % n;
  }
  // For example, chance(30) is true for 30 of the 100 possible values of below(100).
  bool chance(std::uint32_t percent) { return below(100) < percent; }
};

// Creates any missing parent folders so that generators can write at any depth; binary mode keeps
// the bytes exact, including invalid UTF-8.
void write(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A specifier for `target` (a path without its suffix) as seen from the folder `from`.
std::string specifier(const stdfs::path& from, const stdfs::path& target) {
  // Example: from packages/p0/src/d1 to packages/p0/src/d3/m4 gives ../d3/m4, which is kept as it
  // is; to packages/p0/src/d1/m2 it gives m2, which becomes ./m2 so that it reads as a relative
  // import.
  std::string relative = target.lexically_relative(from).generic_string();
  return relative.starts_with(".") ? relative : "./" + relative;
}

std::string body(Rng& rng, const char* comment) {
  std::string out;
  // Between 5 and 24 filler lines, about a fifth of them comments in the given style.
  for (std::uint32_t i = 0, lines = 5 + rng.below(20); i < lines; ++i)
    out += rng.chance(20) ? std::string(comment) + " note " + std::to_string(i) + "\n"
                          : "  value_" + std::to_string(i) + " = call(" +
                                std::to_string(rng.below(99)) + ");\n";
  return out;
}

// One package of 40 to 99 script files spread over six folders with mixed suffixes. The stem index
// can repeat within a folder under different suffixes, so the resolver's suffix order decides
// which file is found.
void script_package(const stdfs::path& root, Rng& rng, int number) {
  const std::array<const char*, 6> extensions = {"ts", "tsx", "js", "mjs", "cjs", "jsx"};
  std::vector<stdfs::path> stems;  // relative to root, without suffix
  std::vector<std::string> files;
  for (int i = 0, count = 40 + static_cast<int>(rng.below(60)); i < count; ++i) {
    stdfs::path dir = stdfs::path("packages") / ("p" + std::to_string(number)) / "src" /
                      ("d" + std::to_string(rng.below(6)));
    std::string stem = rng.chance(10) ? "index" : "m" + std::to_string(i);
    stems.push_back(dir / stem);
    files.push_back((dir / stem).string() + "." + extensions[rng.below(extensions.size())]);
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    stdfs::path here = stdfs::path(files[f]).parent_path();
    std::string text = rng.chance(50) ? "// package " + std::to_string(number) + " file " +
                                            std::to_string(f) + "\n"
                                      : "";
    for (std::uint32_t i = 0, imports = rng.below(8); i < imports; ++i) {
      const stdfs::path& target = stems[rng.below(static_cast<std::uint32_t>(stems.size()))];
      // Half the imports of an index file name only its folder, which resolution must complete to
      // folder/index.
      std::string spec = target.filename() == "index" && rng.chance(50)
                             ? specifier(here, target.parent_path())
                             : specifier(here, target);
      // The forms include a spaced require, a dynamic import, a re-export, a multi-line import
      // after non-ASCII bytes, two imports on one line, a path that resolves to nothing, and the
      // plain named import.
      switch (rng.below(10)) {
        case 0:
          text += "const m" + std::to_string(i) + " = require( '" + spec + "' );\n";
          break;
        case 1:
          text += "const lazy = () => import(\"" + spec + "\");\n";
          break;
        case 2:
          text += "export * from '" + spec + "';\n";
          break;
        case 3:
          text += "\n\xC2\xA0 import {\n  a,\n} from '" + spec + "';\n";
          break;
        case 4:
          text += "import a from '" + spec + "'; import b from './m0';\n";
          break;
        case 5:
          text += "import x from '" + spec + "/missing';\n";
          break;
        default:
          text += "import { v" + std::to_string(i) + " } from '" + spec + "';\n";
      }
    }
    // A bare package name has no leading dot and must be skipped.
    text += "import React from 'react';\n";
    if (rng.chance(30)) text += "export function main() {}\n";
    text += body(rng, "//");
    write(root / files[f], text);
  }
  write(root / "packages" / ("p" + std::to_string(number)) / "README.md",
        "# Package " + std::to_string(number) + "\n");
}

// A crate of 10 to 39 modules. lib.rs declares them all and uses two of them; the modules use one
// another through crate, super and self paths, sometimes indented, so each anchor is resolved from
// a different folder.
void rust_crate(const stdfs::path& root, Rng& rng, int number) {
  stdfs::path src = stdfs::path("crates") / ("c" + std::to_string(number)) / "src";
  std::vector<std::string> modules;
  for (int i = 0, count = 10 + static_cast<int>(rng.below(30)); i < count; ++i)
    modules.push_back("m" + std::to_string(i));
  std::string lib = "//! crate " + std::to_string(number) + "\n";
  for (const auto& m : modules) lib += (rng.chance(50) ? "pub mod " : "mod ") + m + ";\n";
  lib +=
      "use crate::" + modules[0] + "::Thing;\nuse crate::" + modules[1] + ";\n" + body(rng, "//");
  write(root / src / "lib.rs", lib);
  for (const auto& m : modules) {
    std::string text = "// module " + m + "\n";
    for (std::uint32_t i = 0, uses = rng.below(5); i < uses; ++i) {
      const std::string& other = modules[rng.below(static_cast<std::uint32_t>(modules.size()))];
      const char* anchor = std::array{"crate", "crate", "super", "self"}[rng.below(4)];
      text += std::string(rng.chance(20) ? "    " : "") + "use " + anchor + "::" + other +
              "::{A, B};\n";
    }
    // inner is never written, so this declaration must resolve to nothing.
    if (rng.chance(20)) text += "mod inner;\n";
    if (rng.chance(30)) text += "use std::fmt;\nmod tests {}\n";
    text += body(rng, "//");
    // A quarter of the modules live in m/mod.rs, which the resolver tries only after m.rs.
    write(root / src / (rng.chance(25) ? m + "/mod.rs" : m + ".rs"), text);
  }
}

// A service of four packages, each with an __init__.py and 5 to 19 modules. Its imports cover
// relative forms with one, two and three dots, absolute dotted imports, and an indented
// from-import followed by lines that merely begin like imports.
void python_service(const stdfs::path& root, Rng& rng, int number) {
  stdfs::path base = stdfs::path("services") / ("s" + std::to_string(number));
  std::vector<std::pair<std::string, std::string>> modules;  // (package, module)
  for (int p = 0; p < 4; ++p) {
    write(root / base / ("pkg" + std::to_string(p)) / "__init__.py", "\"\"\"Package.\"\"\"\n");
    for (int i = 0, count = 5 + static_cast<int>(rng.below(15)); i < count; ++i)
      modules.emplace_back("pkg" + std::to_string(p), "mod" + std::to_string(i));
  }
  for (const auto& [package, module] : modules) {
    std::string text =
        rng.chance(50) ? "\"\"\"" + module + " of " + package + ".\"\"\"\n" : "# " + module + "\n";
    for (std::uint32_t i = 0, imports = rng.below(6); i < imports; ++i) {
      const auto& [p, m] = modules[rng.below(static_cast<std::uint32_t>(modules.size()))];
      switch (rng.below(4)) {
        case 0:
          text += p == package ? "from ." + m + " import thing\n" : "from ..." + m + " import x\n";
          break;
        case 1:
          text += "from .." + p + "." + m + " import thing\n";
          break;
        case 2:
          text += "import " + p + "." + m + "\n";
          break;
        default:
          text += "  from " + p + " import " + m + "\nimportant = 1\nfrom os import path\n";
      }
    }
    text += "\ndef main():\n" + body(rng, "    #");
    write(root / base / package / (module + ".py"), text);
  }
}

// The fixed seed makes every run produce the same files. The order of the generator calls also
// matters, because all of them draw from one Rng.
void generate(const stdfs::path& root) {
  Rng rng{42};
  for (int i = 0; i < 20; ++i) script_package(root, rng, i);
  for (int i = 0; i < 8; ++i) rust_crate(root, rng, i);
  for (int i = 0; i < 8; ++i) python_service(root, rng, i);
  for (int i = 0; i < 40; ++i) {
    write(root / "go" / ("f" + std::to_string(i) + ".go"),
          "package main\n// go " + std::to_string(i) + "\n");
    write(root / "notes" / ("n" + std::to_string(i) + ".txt"),
          "plain text " + std::to_string(i % 7) + "\n");
  }
  // Files in skipped folders, and hidden files, whose imports would change the graph if the walk
  // entered them.
  for (const char* skipped :
       {"node_modules/lib/x.js", ".git/objects/a.ts", "dist/out.js", "target/debug/a.rs",
        ".hidden.ts", "packages/p0/src/.secret.ts", "services/s0/__pycache__/m.py"})
    write(root / skipped, "import a from './packages/p0/src/d0/m0';\n");
  // Larger than the 524,288-byte limit, so its import is never read.
  write(root / "packages/p0/src/huge.ts", "import a from './d0/m1';\n" + std::string(600'000, ' '));
  // Invalid UTF-8: the file is still listed, but its imports are ignored.
  write(root / "packages/p0/src/bad.ts", "import a from './d0/m1';\n\xFF\xFE");
  // An empty file is still a node.
  write(root / "packages/p0/src/empty.ts", "");
}

// ---- the plain definition ----

bool skipped_name(const std::string& name) {
  // Entries with these names, or any name starting with a dot, are left out along with everything
  // under them.
  static const std::set<std::string> names = {
      ".git",          "node_modules", "target",  ".next",    "dist",         "build",
      "out",           ".turbo",       ".cache",  ".venv",    "venv",         "__pycache__",
      ".pytest_cache", ".idea",        ".vscode", "coverage", "test-results", "playwright-report"};
  return names.contains(name) || (name.starts_with(".") && name != "." && name != "..");
}

std::vector<std::string> reference_walk(const stdfs::path& root) {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (skipped_name(it->path().filename().string())) {
      // Stops descent into a skipped folder; the folder itself is not a node, because it is not a
      // regular file.
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status does not follow links, so a symbolic link, even one to a regular file, is not
    // a node.
    if (it->symlink_status().type() == stdfs::file_type::regular)
      nodes.push_back(
          support::text::lossy_utf8(it->path().lexically_relative(root).generic_string()));
  }
  return nodes;
}

std::string widened(std::string_view pattern) {
  // "[\s\S]" is any character whatever "\s" means; every other "\s" becomes White_Space.
  std::string out(pattern);
  const std::string any = "[\\s\\S]", placeholder = "\x01";
  for (auto at = out.find(any); at != std::string::npos; at = out.find(any))
    out.replace(at, any.size(), placeholder);
  const std::string space =
      "[\\t\\n\\x{0B}\\f\\r "
      "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";
  // RE2's \s covers ASCII whitespace only; this class adds the Unicode spaces. Searching resumes
  // after each inserted class.
  for (auto at = out.find("\\s"); at != std::string::npos; at = out.find("\\s", at + space.size()))
    out.replace(at, 2, space);
  for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder))
    out.replace(at, 1, any);
  return out;
}

// Every match of pattern `which` in `text`, leftmost first, without overlap: group 1 and 2.
std::vector<std::array<std::string, 2>> all_matches(std::size_t which, const std::string& text) {
  // Compiled once on first use, in the order of import_pattern_texts, so each caller picks a
  // pattern by its index.
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (auto pattern : import_pattern_texts())
      out.push_back(std::make_unique<RE2>(widened(pattern)));
    return out;
  }();
  const RE2& re = *compiled[which];
  auto text_of = [](re2::StringPiece group) {
    // An unmatched group has null data and yields an empty string.
    return group.data() ? std::string(group.data(), group.size()) : std::string();
  };
  std::vector<std::array<std::string, 2>> out;
  std::array<re2::StringPiece, 3> groups;
  for (std::size_t from = 0;
       re.Match(text, from, text.size(), RE2::UNANCHORED, groups.data(), 3);) {
    out.push_back({text_of(groups[1]), text_of(groups[2])});
    // The next search starts right after the end of the whole match, so matches never overlap.
    from = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  return out;
}

// Example: a/b/c.ts gives a/b, and a top-level c.ts gives the empty string.
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Joining onto an empty folder gives the name alone, so top-level paths get no leading slash.
std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Resolves one file's imports to the existing nodes they name, by extension: script patterns 0 to
// 2, Rust patterns 3 and 4, Python patterns 5 and 6. Unresolved imports are dropped, and
// duplicates collapse in the set.
std::set<std::string> reference_imports(const std::string& node, const std::string& text,
                                        const std::set<std::string>& nodes) {
  std::set<std::string> out;
  // Only the first candidate that exists is added, so the order of the candidates sets their
  // precedence.
  auto first_of = [&](const std::vector<std::string>& candidates) {
    auto found = std::find_if(candidates.begin(), candidates.end(),
                              [&](const std::string& c) { return nodes.contains(c); });
    if (found != candidates.end()) out.insert(*found);
  };
  std::string ext = file_extension(node).value_or("");
  std::string dir = dir_of(node);
  if (ext == "ts" || ext == "tsx" || ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs") {
    for (std::size_t pattern : {0, 1, 2})
      for (const auto& m : all_matches(pattern, text)) {
        // Only relative specifiers count; bare package names are skipped.
        if (!m[0].starts_with(".")) continue;
        std::string path = joined(dir, m[0]);
        std::replace(path.begin(), path.end(), '\\', '/');
        std::string base = normalize_path(path);
        std::vector<std::string> candidates;
        // The candidates alternate between a file and a folder index for each suffix: base,
        // base/index, base.ts, base/index.ts and so on. An exact path wins, and base.ts wins over
        // base/index.ts.
        for (const char* s : {"", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"}) {
          candidates.push_back(base + s);
          candidates.push_back(base + "/index" + s);
        }
        first_of(candidates);
      }
  } else if (ext == "rs") {
    for (const auto& m : all_matches(3, text)) {
      std::vector<std::string> parts;
      // Splits group 1 at :: and drops the last segment as the imported item: m3::Thing gives
      // module m3, while a lone m1 leaves nothing and is skipped.
      std::string rest = m[1];
      for (auto at = rest.find("::"); at != std::string::npos; at = rest.find("::"))
        parts.push_back(rest.substr(0, at)), rest.erase(0, at + 2);
      parts.push_back(rest);
      parts.pop_back();
      if (parts.empty()) continue;
      std::string module;
      for (std::size_t i = 0; i < parts.size(); ++i) module += (i ? "/" : "") + parts[i];
      std::string base;
      // crate resolves from the folder up to and including the first src component of this file's
      // path, or from the root when there is none; self resolves from this file's folder; anything
      // else resolves from that folder's parent.
      if (m[0] == "crate") {
        std::string root;
        bool found = false;
        std::stringstream components(node);
        for (std::string c; !found && std::getline(components, c, '/');) {
          root = joined(root, c);
          found = c == "src";
        }
        base = found ? root : "";
      } else if (m[0] == "self") {
        base = dir;
      } else {
        base = dir.empty() ? "" : dir_of(dir);
      }
      std::string stem = joined(base, module);
      first_of({stem + ".rs", stem + "/mod.rs"});
    }
    // A mod declaration names a child module beside this file, as name.rs or name/mod.rs; both are
    // added when both exist.
    for (const auto& m : all_matches(4, text))
      for (const auto& c : {joined(dir, m[0] + ".rs"), joined(joined(dir, m[0]), "mod.rs")})
        if (nodes.contains(c)) out.insert(c);
  } else if (ext == "py") {
    // Each dot after the first climbs one folder, and climbing above the root abandons the import.
    // The candidates are the module file, the package's __init__.py, and the module under a
    // top-level src folder.
    auto resolve = [&](const std::string& dots, const std::string& module) {
      std::string path = module;
      std::replace(path.begin(), path.end(), '.', '/');
      std::string prefix = path;
      if (!dots.empty()) {
        std::optional<std::string> up = dir;
        for (std::size_t i = 1; i < dots.size() && up; ++i)
          up = up->empty() ? std::nullopt : std::optional(dir_of(*up));
        if (!up) return;
        prefix = joined(*up, path);
      }
      first_of({prefix + ".py", prefix + "/__init__.py", "src/" + path + ".py"});
    };
    // Pattern 5 yields the leading dots and a module name; pattern 6 yields an absolute module.
    for (const auto& m : all_matches(5, text)) resolve(m[0], m[1]);
    for (const auto& m : all_matches(6, text)) resolve("", m[0]);
  }
  return out;
}

// Walk, read the eligible files, resolve their imports, rank the nodes by PageRank, filter by the
// query, sort, and cut to the limit.
std::vector<RepoMapEntry> reference_map(const stdfs::path& root,
                                        const std::optional<std::string>& query,
                                        std::size_t limit) {
  std::vector<std::string> nodes = reference_walk(root);
  std::set<std::string> node_set(nodes.begin(), nodes.end());
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& node : nodes) {
    // Every node gets an entry before any skip, so skipped files still appear in the graph with no
    // imports.
    std::set<std::string>& imports = graph[node];
    auto ext = file_extension(node).value_or("");
    if (!(ext == "ts" || ext == "tsx" || ext == "js" || ext == "jsx" || ext == "mjs" ||
          ext == "cjs" || ext == "rs" || ext == "py"))
      continue;
    std::error_code ec;
    auto size = stdfs::file_size(root / node, ec);
    // Files that cannot be sized, or that exceed 524,288 bytes, keep an empty import set.
    if (ec || size > 524'288) continue;
    std::ifstream in(root / node, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = std::move(read).str();
    // Invalid UTF-8 also leaves the import set empty.
    if (!support::text::is_valid_utf8(text)) continue;
    imports = reference_imports(node, text, node_set);
  }
  std::map<std::string, std::vector<std::string>> importers;  // in walk order of the importer
  for (const auto& m : nodes)
    for (const auto& n : graph[m]) importers[n].push_back(m);

  const double count = static_cast<double>(nodes.size());
  std::map<std::string, double> score;
  // Every node starts at 1/count; with 2,000 nodes, each starts at 0.0005.
  for (const auto& n : nodes) score[n] = 1.0 / count;
  // Up to 50 rounds of PageRank with damping 0.85. A node gets the base 0.15/count, plus 0.85
  // times the sum of two parts: each importer's score divided evenly over that importer's imports,
  // and an equal share of the total score held by nodes that import nothing.
  for (int iteration = 0; iteration < 50; ++iteration) {
    double dangling = 0.0;
    for (const auto& m : nodes)
      if (graph[m].empty()) dangling += score[m];
    std::map<std::string, double> next;
    double change = 0.0;
    for (const auto& n : nodes) {
      double inflow = 0.0;
      for (const auto& m : importers[n]) inflow += score[m] / static_cast<double>(graph[m].size());
      // Example with count 4 and no imports anywhere: dangling is 1, so each node gets 0.15/4 +
      // 0.85 × 1/4 = 0.25, unchanged from the start.
      next[n] = 0.15 / count + 0.85 * (dangling / count + inflow);
      change += std::abs(score[n] - next[n]);
    }
    score = std::move(next);
    // Stops once the summed absolute change across all nodes falls below 1e-6.
    if (change < 1e-6) break;
  }

  std::vector<std::string> listed;
  // An absent or blank query keeps every node. Otherwise the lowercased path must contain the
  // lowercased query, so SRC/D1 matches paths containing src/d1.
  for (const auto& n : nodes)
    if (!query || support::text::trim_unicode(*query).empty() ||
        support::text::unicode_lower(n).find(support::text::unicode_lower(*query)) !=
            std::string::npos)
      listed.push_back(n);
  std::sort(listed.begin(), listed.end(), [&](const std::string& a, const std::string& b) {
    // Higher scores come first, and equal scores fall back to path order, which makes the result
    // fully determined.
    if (score[a] != score[b]) return score[a] > score[b];
    return a < b;
  });
  // The list is cut to the limit only after sorting, so the highest scores are the ones kept.
  listed.resize(std::min(listed.size(), limit));
  std::vector<RepoMapEntry> out;
  for (const auto& n : listed)
    out.push_back(RepoMapEntry{n, file_snippet((root / n).string()), score[n]});
  return out;
}

// Compares build_repo_map, across several thread counts, queries and limits, with the plain
// version entry by entry.
TEST(RepoMapReference, ParallelMapMatchesThePlainDefinition) {
  const test_support::TempDir dir("repo-map-ref");
  const stdfs::path& root = dir.path();
  generate(root);
  std::size_t files = 0;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it)
    files += it->is_regular_file();
  // Confirms that the generated tree really is large, so the agreement is not trivial.
  EXPECT_GT(files, 2000u);

  struct Run {
    std::optional<std::string> query;
    std::size_t limit;
    unsigned threads;
  };
  for (const Run& run : {Run{std::nullopt, 200, 4}, Run{std::nullopt, 200, 1},
                         Run{"SRC/D1", 150, 3}, Run{"mod", 200, 2}}) {
    auto expected = reference_map(root, run.query, run.limit);
    auto actual =
        build_repo_map(root.string(), run.query, run.limit, {.threads = run.threads}).value();
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(actual[i].path, expected[i].path);
      EXPECT_EQ(actual[i].snippet, expected[i].snippet);
      EXPECT_EQ(actual[i].score, expected[i].score);  // bit for bit
    }
  }
  // The ranking is not trivial: imported files lead, and ties are broken by path.
  auto top = build_repo_map(root.string(), std::nullopt, 200).value();
  EXPECT_GT(top.front().score, top.back().score * 5);
}

}  // namespace
}  // namespace nimo_bridge::commands
