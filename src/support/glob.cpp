/*
 * Compiles a glob pattern into one ComponentPattern per slash-separated component, each either
 * literal, recursive ("**") or a token list matched with single-star backtracking, then walks the
 * file system with them. Walker::visit consumes one component per call: literals are probed
 * directly, other patterns list the folder's children in sorted order, and a run of "**" hands off
 * to descend, which tries every folder depth. Each match goes to the caller's Found callback, and
 * a false return sets a flag that every loop checks, so the walk unwinds without reporting more.
 */
#include "support/glob.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "support/sys/file.h"
#include "support/text.h"

namespace support::glob {

namespace {

namespace stdfs = std::filesystem;
using Token = ComponentPattern::Token;

// The characters of `bytes`; bytes that are not UTF-8 count as U+FFFD.
std::u32string characters(std::string_view bytes) {
  std::u32string out;
  // A code point never takes more than one byte, so this size is an upper bound.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const support::text::Utf8Char c = support::text::decode_utf8_at(bytes, i);
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

// The members of a bracket expression: "a-z" is a range, any other character stands for itself.
std::vector<std::pair<char32_t, char32_t>> set_members(std::u32string_view chars) {
  std::vector<std::pair<char32_t, char32_t>> out;
  for (std::size_t i = 0; i < chars.size();) {
    // "a-z0" gives (a,z) then (0,0); a trailing "-", as in "a-", is too short for a range and
    // stands for itself.
    if (i + 3 <= chars.size() && chars[i + 1] == U'-') {
      out.emplace_back(chars[i], chars[i + 2]);
      i += 3;
    } else {
      out.emplace_back(chars[i], chars[i]);
      i += 1;
    }
  }
  return out;
}

bool token_matches(const Token& token, char32_t c) {
  auto in_set = [&] {
    return std::any_of(token.ranges.begin(), token.ranges.end(),
                       [c](const auto& range) { return range.first <= c && c <= range.second; });
  };
  switch (token.type) {
    case Token::Type::character:
      return token.character == c;
    case Token::Type::any_character:
      return true;
    case Token::Type::within:
      return in_set();
    case Token::Type::except:
      return !in_set();
    // Never matched here: matches() handles "*" before it calls this.
    case Token::Type::any_run:
      return false;
  }
  return false;
}

std::string join(const std::string& base, std::string_view name) {
  // An empty base is the current folder, so relative results carry no "./" prefix; a base of "/"
  // gets no second slash.
  if (base.empty()) return std::string(name);
  std::string out = base;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Status with links followed; "" is the current folder.
stdfs::file_status status_of(const std::string& path) {
  std::error_code ec;
  // Any error is swallowed and the status reports no file, so a failed check reads as "not a
  // folder" or "does not exist".
  return stdfs::status(path.empty() ? "." : path, ec);
}

bool is_folder(const std::string& path) { return stdfs::is_directory(status_of(path)); }

struct Child {
  std::string name;
  sys::FileType type = sys::FileType::unknown;  // of the entry itself: links are not followed
};

// A folder's entries in ascending byte order of their names; none when it cannot be read.
std::vector<Child> sorted_children(const std::string& folder) {
  std::vector<Child> out;
  auto reader = sys::FolderReader::open(AT_FDCWD, folder.empty() ? "." : folder.c_str());
  if (!reader) return {};
  while (auto entry = reader->next())
    out.push_back(Child{std::string(entry->name), reader->type_of(*entry)});
  // A listing that breaks partway is dropped whole, so the folder counts as unreadable rather than
  // yielding part of its entries.
  if (reader->failed()) return {};
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

class Walker {
 public:
  Walker(const std::vector<ComponentPattern>& components, bool folders_only, const Found& found)
      : components_(components), folders_only_(folders_only), found_(found) {}

  // `path` has matched every component before `index`.
  void visit(const std::string& path, std::size_t index) {
    if (stopped_) return;
    if (index == components_.size()) {
      if (!folders_only_ || is_folder(path)) emit(path);
      return;
    }
    const ComponentPattern& component = components_[index];
    if (component.is_recursive()) {
      std::size_t last = index;
      while (last + 1 < components_.size() && components_[last + 1].is_recursive()) ++last;
      descend(path, last);
    } else if (component.is_literal()) {
      const std::string& name = component.text();
      // "." and ".." are kept only when `path` is a folder, since they appear in no sorted listing
      // of it.
      const bool special = name == "." || name == "..";
      std::string next = join(path, name);
      // The status follows links, so a link to nothing counts as missing.
      if (special ? is_folder(path) : stdfs::exists(status_of(next))) visit(next, index + 1);
    } else {
      if (!is_folder(path)) return;
      for (const Child& child : sorted_children(path)) {
        if (stopped_) return;
        if (component.matches(child.name)) visit(join(path, child.name), index + 1);
      }
    }
  }

 private:
  // Below `folder`, for the "**" at `index`: every folder at any depth is a candidate for the
  // components after it.
  void descend(const std::string& folder, std::size_t index) {
    if (!is_folder(folder)) return;
    const std::size_t next = index + 1;
    for (const Child& child : sorted_children(folder)) {
      if (stopped_) return;
      std::string path = join(folder, child.name);
      // Only what the listing cannot tell (where a link leads) needs a look of its own.
      const bool child_is_folder =
          child.type == sys::FileType::directory ||
          ((child.type == sys::FileType::symlink || child.type == sys::FileType::unknown) &&
           is_folder(path));
      // A "**" that ends the pattern reports only folders below `folder`, at every depth.
      if (next == components_.size()) {
        if (child_is_folder) emit(path);
      } else if (components_[next].matches(child.name)) {
        visit(path, next + 1);
      }
      // Links to folders are reported and matched but not entered, so a link back up cannot loop.
      if (child_is_folder && child.type != sys::FileType::symlink) descend(path, index);
    }
  }

  void emit(const std::string& path) {
    // Every loop checks the flag, so the walk ends right after the first false.
    if (!found_(path)) stopped_ = true;
  }

  const std::vector<ComponentPattern>& components_;
  bool folders_only_;
  const Found& found_;
  bool stopped_ = false;
};

}  // namespace

Result<ComponentPattern> ComponentPattern::compile(std::string_view text) {
  ComponentPattern out;
  out.text_ = std::string(text);
  const std::u32string chars = characters(text);
  const std::size_t n = chars.size();
  for (std::size_t i = 0; i < n;) {
    const char32_t c = chars[i];
    if (c == U'?') {
      out.tokens_.push_back(Token{Token::Type::any_character});
      ++i;
    } else if (c == U'*') {
      std::size_t run = 0;
      while (i < n && chars[i] == U'*') ++i, ++run;
      if (run > 2) return fail("wildcards are either regular `*` or recursive `**`");
      if (run == 2) {
        if (n != 2) return fail("recursive wildcards must form a single path component");
        out.recursive_ = true;
      } else {
        out.tokens_.push_back(Token{Token::Type::any_run});
      }
    } else if (c == U'[') {
      // The first character of the set is taken as a member even when it is "]".
      const bool negated = i + 1 < n && chars[i + 1] == U'!';
      const std::size_t first = i + (negated ? 2 : 1);
      std::size_t close = std::u32string::npos;
      // The search starts after the first member, so "[]a]" is the set {']', 'a'}; "[" and "[!]"
      // find no close and fail.
      if (first < n) close = chars.find(U']', first + 1);
      if (close == std::u32string::npos) return fail("invalid range pattern");
      Token token{negated ? Token::Type::except : Token::Type::within};
      token.ranges = set_members(std::u32string_view(chars).substr(first, close - first));
      out.tokens_.push_back(std::move(token));
      i = close + 1;
    } else {
      out.tokens_.push_back(Token{Token::Type::character, c});
      ++i;
      // Skips the line below, so a component of plain characters stays literal and is compared as
      // bytes.
      continue;
    }
    out.literal_ = false;
  }
  return out;
}

bool ComponentPattern::matches(std::string_view name) const {
  if (recursive_) return true;
  if (literal_) return name == text_;
  const std::u32string chars = characters(name);
  const std::size_t m = tokens_.size();
  std::size_t t = 0, s = 0;
  // `star` is the token index of the last "*", and `resume` is where in the name that star's run
  // ends so far.
  std::size_t star = std::string::npos, resume = 0;
  // "*" backtracks: on a mismatch the last "*" takes one more character.
  while (s < chars.size()) {
    if (t < m && tokens_[t].type == Token::Type::any_run) {
      // The star first matches nothing; `s` does not move.
      star = t++;
      resume = s;
    } else if (t < m && token_matches(tokens_[t], chars[s])) {
      ++t, ++s;
    } else if (star != std::string::npos) {
      t = star + 1;
      // On a mismatch the last star takes one more character: "*.md" against "a.md" fails '.'
      // against 'a', then retries from s = 1 and matches.
      s = ++resume;
    } else {
      return false;
    }
  }
  while (t < m && tokens_[t].type == Token::Type::any_run) ++t;
  return t == m;
}

Result<PathPattern> PathPattern::compile(std::string_view pattern) {
  PathPattern out;
  out.absolute_ = pattern.starts_with('/');
  out.folders_only_ = pattern.ends_with('/');
  while (!pattern.empty()) {
    std::size_t slash = pattern.find('/');
    std::string_view part = pattern.substr(0, slash);
    pattern.remove_prefix(slash == pattern.npos ? pattern.size() : slash + 1);
    // Empty parts from leading, trailing or doubled slashes are dropped, so "a//b" equals "a/b";
    // with no components left the walk reports the start itself.
    if (part.empty()) continue;
    auto component = ComponentPattern::compile(part);
    if (!component) return std::unexpected(std::move(component).error());
    out.components_.push_back(std::move(*component));
  }
  return out;
}

void PathPattern::walk(const Found& found) const {
  Walker walker(components_, folders_only_, found);
  walker.visit(absolute_ ? "/" : "", 0);
}

}  // namespace support::glob
