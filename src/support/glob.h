#pragma once
// Shell-style path patterns matched against the file system.
//
// A pattern is matched one path component at a time, case-sensitively: "*" matches any run of
// characters within a component (a leading "." included), "?" one character, "[...]" one
// character of a set that may hold ranges ("[a-z]"), "[!...]" one character not in the set (a
// "]" right after "[" or "[!" belongs to the set). A component that is exactly "**" matches any
// number of folders, none included. A pattern that ends in "/" matches folders only.
//
// Matches come depth first, and within a folder in ascending byte order of their names.
// Folders that cannot be read are skipped. "**" does not descend into symbolic links to
// folders (it still reports them), so a link that points back up cannot make a walk endless.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support::glob {

/// One component's pattern, such as "*.md" or "[!.]*".
class ComponentPattern {
 public:
  /// Fails on an unclosed bracket expression, on "***", and on "**" inside a longer component.
  [[nodiscard]] static Result<ComponentPattern> compile(std::string_view text);

  [[nodiscard]] bool matches(std::string_view name) const;

  /// True when the pattern has no wildcard, so that it names one entry.
  [[nodiscard]] bool is_literal() const { return literal_; }
  [[nodiscard]] bool is_recursive() const { return recursive_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  struct Token {
    enum class Type { character, any_character, any_run, within, except };
    Type type = Type::character;
    char32_t character = 0;
    std::vector<std::pair<char32_t, char32_t>>
        ranges;  // a set's members; a single character as (c, c)
  };

 private:
  std::string text_;
  std::vector<Token> tokens_;
  bool literal_ = true;
  bool recursive_ = false;
};

/// Called with each matching path; returns false to end the walk.
using Found = std::function<bool(const std::string& path)>;

/// A whole path pattern: relative patterns start in the current folder, and the paths they
/// give are relative too.
class PathPattern {
 public:
  [[nodiscard]] static Result<PathPattern> compile(std::string_view pattern);

  /// Walks the file system and reports each match until `found` returns false.
  void walk(const Found& found) const;

 private:
  bool absolute_ = false;
  bool folders_only_ = false;
  std::vector<ComponentPattern> components_;
};

}  // namespace support::glob
