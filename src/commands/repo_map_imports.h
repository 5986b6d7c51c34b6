#pragma once
// Import extraction for the repository map: which files of the tree a source file imports,
// found with one regular expression per import form and resolved against the set of files the
// walk found. Resolution is pure text work; it never looks at the file system.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimo_bridge::commands {

/// The part of the last path component after its last "."; none when that component has no
/// ".", when its only "." is its first character, when it is "..", or when the part is not
/// UTF-8. Trailing "/" and "." components are not the last component ("a/b.rs/." gives "rs").
[[nodiscard]] std::optional<std::string> file_extension(std::string_view path);

/// The path split at "/", empty and "." parts dropped, each ".." removing the part before it (a
/// ".." with nothing before it is dropped), joined with "/". Never starts or ends with "/".
[[nodiscard]] std::string normalize_path(std::string_view path);

/// How a node's imports are found, by its extension (compared case-sensitively).
enum class SourceKind {
  none,    // not a source file: never read
  script,  // ts tsx js jsx mjs cjs
  rust,    // rs
  python,  // py
  go,      // go: a source file, but no imports are taken from it
};

[[nodiscard]] SourceKind source_kind(std::string_view path);

/// The nodes by path, for the look-ups of import resolution. Safe for concurrent readers.
class NodeIndex {
 public:
  /// `paths` must outlive the index unchanged; a node's id is its position (the first one, for
  /// a path listed twice).
  explicit NodeIndex(std::span<const std::string> paths);

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view path) const;

 private:
  // Open addressing with linear probing. Most look-ups are misses (candidates that do not
  // exist), so a miss must stay cheap: it reads only `tags_`, one byte per slot (0: empty, else
  // 8 bits of the path's hash), small enough to stay in the processor's cache. A slot's node id
  // is in `ids_`.
  std::span<const std::string> paths_;
  std::vector<std::uint8_t> tags_;
  std::vector<std::uint32_t> ids_;
  std::size_t mask_ = 0;
};

/// The node that a Python import names, seen from the file `node`: `dots` the leading dots of a
/// relative import (empty for an absolute one), `module` the dotted module name. Candidates, the
/// first node wins: {prefix}.py, {prefix}/__init__.py, src/{module path}.py, where the prefix
/// is the module path below the folder the dots reach (one dot: the file's own folder, each
/// further dot one level up; no result when a level is missing).
[[nodiscard]] std::optional<std::uint32_t> resolve_import(std::string_view dots,
                                                          std::string_view module,
                                                          std::string_view node,
                                                          const NodeIndex& nodes);

/// The nodes that `text`, the content of the node at path `node`, imports: each at most once,
/// in ascending id order. `text` must be valid UTF-8.
[[nodiscard]] std::vector<std::uint32_t> extract_imports(SourceKind kind, std::string_view node,
                                                         std::string_view text,
                                                         const NodeIndex& nodes);

/// The seven import patterns as written (before compiling, "\s" is widened from ASCII to
/// every Unicode white-space character), in the order: script import/export ... from, script
/// require(), script dynamic import(), Rust use, Rust mod, Python from ... import, Python import.
[[nodiscard]] std::span<const std::string_view> import_pattern_texts();

}  // namespace nimo_bridge::commands
