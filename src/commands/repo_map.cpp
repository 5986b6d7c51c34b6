#include "commands/repo_map.h"

#include <fcntl.h>

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <numeric>
#include <span>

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
// What a file is read in. One piece is all the read holds of the file at a time.
constexpr std::size_t piece_size = 64 * 1024;
// The bytes of a line's text (from its first character that is not white space) that can reach
// a snippet: the cut looks at bytes 0 to 160 of the snippet, and a line's text starts it at the
// earliest. A line whose trimmed text is longer is known by these bytes and the fact that it is
// longer.
constexpr std::size_t line_kept = snippet_cut + 1;

// The bytes a UTF-8 sequence takes by its first byte; 1 for a byte that cannot begin one (the
// validator says whether it is one).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 1;
}

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is not complete yet.
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    return sequence_length(byte) > back ? back : 0;
  }
  return 0;
}

// Checks that bytes arriving in pieces are UTF-8 as a whole, holding only a sequence that one
// piece ends inside.
class Utf8Check {
 public:
  // False at the first piece that shows the bytes are not UTF-8.
  bool take(std::string_view data) {
    if (carried_ > 0) {
      const std::size_t length = sequence_length(static_cast<unsigned char>(carry_[0]));
      const std::size_t add = std::min(length - carried_, data.size());
      data.copy(carry_ + carried_, add);
      carried_ += add;
      data.remove_prefix(add);
      if (carried_ < length) return true;
      if (!support::text::is_valid_utf8(std::string_view(carry_, carried_))) return false;
      carried_ = 0;
    }
    const std::size_t tail = unfinished_tail(data);
    if (!support::text::is_valid_utf8(data.substr(0, data.size() - tail))) return false;
    data.substr(data.size() - tail).copy(carry_, tail);
    carried_ = tail;
    return true;
  }
  // Whether the bytes ended where a character does.
  [[nodiscard]] bool complete() const { return carried_ == 0; }

 private:
  char carry_[4] = {};
  std::size_t carried_ = 0;
};

bool comment_line(std::string_view line) {
  return line.starts_with("//") || line.starts_with("#") || line.starts_with("/*") ||
         line.starts_with("*") || line.starts_with(R"(""")");
}

// One character (or a byte that begins none) is White_Space.
bool white_space(std::string_view character) {
  auto lead = static_cast<unsigned char>(character[0]);
  if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0D) || lead == 0x20;
  const support::text::Utf8Char c = support::text::decode_utf8_at(character, 0);
  return c.valid && c.length == character.size() && support::text::is_unicode_space(c.code_point);
}

// Builds the snippet from the text as it arrives, keeping of each line only what can reach the
// snippet: a line is skipped up to its first character that is not white space, then kept up to
// line_kept bytes (whole characters); past that only whether more text follows counts. The
// bytes need not be UTF-8 (Utf8Check decides that), so an invalid sequence is taken as one
// character of its expected length.
class SnippetBuilder {
 public:
  [[nodiscard]] bool settled() const { return settled_; }

  void take(std::string_view data) {
    std::size_t at = 0;
    if (!pending_.empty()) {
      const std::size_t length = sequence_length(static_cast<unsigned char>(pending_[0]));
      at = std::min(length - pending_.size(), data.size());
      pending_.append(data.substr(0, at));
      if (pending_.size() < length) return;
      take_character(pending_);
      pending_.clear();
    }
    while (at < data.size() && !settled_) {
      const std::size_t length = sequence_length(static_cast<unsigned char>(data[at]));
      if (data.size() - at < length) {
        pending_.assign(data.substr(at));
        return;
      }
      take_character(data.substr(at, length));
      at += length;
    }
  }

  // The snippet, once the text has ended (or was settled before). Text that is UTF-8 ends
  // with no character pending.
  std::string finish() {
    if (!settled_) end_line();
    if (snippet_.size() > snippet_cut) {
      snippet_.resize(support::text::utf8_char_start(snippet_, snippet_cut));
      snippet_ += "\xE2\x80\xA6";  // …
    }
    return std::string(support::text::trim_unicode(snippet_));
  }

 private:
  void take_character(std::string_view character) {
    if (character == "\n") {
      end_line();
      return;
    }
    const bool space = white_space(character);
    if (kept_.empty() && space) return;
    if (kept_.size() < line_kept) kept_.append(character);
    // Text at or past line_kept: the trimmed line is longer than the cut looks, and such a line
    // ends the scan whatever it is.
    if (kept_.size() >= line_kept && !space) {
      longer_ = true;
      end_line();
    }
  }

  // A line's trimmed text is `kept_` without its white space at the end when nothing follows it
  // but white space; when more text follows, `kept_` stands for it, being as long as the cut
  // looks and the same bytes.
  void end_line() {
    if (!kept_.empty()) {
      std::string_view line =
          longer_ ? std::string_view(kept_) : support::text::trim_unicode(kept_);
      if (comment_line(line)) {
        snippet_.append(line).append(" ");
        if (snippet_.size() >= enough_comment) settled_ = true;
      } else {
        if (snippet_.empty()) snippet_ = line;
        settled_ = true;
      }
    }
    kept_.clear();
    longer_ = false;
    if (++lines_ == snippet_lines) settled_ = true;
  }

  std::string snippet_;
  std::string kept_;     // the current line from its first character that is not white space
  bool longer_ = false;  // the current line's trimmed text is longer than line_kept
  std::string pending_;  // a character that the last piece ended inside
  std::size_t lines_ = 0;
  bool settled_ = false;
};

// The snippet of the file at `path`; empty when it cannot be read, is not a regular file or is
// not UTF-8 as a whole. The whole file is read, one piece at a time; once the snippet is settled,
// each piece only goes through the validator. Fails as stopped when `cancel` is signalled.
support::Result<std::string> read_snippet(const std::string& path, const std::stop_token& cancel) {
  // Not blocking: a FIFO put in the file's place must not hold the thread in open.
  auto file = support::sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return std::string();
  auto info = support::sys::status(file->get());
  if (!info || !S_ISREG(info->st_mode)) return std::string();
  auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  Utf8Check utf8;
  SnippetBuilder snippet;
  for (;;) {
    if (cancel.stop_requested()) return support::fail_as(support::ErrorKind::stopped, "stopped");
    auto n = support::sys::read_some(file->get(), std::span<char>(piece.get(), piece_size));
    if (!n) return std::string();
    if (*n == 0) break;
    const std::string_view data(piece.get(), *n);
    if (!utf8.take(data)) return std::string();
    if (!snippet.settled()) snippet.take(data);
  }
  if (!utf8.complete()) return std::string();
  return snippet.finish();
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

std::string file_snippet(const std::string& path, std::stop_token cancel) {
  return read_snippet(path, cancel).value_or(std::string());
}

support::Result<std::vector<RepoMapEntry>> build_repo_map(std::string_view root,
                                                          const std::optional<std::string>& query,
                                                          std::size_t limit,
                                                          RepoMapOptions options) {
  auto walked = walk_tree(root, options.threads, options.cancel);
  if (!walked) return std::unexpected(std::move(walked).error());
  const Tree& tree = *walked;
  const std::vector<std::string>& nodes = tree.nodes;
  if (nodes.empty()) return std::vector<RepoMapEntry>();
  NodeIndex index(nodes);
  auto imports = scan_imports(tree, index, options.threads, options.cancel);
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
    auto snippet = read_snippet(join_root(root, nodes[node]), options.cancel);
    if (!snippet) return std::unexpected(std::move(snippet).error());
    entries.push_back(RepoMapEntry{nodes[node], std::move(*snippet), scores[node]});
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
