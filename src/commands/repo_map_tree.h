#pragma once
// The file-system half of the repository map: the walk that finds the files of a tree and the
// scan that reads the source files among them for their imports. Both spread their system calls
// and pattern matching over up to a given number of threads (the caller's and helpers from the
// shared walk pool; 0: as many as that pool gives); what they return is the same as one thread
// would find, in the same order.
// Both fail only when stopped through `cancel` (ErrorKind::stopped, "stopped") or when a thread
// runs out of memory.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/repo_map_imports.h"
#include "support/result.h"

namespace nimo_bridge::commands {

/// Source files larger than this are nodes without imports.
inline constexpr std::uint64_t max_scanned_size = 524'288;

/// The path of `relative` below `root` as the system is given it: "{root}/{relative}", no "/"
/// doubled after a root that ends with one, `relative` alone for an empty root.
[[nodiscard]] std::string join_root(std::string_view root, std::string_view relative);

/// A file that is read for its imports: its node, its kind and its name inside the folder of
/// its SourceGroup.
struct SourceFile {
  std::uint32_t node = 0;
  SourceKind kind = SourceKind::none;
  std::string name;
};

/// Source files of one folder, opened relative to it so that the system resolves the folder's
/// path once per group instead of once per file. `folder` empty: each name is a whole path (for
/// files whose node path is not their path on disk, which are then read at the node path).
struct SourceGroup {
  std::string folder;
  std::vector<SourceFile> files;
};

struct Tree {
  std::vector<std::string> nodes;    // walk order; a node's id is its position
  std::vector<SourceGroup> sources;  // the script, Rust and Python nodes, at most 128 a group
};

/// The regular files below `root` (links below the root are not followed, a root that is a link
/// is), as paths relative to it with "/" between components, invalid UTF-8 shown as U+FFFD and
/// "\" turned into "/". Names that are skipped, with everything below them: ".git",
/// "node_modules", "target", ".next", "dist", "build", "out", ".turbo", ".cache", ".venv", "venv",
/// "__pycache__", ".pytest_cache", ".idea", ".vscode", "coverage", "test-results",
/// "playwright-report", and every name that starts with ".". Order: depth first, each folder's
/// entries in the order the file system lists them, a folder's content right after the folder.
/// A path that two files share (possible only after the replacements) is listed once, where
/// it first appears. What cannot be read is left out.
[[nodiscard]] support::Result<Tree> walk_tree(std::string_view root, unsigned threads,
                                              std::stop_token cancel = {});

/// For each node, the ids of the nodes it imports (see extract_imports). Only the tree's source
/// files of at most max_scanned_size bytes that are valid UTF-8 are read, each with one read;
/// every other node imports nothing.
[[nodiscard]] support::Result<std::vector<std::vector<std::uint32_t>>> scan_imports(
    const Tree& tree, const NodeIndex& index, unsigned threads, std::stop_token cancel = {});

}  // namespace nimo_bridge::commands
