#include "commands/repo_map_imports.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "support/log.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

enum Pattern : std::size_t {
  js_import,
  js_require,
  js_dynamic_import,
  rust_use,
  rust_mod,
  py_from_import,
  py_import,
  pattern_count,
};

constexpr std::array<std::string_view, pattern_count> pattern_texts = {
    R"re((?m)^\s*(?:import|export)[\s\S]*?from\s*['"]([^'"]+)['"])re",
    R"re(require\(\s*['"]([^'"]+)['"]\s*\))re",
    R"re(import\(\s*['"]([^'"]+)['"]\s*\))re",
    R"re((?m)^\s*use\s+(crate|super|self)::([A-Za-z0-9_:]+))re",
    R"re((?m)^\s*(?:pub\s+)?mod\s+([A-Za-z_][A-Za-z0-9_]*)\s*;)re",
    R"re((?m)^\s*from\s+(\.+)?([A-Za-z_][A-Za-z0-9_.]*)\s+import)re",
    R"re((?m)^\s*import\s+([A-Za-z_][A-Za-z0-9_.]*))re",
};

// The White_Space characters, spelled out: the engine's Unicode "\s" also takes U+180E, which is no
// longer white space.
constexpr std::string_view space_class_body =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The pattern with every "\s" widened to space_class_body (a class of its own outside brackets).
std::string widen_space(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (in_class)
          out += space_class_body;
        else
          out.append("[").append(space_class_body).append("]");
      } else {
        out.append(pattern.substr(i, 2));
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

struct Patterns {
  std::array<std::optional<support::Regex>, pattern_count> compiled;
};

// Compiled on first use, once per process (a function-local static is initialised exactly once
// even when several threads get here first together).
const Patterns& patterns() {
  static const Patterns shared = [] {
    Patterns p;
    for (std::size_t i = 0; i < pattern_count; ++i) {
      auto compiled = support::Regex::compile(widen_space(pattern_texts[i]));
      if (compiled)
        p.compiled[i].emplace(std::move(*compiled));
      else
        support::log::error("nimo_bridge::commands::repo_map", "import pattern {}: {}", i,
                            compiled.error().message);
    }
    return p;
  }();
  return shared;
}

// ---- white space ----

// The length of the White_Space character at text[at], 0 for any other character and for the
// line feed (a line's leading white space ends with its line).
std::size_t space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const unsigned char b0 = static_cast<unsigned char>(text[at]);
  if (b0 == ' ' || b0 == '\t' || b0 == '\r' || b0 == '\v' || b0 == '\f') return 1;
  if (b0 < 0x80) return 0;
  const support::text::Utf8Char c = support::text::decode_utf8_at(text, at);
  return c.valid && support::text::is_unicode_space(c.code_point) ? c.length : 0;
}

// `text` after its leading white space, line feeds included.
std::string_view skip_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = text[at] == '\n' ? 1 : space_at(text, at);
    if (n == 0) break;
    at += n;
  }
  return text.substr(at);
}

// ---- one match ----

using Groups = std::array<std::string_view, 3>;

bool ident_char(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         extra.find(c) != std::string_view::npos;
}

// The run of identifier characters (and `extra`) that ends `text`.
std::string_view trailing_run(std::string_view text, std::string_view extra) {
  std::size_t start = text.size();
  while (start > 0 && ident_char(text[start - 1], extra)) --start;
  return text.substr(start);
}

// The groups of a whole match of `which`, read from the match by the fixed shape of its
// pattern instead of a second run of the engine (which would cost more than finding the match):
// each group is delimited by quotes, white space or fixed words that the group itself cannot
// hold. A group that took no part is an empty view with a null data pointer.
void read_groups(Pattern which, std::string_view match, Groups& groups) {
  groups = {match, {}, {}};
  switch (which) {
    case js_import: {  // ... from 'G': the text between the last two quotes
      std::size_t close = match.size() - 1;
      std::size_t open = match.find_last_of("'\"", close - 1);
      groups[1] = match.substr(open + 1, close - open - 1);
      break;
    }
    case js_require:
    case js_dynamic_import: {  // word( 'G' ): the text between the first two quotes
      std::size_t open = match.find_first_of("'\"");
      std::size_t close = match.find_first_of("'\"", open + 1);
      groups[1] = match.substr(open + 1, close - open - 1);
      break;
    }
    case rust_use: {  // use ANCHOR::PATH
      std::string_view rest = skip_space(skip_space(match).substr(3));
      std::size_t colons = rest.find("::");
      groups[1] = rest.substr(0, colons);
      groups[2] = rest.substr(colons + 2);
      break;
    }
    case rust_mod: {  // mod NAME ;
      std::string_view before = match.substr(0, match.size() - 1);
      while (!before.empty() && !ident_char(before.back(), "")) before.remove_suffix(1);
      groups[1] = trailing_run(before, "");
      break;
    }
    case py_from_import: {  // from DOTS MODULE import
      std::string_view before = match.substr(0, match.size() - 6);
      while (!before.empty() && !ident_char(before.back(), ".")) before.remove_suffix(1);
      std::string_view token = trailing_run(before, ".");
      std::size_t dots = token.find_first_not_of('.');
      if (dots > 0) groups[1] = token.substr(0, dots);
      groups[2] = token.substr(dots);
      break;
    }
    case py_import:  // import MODULE
      groups[1] = trailing_run(match, ".");
      break;
    case pattern_count:
      break;
  }
}

// An anchored match of `which` at `at`, with its groups.
bool match_at(Pattern which, std::string_view text, std::size_t at, Groups& groups) {
  const auto& regex = patterns().compiled[which];
  std::array<std::string_view, 1> whole;
  if (!regex || !regex->find(text, at, whole, support::Regex::Anchor::start)) return false;
  read_groups(which, whole[0], groups);
  return true;
}

// Where the search for the next match of the same pattern resumes.
std::size_t match_end(std::string_view text, const Groups& groups) {
  std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
  return groups[0].empty() ? end + 1 : end;
}

// ---- all matches ----
//
// Every match of these patterns begins with a fixed word (after "^\s*" for the line patterns),
// so only the places where that word stands are tried, each with a match anchored there. The
// places of one pattern are tried in text order and its search resumes at the end of its
// previous match, which gives the same matches, leftmost first and without overlap, as an
// unanchored search over the whole text.

// Whether `text` at `at` holds `word`; the first byte is compared inline, since most places
// differ there.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  return at + word.size() <= text.size() && text[at] == word[0] &&
         text.compare(at, word.size(), word) == 0;
}

// Matches of the call patterns, "require(" and "import(" followed by a quoted specifier: they
// start where their word stands right before a "(", so one pass over the "(" of the text finds
// the places to try for both.
template <class F>
void for_each_call_match(std::string_view text, F&& f) {
  struct Call {
    Pattern pattern;
    std::string_view word;  // without its "("
    std::size_t from = 0;
  };
  std::array<Call, 2> calls = {Call{js_require, "require"}, Call{js_dynamic_import, "import"}};
  Groups groups;
  for (std::size_t paren = text.find('('); paren != std::string_view::npos;
       paren = text.find('(', paren + 1)) {
    for (Call& call : calls) {
      if (paren < call.word.size()) continue;
      std::size_t at = paren - call.word.size();
      if (at < call.from || !word_at(text, at, call.word)) continue;
      if (match_at(call.pattern, text, at, groups)) {
        f(call.pattern, groups);
        call.from = match_end(text, groups);
      }
    }
  }
}

// A "(?m)^\s*word..." pattern: its matches start at a line start whose first text after white
// space begins with one of `words`. `needs`, when set, is text that every match holds somewhere
// after the word, so that a line without it further on is passed over without a try.
// `failure_is_final` says that a pattern that fails at one line fails at every later line too
// (it can reach any distance after its word), so the search ends at its first failure.
struct LineRule {
  Pattern pattern;
  std::array<std::string_view, 2> words;
  std::string_view needs = {};
  bool failure_is_final = false;
};

// Matches of line patterns. A blank line needs no try of its own: a match from it is the same
// as one from the next line (the white space is skipped either way).
template <std::size_t N, class F>
void for_each_line_match(const std::array<LineRule, N>& rules, std::string_view text, F&& f) {
  std::array<std::size_t, N> from{};  // where each pattern's next match may start
  std::array<bool, N> over{};
  Groups groups;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t first = line;
    while (std::size_t n = space_at(text, first)) first += n;
    std::size_t line_feed = std::min(text.find('\n', first), text.size());
    std::string_view rest = text.substr(first, line_feed - first);
    for (std::size_t i = 0; i < N && !rest.empty(); ++i) {
      const LineRule& rule = rules[i];
      if (over[i] || line < from[i]) continue;
      std::string_view word;
      for (std::string_view w : rule.words)
        if (!w.empty() && word_at(rest, 0, w)) word = w;
      if (word.empty()) continue;
      bool possible = rule.needs.empty() ||
                      text.find(rule.needs, first + word.size()) != std::string_view::npos;
      if (possible && match_at(rule.pattern, text, line, groups)) {
        f(rule.pattern, groups);
        from[i] = match_end(text, groups);
      } else if (rule.failure_is_final) {
        over[i] = true;
      }
    }
    line = line_feed + 1;
  }
}

// The folder of a path: everything before its last "/", "" for a top-level name, none for "".
std::optional<std::string_view> parent(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  return out.append(dir).append("/").append(name);
}

void backslashes_to_slashes(std::string& text) {
  std::replace(text.begin(), text.end(), '\\', '/');
}

constexpr std::array<std::string_view, 7> script_suffixes = {"",     ".ts",  ".tsx", ".js",
                                                             ".jsx", ".mjs", ".cjs"};

// The id of the first candidate that is a node.
std::optional<std::uint32_t> first_node(const NodeIndex& nodes, std::string_view stem,
                                        std::initializer_list<std::string_view> suffixes) {
  std::string candidate;
  for (auto suffix : suffixes) {
    candidate.assign(stem).append(suffix);
    if (auto id = nodes.find(candidate)) return id;
  }
  return std::nullopt;
}

void script_imports(std::string_view node, std::string_view text, const NodeIndex& nodes,
                    std::vector<std::uint32_t>& out) {
  std::string_view dir = parent(node).value_or("");
  std::string candidate;
  auto resolve = [&](Pattern, const Groups& groups) {
    std::string_view specifier = groups[1];
    if (!specifier.starts_with('.')) return;
    std::string joined = join(dir, specifier);
    backslashes_to_slashes(joined);
    std::string base = normalize_path(joined);
    for (auto suffix : script_suffixes) {
      candidate.assign(base).append(suffix);
      if (auto id = nodes.find(candidate)) return out.push_back(*id);
      candidate.assign(base).append("/index").append(suffix);
      if (auto id = nodes.find(candidate)) return out.push_back(*id);
    }
  };
  // Once "import ... from '...'" fails at one line, no later line can have the "from" part.
  // "import ... from" reaches any distance after its word for its "from" part.
  static constexpr std::array<LineRule, 1> line_rules = {
      LineRule{js_import, {"import", "export"}, "from", true},
  };
  for_each_line_match(line_rules, text, resolve);
  for_each_call_match(text, resolve);
}

// The node's path components up to and including the first "src", or "" without one.
std::string crate_root(std::string_view node) {
  std::string root;
  std::size_t start = 0;
  while (start <= node.size()) {
    std::size_t slash = std::min(node.find('/', start), node.size());
    std::string_view part = node.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (!root.empty()) root += '/';
    root += part;
    if (part == "src") return root;
  }
  return {};
}

// The module that a "use" path names: all but its last "::" part (the imported item), joined
// with "/"; none for a path of one part. Splits left to right, so ":::" is "::" and then ":".
std::optional<std::string> used_module(std::string_view path) {
  std::string module;
  bool first = true;
  for (std::size_t at = path.find("::"); at != std::string_view::npos; at = path.find("::")) {
    if (!first) module += '/';
    module += path.substr(0, at);
    path.remove_prefix(at + 2);
    first = false;
  }
  if (first) return std::nullopt;
  return module;
}

void resolve_rust_use(std::string_view node, std::string_view dir, const Groups& groups,
                      const NodeIndex& nodes, std::vector<std::uint32_t>& out) {
  auto module = used_module(groups[2]);
  if (!module) return;
  std::string base;
  if (groups[1] == "crate")
    base = crate_root(node);
  else if (groups[1] == "self")
    base = dir;
  else
    base = parent(dir).value_or("");
  std::string stem = base.empty() ? *module : base + "/" + *module;
  if (auto id = first_node(nodes, stem, {".rs", "/mod.rs"})) out.push_back(*id);
}

void resolve_rust_mod(std::string_view dir, const Groups& groups, const NodeIndex& nodes,
                      std::vector<std::uint32_t>& out) {
  std::string name(groups[1]);
  std::string file = join(dir, name + ".rs");
  std::string folder = join(join(dir, name), "mod.rs");
  for (std::string* candidate : {&file, &folder}) {
    backslashes_to_slashes(*candidate);
    if (auto id = nodes.find(*candidate)) out.push_back(*id);
  }
}

void rust_imports(std::string_view node, std::string_view text, const NodeIndex& nodes,
                  std::vector<std::uint32_t>& out) {
  static constexpr std::array<LineRule, 2> line_rules = {
      LineRule{rust_use, {"use", {}}},
      LineRule{rust_mod, {"pub", "mod"}},
  };
  std::string_view dir = parent(node).value_or("");
  for_each_line_match(line_rules, text, [&](Pattern pattern, const Groups& groups) {
    if (pattern == rust_use)
      resolve_rust_use(node, dir, groups, nodes, out);
    else
      resolve_rust_mod(dir, groups, nodes, out);
  });
}

void python_imports(std::string_view node, std::string_view text, const NodeIndex& nodes,
                    std::vector<std::uint32_t>& out) {
  static constexpr std::array<LineRule, 2> line_rules = {
      LineRule{py_from_import, {"from", {}}},
      LineRule{py_import, {"import", {}}},
  };
  for_each_line_match(line_rules, text, [&](Pattern pattern, const Groups& groups) {
    auto id = pattern == py_from_import ? resolve_import(groups[1], groups[2], node, nodes)
                                        : resolve_import({}, groups[1], node, nodes);
    if (id) out.push_back(*id);
  });
}

}  // namespace

std::optional<std::string> file_extension(std::string_view path) {
  for (;;) {
    path = support::text::without_trailing_slashes(path);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(2);
  }
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!support::text::is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

SourceKind source_kind(std::string_view path) {
  auto extension = file_extension(path);
  if (!extension) return SourceKind::none;
  std::string_view e = *extension;
  if (e == "ts" || e == "tsx" || e == "js" || e == "jsx" || e == "mjs" || e == "cjs")
    return SourceKind::script;
  if (e == "rs") return SourceKind::rust;
  if (e == "py") return SourceKind::python;
  if (e == "go") return SourceKind::go;
  return SourceKind::none;
}

namespace {

// The slot to start at and the tag of a path, from one hash: the low bits pick the slot, the
// top byte (never 0) is the tag.
std::pair<std::size_t, std::uint8_t> slot_and_tag(std::string_view path, std::size_t mask) {
  std::uint64_t hash = std::hash<std::string_view>{}(path);
  auto tag = static_cast<std::uint8_t>(hash >> 56);
  return {hash & mask, tag ? tag : std::uint8_t{1}};
}

}  // namespace

NodeIndex::NodeIndex(std::span<const std::string> paths) : paths_(paths) {
  std::size_t capacity = 16;
  while (capacity < 2 * paths.size()) capacity *= 2;
  tags_.assign(capacity, 0);
  ids_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (std::size_t id = 0; id < paths.size(); ++id) {
    auto [i, tag] = slot_and_tag(paths[id], mask_);
    for (;; i = (i + 1) & mask_) {
      if (tags_[i] == 0) {
        tags_[i] = tag;
        ids_[i] = static_cast<std::uint32_t>(id);
        break;
      }
      if (tags_[i] == tag && paths[ids_[i]] == paths[id])
        break;  // a repeated path keeps its first id
    }
  }
}

std::optional<std::uint32_t> NodeIndex::find(std::string_view path) const {
  auto [i, tag] = slot_and_tag(path, mask_);
  for (;; i = (i + 1) & mask_) {
    if (tags_[i] == 0) return std::nullopt;
    if (tags_[i] == tag && paths_[ids_[i]] == path) return ids_[i];
  }
}

std::optional<std::uint32_t> resolve_import(std::string_view dots, std::string_view module,
                                            std::string_view node, const NodeIndex& nodes) {
  std::string module_path(module);
  std::replace(module_path.begin(), module_path.end(), '.', '/');
  std::string prefix = module_path;
  if (!dots.empty()) {
    auto dir = parent(node);
    for (std::size_t i = 1; dir && i < dots.size(); ++i) dir = parent(*dir);
    if (!dir) return std::nullopt;
    prefix = join(*dir, module_path);
  }
  if (auto id = first_node(nodes, prefix, {".py", "/__init__.py"})) return id;
  return nodes.find("src/" + module_path + ".py");
}

std::vector<std::uint32_t> extract_imports(SourceKind kind, std::string_view node,
                                           std::string_view text, const NodeIndex& nodes) {
  std::vector<std::uint32_t> out;
  switch (kind) {
    case SourceKind::script:
      script_imports(node, text, nodes, out);
      break;
    case SourceKind::rust:
      rust_imports(node, text, nodes, out);
      break;
    case SourceKind::python:
      python_imports(node, text, nodes, out);
      break;
    case SourceKind::none:
    case SourceKind::go:
      break;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::span<const std::string_view> import_pattern_texts() { return pattern_texts; }

}  // namespace nimo_bridge::commands
