#pragma once
// The repository map: the files of a source tree ranked by how central they are in its import
// graph (script, Rust and Python sources), each with a one-line description from its top.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/error.h"
#include "state.h"
#include "support/result.h"

namespace nimo_bridge::commands {

/// One file of the map, in reply order.
struct RepoMapEntry {
  std::string path;  // relative to the root, "/" between components
  std::string snippet;
  double score = 0.0;
};

struct RepoMapOptions {
  unsigned threads = 0;    // for the walk and the scan; 0: as many as the walk pool gives
  std::stop_token cancel;  // signalled: the work stops, failing with ErrorKind::stopped
};

/// The number of entries a reply lists: `limit`, else 20; 0 counts as 1, at most 200.
[[nodiscard]] std::size_t repo_map_limit(std::optional<std::size_t> limit);

/// The map of the tree under `root` (taken as given: no "~" expansion, not made absolute):
/// every file the walk accepts, ranked by PageRank over the import edges, those whose
/// lower-cased path contains the lower-cased `query` when it is not blank, highest score first
/// (equal scores by path in byte order), the first `limit` of them with their snippets. What
/// cannot be read is left out; fails only when cancelled (also in the middle of reading a
/// snippet) or when a thread runs out of memory.
/// The result depends only on the tree, never on the number of threads.
[[nodiscard]] support::Result<std::vector<RepoMapEntry>> build_repo_map(
    std::string_view root, const std::optional<std::string>& query, std::size_t limit,
    RepoMapOptions options = {});

/// The description of a file from its first 40 lines: the leading comment lines ("//", "#",
/// "/*", "*" or three double quotes, each trimmed and followed by a space) until they reach 121
/// bytes, else the first line of code; cut to 160 bytes at a character boundary with "…" added,
/// then trimmed. Empty when the file cannot be read, is not a regular file or is not UTF-8 as a
/// whole. The file is read to its end (to check it), one 64 KiB piece at a time, holding no more
/// of it than that piece and the few hundred bytes a snippet can use, however long its lines
/// are. Empty too when `cancel` is signalled: the read then ends within a piece.
[[nodiscard]] std::string file_snippet(const std::string& path, std::stop_token cancel = {});

/// {"count", "files": [{"path", "score", "snippet"}, ...]} for RepoMapArgs. 400 for arguments
/// that do not decode, "workingDirectory is required", "workingDirectory is not a directory: {}"
/// (links followed); 500 "repo_map task: {}" when the work on the blocking pool fails, or stops
/// because `client_gone` was signalled ("repo_map task: stopped").
[[nodiscard]] boost::asio::awaitable<CommandResult> repo_map(nlohmann::json args,
                                                             std::shared_ptr<AppState> state,
                                                             std::stop_token client_gone);

}  // namespace nimo_bridge::commands
