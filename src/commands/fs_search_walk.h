#pragma once
// The tree search behind fs_search: the folders are listed and their files searched on several
// threads, while the results are taken in the order of one depth-first walk (each folder's
// entries in the order the system lists them), with the same limits and the same stop point as
// that walk. The reply comes out as JSON text, each result written by the thread that found it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "support/regex.h"

namespace nimo_bridge::commands {

struct TreeSearchLimits {
  int max_depth = 8;                        // levels below the root that are walked
  std::uint64_t max_file_size = 1'000'000;  // larger files are not read
  std::size_t max_matches_per_file = 10;    // a file's later lines are not looked at
  std::size_t max_line_bytes = 200;         // a reported line is cut to this, on a character
  std::size_t max_results = 50;             // files reported; the walk stops when it has them
  unsigned threads = 0;                     // 0: as many as the walk pool gives
  // How long the whole search may take; past it the walk stops.
  std::chrono::steady_clock::duration time_limit = std::chrono::steady_clock::duration::max();
  // How long the calling thread walks alone before the other threads start: starting and
  // joining them costs about a millisecond, more than a small search takes.
  std::chrono::microseconds alone_for{5000};
};

/// Why a search ended before its walk did.
enum class SearchStop {
  none,
  time_limit,  // TreeSearchLimits::time_limit passed
  cancelled,   // the caller's stop token was signalled
  failed,      // a thread ran out of memory
};

struct TreeSearch {
  /// {"count":N,"results":[...]} as compact JSON text, keys in sorted order: the bytes that the
  /// JSON library would write for the same value.
  std::string reply;
  std::size_t count = 0;
  /// Set when the pattern cost too much on a line of a file that the walk reached before the
  /// limit: "regex too costly: {cause} (in {file})". The results are then incomplete.
  std::optional<std::string> error;
  /// Set when the walk was stopped; there is then no reply.
  SearchStop stopped = SearchStop::none;
};

/// Searches the regular files (links followed) under the folder `root` that are valid UTF-8 and
/// not larger than the limit, line by line; a file with matching lines gives one result
/// {"file","matches":[{"line","text"}]}. No name is skipped; links to folders are not entered.
/// Unreadable files and folders are passed over. A limit of 0 results walks nothing. The time
/// limit and `cancel` are looked at between files, every few lines and inside long lines. The
/// helper threads come from the shared walk pool; a failure of one (std::bad_alloc) stops the
/// search with SearchStop::failed.
[[nodiscard]] TreeSearch search_tree(const std::string& root, const support::Regex& regex,
                                     const TreeSearchLimits& limits, std::stop_token cancel = {});

}  // namespace nimo_bridge::commands
