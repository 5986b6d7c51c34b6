#include "commands/filesystem.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "commands/args.h"
#include "commands/fs_search_walk.h"
#include "commands/records.h"
#include "platform/folders.h"
#include "support/base64.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/log.h"
#include "support/regex.h"
#include "support/result.h"
#include "support/sys/file.h"
#include "support/text.h"

namespace nimo_bridge::commands {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr std::string_view filesystem_log = "nimo_bridge::commands::filesystem";

constexpr std::size_t max_listed = 500;
constexpr int list_depth = 5;
constexpr int search_depth = 8;
constexpr std::uint64_t max_searched_size = 1'000'000;
constexpr std::size_t max_matches_per_file = 10;
constexpr std::size_t max_line_bytes = 200;
constexpr std::uint32_t default_max_results = 50;
constexpr std::size_t max_chat_folder_chars = 64;
// The most a read keeps in memory: the same cap as the buffered answers of the forwarding
// routes. A reply carries the file once more as JSON text (a third more as Base64).
constexpr std::size_t max_read_size = 256ull * 1024 * 1024;

using support::fs::path_text;
using support::text::join_path;

std::unexpected<CommandError> bad_request(std::string message) {
  return std::unexpected(bad_request_json(std::move(message)));
}
std::unexpected<CommandError> not_found(std::string message) {
  return std::unexpected(not_found_json(std::move(message)));
}
std::unexpected<CommandError> internal_error(std::string message) {
  return std::unexpected(internal_error_json(std::move(message)));
}

// Text fields that become (part of) a path must not hold a NUL, which the system would cut at.
std::expected<void, CommandError> refuse_nul_paths(
    std::string_view path, const std::optional<std::string>& working_directory) {
  if (auto refused = refuse_nul("path", path); !refused) return refused;
  return refuse_nul("workingDirectory", working_directory);
}

// Seconds since 1970 as the replies give them: 0 for a time before 1970 or none at all.
std::int64_t reply_seconds(std::optional<std::int64_t> seconds) {
  return std::max<std::int64_t>(seconds.value_or(0), 0);
}

// 400 for what fs_read does not read: anything but a regular file or a folder.
std::expected<void, CommandError> refuse_special_file(const stdfs::path& path,
                                                      support::fs::FileType type) {
  using support::fs::FileType;
  if (type == FileType::regular || type == FileType::directory) return {};
  return bad_request(
      fmt::format("not a regular file: {} ({})", path_text(path), support::fs::type_name(type)));
}

std::unexpected<CommandError> too_large(const stdfs::path& path) {
  return bad_request(fmt::format("file larger than {} bytes: {}", max_read_size, path_text(path)));
}

bool is_folder(const stdfs::path& path) {
  auto info = support::fs::metadata(path);
  return info && info->type == support::fs::FileType::directory;
}

// The path's last component: "" for "/", "." or a path that ends in "..".
std::string last_component(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == path.npos ? path.size() : slash + 1);
    if (!part.empty() && part != ".") last = part;
  }
  return last == ".." ? std::string() : std::string(last);
}

// The folder above `path`, for creating it: trailing "/" and "." components do not count as a
// level. Empty when there is none to create.
stdfs::path parent_folder(std::string_view path) {
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/.")))
    path.remove_suffix(path.ends_with('/') ? 1 : 2);
  if (path == "/" || path == ".") return {};
  return stdfs::path(std::string(path)).parent_path();
}

// {isDir, modified, name, path, size} of `path` from what a look at it found, links followed:
// false and 0s for what could not be looked at.
json entry_json(std::string_view path, const support::Result<support::fs::FileInfo>& info) {
  return json{
      {"isDir", info && info->type == support::fs::FileType::directory},
      {"modified", info ? reply_seconds(info->modified) : 0},
      {"name", support::text::lossy_utf8(last_component(path))},
      {"path", support::text::lossy_utf8(path)},
      {"size", info ? info->size : 0},
  };
}

// The reply's entry for a name of the listing, whose whole path is `path`. Every entry needs
// the size and time of what it leads to, so each takes one look, relative to the open folder.
json listed_entry_json(const support::sys::FolderReader& reader,
                       const support::sys::ListedName& entry, std::string_view path) {
  // The name's own NUL follows it in the listing's buffer.
  return entry_json(path, support::fs::metadata_at(reader.fd(), entry.name.data()));
}

using Visit = std::function<bool(json entry)>;

// Depth first below `folder`, which is at depth - 1. Returns false once `visit` asks to stop.
bool walk_below(const std::string& folder, int depth, int max_depth, const Visit& visit) {
  auto reader = support::sys::FolderReader::open(AT_FDCWD, folder.c_str());
  if (!reader) return true;  // an unreadable folder is skipped
  while (auto entry = reader->next()) {
    std::string path = join_path(folder, entry->name);
    if (!visit(listed_entry_json(*reader, *entry, path))) return false;
    // Links to folders are reported but not entered.
    if (depth < max_depth && reader->type_of(*entry) == support::sys::FileType::directory)
      if (!walk_below(path, depth + 1, max_depth, visit)) return false;
  }
  return true;
}

// The folder itself (depth 0), then every entry down to `max_depth` levels, each folder's
// entries in the order the system lists them.
void walk_tree(const std::string& root, int max_depth, const Visit& visit) {
  if (!visit(dir_entry_json(root))) return;
  if (max_depth > 0) walk_below(root, 1, max_depth, visit);
}

std::expected<json, CommandError> plain_listing(const std::string& folder) {
  json entries = json::array();
  auto reader = support::sys::FolderReader::open(AT_FDCWD, folder.c_str());
  if (!reader) return internal_error(std::move(reader).error().message);
  while (entries.size() < max_listed) {
    auto entry = reader->next();
    if (!entry) break;
    entries.push_back(listed_entry_json(*reader, *entry, join_path(folder, entry->name)));
  }
  return entries;
}

std::vector<std::string> glob_listing(const std::string& folder, std::string_view pattern) {
  std::string text = join_path(folder, pattern);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> paths;
  auto compiled = support::glob::PathPattern::compile(text);
  if (!compiled) return paths;  // a pattern that does not compile lists nothing
  compiled->walk([&paths](const std::string& path) {
    paths.push_back(path);
    return paths.size() < max_listed;
  });
  return paths;
}

json tree_listing(const std::string& folder) {
  json entries = json::array();
  walk_tree(folder, list_depth, [&entries](json entry) {
    entries.push_back(std::move(entry));
    return entries.size() < max_listed;
  });
  return entries;
}

}  // namespace

std::string chat_folder_name(const std::optional<std::string>& chat_id) {
  if (!chat_id) return "default";
  const std::string text = support::text::lossy_utf8(*chat_id);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < max_chat_folder_chars; ++characters) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = support::text::utf8_sequence_length(text[i]);
    const bool safe = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
    out += safe ? char(byte) : '_';
    i += length;
  }
  return out.empty() ? "default" : out;
}

stdfs::path resolve_user_path(std::string_view path, const std::optional<std::string>& chat_id,
                              const std::optional<std::string>& working_directory) {
  std::string text(path);
  // "/C:/Users/me/a.txt", as a Windows path may arrive, becomes "C:/Users/me/a.txt".
  if (text.size() >= 3) {
    for (std::size_t i = text.size() - 2; i-- > 0;) {
      const char c = text[i];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (letter && text[i + 1] == ':' && (text[i + 2] == '/' || text[i + 2] == '\\')) {
        text.erase(0, i);
        break;
      }
    }
  }
  if (text.starts_with('/')) return stdfs::path(std::move(text));
  if (working_directory && working_directory->starts_with('/'))
    return stdfs::path(join_path(*working_directory, text));
  std::string workspace = join_path(join_path(platform::home_dir().native(), "agent-workspace"),
                                    chat_folder_name(chat_id));
  return stdfs::path(join_path(workspace, text));
}

json dir_entry_json(const stdfs::path& path) {
  return entry_json(path.native(), support::fs::metadata(path));
}

CommandResult fs_read(const json& raw) {
  auto args = decode_or_400<ResolveArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  if (auto refused = refuse_nul_paths(args->path, args->workingDirectory); !refused)
    return std::unexpected(std::move(refused).error());
  const stdfs::path path = resolve_user_path(args->path, args->chatId, args->workingDirectory);

  // Only regular files have an end that a read reaches: a device such as /dev/zero never ends,
  // and the open of a FIFO or a read of a socket waits for a peer. What the name leads to is
  // judged before anything is opened for reading, and the read opens that very file. Folders go
  // on to the read, which fails with the system's text.
  auto named = support::fs::look_up(path);
  if (!named) return not_found(fmt::format("file not found: {}", path_text(path)));
  if (auto refused = refuse_special_file(path, named->info.type); !refused)
    return std::unexpected(std::move(refused).error());
  if (named->info.size > max_read_size) return too_large(path);
  auto file = support::fs::open_for_reading(*named);
  if (!file) return internal_error(std::move(file.error().message));
  // Files of /proc and /sys report a size of 0 or a guess: the limit holds for what is read.
  auto bytes = support::fs::read_up_to(file->fd.get(), max_read_size, file->info.size);
  if (!bytes) return internal_error(std::move(bytes.error().message));
  if (bytes->size() > max_read_size) return too_large(path);
  const bool text = support::text::is_valid_utf8(*bytes);
  return json{
      {"content", text ? std::move(*bytes) : support::base64::encode(*bytes)},
      {"encoding", text ? "utf8" : "base64"},
      {"path", path_text(path)},
  };
}

CommandResult fs_write(const json& raw) {
  auto args = decode_or_400<WriteArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  if (auto refused = refuse_nul_paths(args->path, args->workingDirectory); !refused)
    return std::unexpected(std::move(refused).error());
  const stdfs::path path = resolve_user_path(args->path, args->chatId, args->workingDirectory);

  if (stdfs::path parent = parent_folder(path.native()); !parent.empty()) {
    if (auto created = support::fs::create_dirs(parent); !created)
      return internal_error(fmt::format("create dir: {}", created.error().message));
  }
  if (auto written = support::fs::write_file(path, args->content); !written)
    return internal_error(fmt::format("write: {}", written.error().message));
  support::log::info(filesystem_log, "fs_write {} ({} bytes)", path_text(path),
                     args->content.size());
  return json{{"ok", true}, {"path", path_text(path)}};
}

CommandResult fs_list(const json& raw) {
  auto args = decode_or_400<ListArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  if (auto refused = refuse_nul_paths(args->path, args->workingDirectory); !refused)
    return std::unexpected(std::move(refused).error());
  if (auto refused = refuse_nul("pattern", args->pattern); !refused)
    return std::unexpected(std::move(refused).error());
  const stdfs::path folder = resolve_user_path(args->path, args->chatId, args->workingDirectory);
  if (!is_folder(folder)) return bad_request(fmt::format("not a directory: {}", path_text(folder)));

  json entries = json::array();
  if (args->pattern) {
    for (const std::string& path : glob_listing(folder.native(), *args->pattern))
      entries.push_back(dir_entry_json(path));
  } else if (args->recursive.value_or(false)) {
    entries = tree_listing(folder.native());
  } else {
    auto listed = plain_listing(folder.native());
    if (!listed) return std::unexpected(std::move(listed).error());
    entries = std::move(*listed);
  }
  return json{
      {"count", entries.size()}, {"entries", std::move(entries)}, {"path", path_text(folder)}};
}

std::expected<std::string, CommandError> fs_search_text(
    const json& raw, std::stop_token cancel,
    std::optional<std::chrono::steady_clock::time_point> arrived) {
  const auto deadline = arrived.value_or(std::chrono::steady_clock::now()) + search_time_limit;
  auto args = decode_or_400<FileSearchArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  if (auto refused = refuse_nul_paths(args->path, args->workingDirectory); !refused)
    return std::unexpected(std::move(refused).error());
  const stdfs::path folder = resolve_user_path(args->path, args->chatId, args->workingDirectory);
  if (!is_folder(folder)) return bad_request(fmt::format("not a directory: {}", path_text(folder)));
  auto regex = support::Regex::compile(args->pattern);
  if (!regex) return bad_request(fmt::format("invalid regex: {}", regex.error().message));

  // A file on which the pattern costs too much (only patterns that must backtrack can) ends the
  // search with an error, as the first such file in walk order: the pattern would cost as much
  // on the files after it. A search that waited its whole time for its turn walks nothing.
  const auto left = deadline - std::chrono::steady_clock::now();
  TreeSearch found = search_tree(folder.native(), *regex,
                                 TreeSearchLimits{
                                     .max_depth = search_depth,
                                     .max_file_size = max_searched_size,
                                     .max_matches_per_file = max_matches_per_file,
                                     .max_line_bytes = max_line_bytes,
                                     .max_results = args->max_results.value_or(default_max_results),
                                     .time_limit = std::max(left, left.zero()),
                                 },
                                 std::move(cancel));
  switch (found.stopped) {
    case SearchStop::none:
      break;
    case SearchStop::time_limit:
      return bad_request(
          fmt::format("search took too long: stopped after {} s", search_time_limit.count()));
    case SearchStop::cancelled:
      return bad_request("search stopped: the client has gone");
    case SearchStop::failed:
      return internal_error("search failed: out of memory");
  }
  if (found.error) return bad_request(std::move(*found.error));
  return std::move(found.reply);
}

PrewrittenResult fs_search_prewritten(const json& raw, AppState&, std::stop_token cancel,
                                      std::chrono::steady_clock::time_point arrived) {
  auto text = fs_search_text(raw, std::move(cancel), arrived);
  if (!text) return std::unexpected(std::move(text).error());
  return PrewrittenJson{std::move(*text)};
}

CommandResult fs_info(const json& raw) {
  auto args = decode_or_400<ResolveArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  if (auto refused = refuse_nul_paths(args->path, args->workingDirectory); !refused)
    return std::unexpected(std::move(refused).error());
  const stdfs::path path = resolve_user_path(args->path, args->chatId, args->workingDirectory);

  // Any failure to read the metadata counts as nothing being there.
  auto info = support::fs::metadata(path);
  if (!info) return not_found(fmt::format("path not found: {}", path_text(path)));
  return json{
      {"created", reply_seconds(info->created)},
      {"isDir", info->type == support::fs::FileType::directory},
      {"isFile", info->type == support::fs::FileType::regular},
      {"modified", reply_seconds(info->modified)},
      {"path", path_text(path)},
      {"readonly", (info->mode & 0222) == 0},
      {"size", info->size},
  };
}

}  // namespace nimo_bridge::commands
