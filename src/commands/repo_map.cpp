#include "commands/repo_map.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <numeric>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/records.h"
#include "commands/repo_map_graph.h"
#include "commands/repo_map_imports.h"
#include "commands/repo_map_tree.h"
#include "support/blocking.h"
#include "support/fs.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

constexpr std::size_t snippet_lines = 40;
constexpr std::size_t enough_comment = 121;
constexpr std::size_t snippet_cut = 160;

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is not complete yet.
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    std::size_t length = byte >= 0xF0 && byte < 0xF8 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// The file's first `lines` lines (up to and including the line feed that ends the last of
// them). None when the file cannot be read or is not UTF-8 as a whole. Reads in pieces, so a
// large file costs time but never more memory than its first lines.
std::optional<std::string> read_head_if_utf8(const std::string& path, std::size_t lines) {
  auto file = support::sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY);
  if (!file) return std::nullopt;
  std::string head;
  std::size_t line_feeds = 0;
  std::string unchecked;  // an unfinished sequence carried over to the next piece
  std::vector<char> piece(64 * 1024);
  bool ok = true;
  for (;;) {
    auto n = support::sys::read_some(file->get(), piece);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    std::string_view data(piece.data(), *n);
    if (line_feeds < lines) {
      std::size_t take = data.size();
      for (std::size_t at = data.find('\n'); at != std::string_view::npos;
           at = data.find('\n', at + 1))
        if (++line_feeds == lines) {
          take = at + 1;
          break;
        }
      head.append(data.substr(0, take));
    }
    unchecked.append(data);
    std::size_t tail = unfinished_tail(unchecked);
    if (!support::text::is_valid_utf8(
            std::string_view(unchecked).substr(0, unchecked.size() - tail))) {
      ok = false;
      break;
    }
    unchecked.erase(0, unchecked.size() - tail);
  }
  if (!ok || !unchecked.empty()) return std::nullopt;
  return head;
}

bool comment_line(std::string_view line) {
  return line.starts_with("//") || line.starts_with("#") || line.starts_with("/*") ||
         line.starts_with("*") || line.starts_with(R"(""")");
}

std::string snippet_of(std::string_view text) {
  std::string snippet;
  std::size_t start = 0;
  for (std::size_t counted = 0; start < text.size() && counted < snippet_lines; ++counted) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = support::text::trim_unicode(line);
    if (line.empty()) continue;
    if (comment_line(line)) {
      snippet.append(line).append(" ");
      if (snippet.size() >= enough_comment) break;
      continue;
    }
    if (snippet.empty()) snippet = line;
    break;
  }
  if (snippet.size() > snippet_cut) {
    std::size_t cut = snippet_cut;
    while (cut > 0 && (static_cast<unsigned char>(snippet[cut]) & 0xC0) == 0x80) --cut;
    snippet.resize(cut);
    snippet += "\xE2\x80\xA6";  // …
  }
  return std::string(support::text::trim_unicode(snippet));
}

nlohmann::json reply_json(const std::vector<RepoMapEntry>& entries) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : entries)
    files.push_back({{"path", entry.path}, {"score", entry.score}, {"snippet", entry.snippet}});
  return {{"count", entries.size()}, {"files", std::move(files)}};
}

// The work of one request, on the blocking pool. A named function object rather than a
// lambda: GCC 12 mishandles lambda captures made inside a coroutine.
struct RepoMapTask {
  std::string root;
  std::optional<std::string> query;
  std::size_t limit = 0;
  std::stop_token cancel;

  CommandResult operator()() const {
    auto info = support::fs::metadata(root, support::fs::Links::follow);
    if (!info || info->type != support::fs::FileType::directory)
      return std::unexpected(
          bad_request_json(fmt::format("workingDirectory is not a directory: {}", root)));
    auto entries = build_repo_map(root, query, limit, {.cancel = cancel});
    if (!entries)
      return std::unexpected(
          internal_error_json(fmt::format("repo_map task: {}", entries.error().message)));
    return reply_json(*entries);
  }
};

}  // namespace

std::size_t repo_map_limit(std::optional<std::size_t> limit) {
  return std::clamp<std::size_t>(limit.value_or(20), 1, 200);
}

std::string file_snippet(const std::string& path) {
  auto head = read_head_if_utf8(path, snippet_lines);
  return head ? snippet_of(*head) : std::string();
}

support::Result<std::vector<RepoMapEntry>> build_repo_map(std::string_view root,
                                                          const std::optional<std::string>& query,
                                                          std::size_t limit,
                                                          RepoMapOptions options) {
  const unsigned threads = options.threads ? options.threads : default_scan_threads();
  auto walked = walk_tree(root, threads, options.cancel);
  if (!walked) return std::unexpected(std::move(walked).error());
  const Tree& tree = *walked;
  const std::vector<std::string>& nodes = tree.nodes;
  if (nodes.empty()) return std::vector<RepoMapEntry>();
  NodeIndex index(nodes);
  auto imports = scan_imports(tree, index, threads, options.cancel);
  if (!imports) return std::unexpected(std::move(imports).error());
  std::vector<double> scores = rank_nodes(build_import_graph(*imports));

  std::vector<std::uint32_t> listed;
  if (query && !support::text::trim_unicode(*query).empty()) {
    std::string needle = support::text::unicode_lower(*query);
    for (std::uint32_t i = 0; i < nodes.size(); ++i)
      if (support::text::unicode_lower(nodes[i]).find(needle) != std::string::npos)
        listed.push_back(i);
  } else {
    listed.resize(nodes.size());
    std::iota(listed.begin(), listed.end(), 0u);
  }
  // Paths are unique, so this is a strict total order and the first `limit` are the same as
  // those of a full sort.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (scores[a] > scores[b]) return true;
    if (scores[b] > scores[a]) return false;
    return nodes[a] < nodes[b];
  };
  std::size_t kept = std::min(limit, listed.size());
  std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(kept),
                    listed.end(), before);

  std::vector<RepoMapEntry> entries;
  entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    if (options.cancel.stop_requested())
      return support::fail_as(support::ErrorKind::stopped, "stopped");
    std::uint32_t node = listed[i];
    entries.push_back(
        RepoMapEntry{nodes[node], file_snippet(join_root(root, nodes[node])), scores[node]});
  }
  return entries;
}

boost::asio::awaitable<CommandResult> repo_map(nlohmann::json args,
                                               std::shared_ptr<AppState> /*state*/,
                                               std::stop_token client_gone) {
  auto decoded = decode_or_400<RepoMapArgs>(args);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  if (!decoded->workingDirectory)
    co_return std::unexpected(bad_request_json("workingDirectory is required"));
  if (auto refused = refuse_nul("workingDirectory", *decoded->workingDirectory); !refused)
    co_return std::unexpected(std::move(refused).error());

  RepoMapTask task{std::move(*decoded->workingDirectory), std::move(decoded->query),
                   repo_map_limit(decoded->limit), std::move(client_gone)};
  std::optional<CommandResult> result;
  std::string failure;
  try {
    result = co_await support::run_blocking(std::move(task));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the task failed";
  }
  if (!result)
    co_return std::unexpected(internal_error_json(fmt::format("repo_map task: {}", failure)));
  co_return std::move(*result);
}

}  // namespace nimo_bridge::commands
