#include "commands/fs_search_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"
#include "support/text.h"
#include "support/walk_pool.h"

namespace nimo_bridge::commands {

namespace {

using support::sys::FileType;

void append_number(std::string& out, std::size_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

struct Folder;

// One entry of a folder's listing that matters to the results, in listing order: a file that
// was reported (its text ends at `end` in the folder's text), the file on which the pattern cost
// too much, or a folder to walk into.
struct Item {
  enum class Kind { file, costly, folder };
  Kind kind = Kind::file;
  std::size_t end = 0;
  Folder* folder = nullptr;
};

struct Folder {
  std::string path;
  int depth = 1;                    // of its entries
  std::vector<std::uint32_t> rank;  // walk order: the positions of the items that lead here
  // Written by the thread that lists the folder, read by the merge once `listed` is set.
  std::string text;  // each reported file as ",{...}"
  std::vector<Item> items;
  std::string error;  // of a costly item
  // Set under the walk's mutex once the fields above are complete; they stay as they are.
  std::atomic<bool> listed{false};
};

struct LaterInWalk {
  bool operator()(const Folder* a, const Folder* b) const { return a->rank > b->rank; }
};

struct SearchWalk {
  const support::Regex& regex;
  const TreeSearchLimits& limits;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Folder> folders;  // grows at the back only, so pointers stay valid
  // Folders not yet listed, the first in walk order on top: the merge waits for that end of the
  // walk, so the threads work there first.
  std::priority_queue<Folder*, std::vector<Folder*>, LaterInWalk> waiting;
  unsigned busy = 0;              // folders being listed right now
  std::atomic<bool> stop{false};  // the threads stop taking folders
  // Why the walk stopped early, first reason first. A listing that threw (memory running out)
  // stops it as failed, and its folder counts as listed, so that nobody waits for it.
  std::atomic<SearchStop> stopped{SearchStop::none};
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token cancel;
  support::Regex::StopCheck stop_check;

  void halt(SearchStop why) {
    SearchStop none = SearchStop::none;
    stopped.compare_exchange_strong(none, why);
    stop = true;
  }
  [[nodiscard]] bool halted() const { return stopped.load() != SearchStop::none; }

  // Whether the walk is to stop now: its deadline has passed or its caller cancelled it. A
  // clock read and an atomic load, so that it can be asked often.
  bool should_stop() {
    if (stopped.load(std::memory_order_relaxed) != SearchStop::none) return true;
    if (cancel.stop_requested()) {
      halt(SearchStop::cancelled);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      halt(SearchStop::time_limit);
      return true;
    }
    return false;
  }
};

// Lines that reach the engine between two looks at the clock: a line costs the engine at most
// about half a second before it looks itself (see Regex::search).
constexpr std::size_t lines_between_checks = 8;

// The file `name` in the open folder `folder` (links followed), when it is a regular file of at
// most max_file_size bytes: its content in `buffer`. Opened without waiting and checked on the
// open descriptor, so a FIFO or device put in its place is neither waited on nor read.
std::optional<std::string_view> read_file(int folder, const char* name, const SearchWalk& walk,
                                          char* buffer) {
  auto file = support::sys::open_at(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  auto info = support::sys::status(file->get());
  if (!info || !S_ISREG(info->st_mode) || info->st_size < 0 ||
      static_cast<std::uint64_t>(info->st_size) > walk.limits.max_file_size)
    return std::nullopt;
  // A file is read for the size it reports, in one read; one that reports 0 (as those of /proc
  // do) is read to its end, and passed over when that is more than the limit.
  const std::size_t wanted =
      info->st_size > 0 ? static_cast<std::size_t>(info->st_size) : walk.limits.max_file_size + 1;
  auto got = support::sys::read_full(file->get(), std::span(buffer, wanted));
  if (!got || *got > walk.limits.max_file_size) return std::nullopt;
  return std::string_view(buffer, *got);
}

// At most max_line_bytes of a line, cut back to the start of a character.
std::string_view clip_line(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return line;
  return line.substr(0, support::text::utf8_char_start(line, max_bytes));
}

// The first place of `literal` in [from, to), null when it is not there (glibc's memmem compares
// many bytes at a time).
const char* find_literal(const char* from, const char* to, const std::string& literal) {
  return static_cast<const char*>(
      ::memmem(from, static_cast<std::size_t>(to - from), literal.data(), literal.size()));
}

enum class Found { nothing, reported, costly };

// Searches one file's text and appends its result to folder.text when a line matches. Lines
// that lack the pattern's required literal cannot match and are passed over unread by the
// engine; a text that lacks it altogether is not even checked for UTF-8.
Found search_text(std::string_view text, SearchWalk& walk, Folder& folder, std::string_view name) {
  const std::string& literal = walk.regex.required_literal();
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  if (!literal.empty() && !find_literal(begin, end, literal)) return Found::nothing;
  if (!support::text::is_valid_utf8(text)) return Found::nothing;

  const std::size_t start = folder.text.size();
  std::size_t matches = 0;
  std::size_t number = 0;  // of the line at `at`, less one
  std::size_t searched = 0;
  const char* at = begin;
  while (at < end && matches < walk.limits.max_matches_per_file) {
    if (!literal.empty()) {
      const char* target = find_literal(at, end, literal);
      if (target == nullptr) break;
      // On to the start of the line that holds it, counting the lines passed.
      for (const void* nl; (nl = std::memchr(at, '\n', static_cast<std::size_t>(target - at)));) {
        at = static_cast<const char*>(nl) + 1;
        ++number;
      }
    }
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* line_end = nl ? static_cast<const char*>(nl) : end;
    std::string_view line(at, static_cast<std::size_t>(line_end - at));
    at = nl ? line_end + 1 : end;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (++searched % lines_between_checks == 0 && walk.should_stop()) return Found::nothing;
    auto matched = walk.regex.search(line, walk.stop_check);
    if (!matched && matched.error().kind == support::ErrorKind::stopped) return Found::nothing;
    if (!matched) {
      folder.text.resize(start);
      folder.error = "regex too costly: " + matched.error().message + " (in " +
                     support::text::lossy_utf8(support::text::join_path(folder.path, name)) + ")";
      return Found::costly;
    }
    if (!*matched) continue;
    if (matches == 0) {
      folder.text += ",{\"file\":";
      support::json::append_string(
          folder.text, support::text::lossy_utf8(support::text::join_path(folder.path, name)));
      folder.text += ",\"matches\":[";
    } else {
      folder.text += ',';
    }
    folder.text += "{\"line\":";
    append_number(folder.text, number);
    folder.text += ",\"text\":";
    support::json::append_string(folder.text, clip_line(line, walk.limits.max_line_bytes));
    folder.text += '}';
    ++matches;
  }
  if (matches == 0) return Found::nothing;
  folder.text += "]}";
  return Found::reported;
}

// Lists one folder and searches its files, filling folder.items in listing order; the folders
// to walk into are added to the walk. A folder that cannot be opened has no items.
void list_folder(SearchWalk& walk, Folder& folder, char* buffer) {
  std::vector<std::string> children;  // names of the folders to walk into, in order
  std::vector<std::size_t> child_items;
  if (auto reader = support::sys::FolderReader::open(AT_FDCWD, folder.path.c_str())) {
    while (auto entry = reader->next()) {
      if (walk.stop.load(std::memory_order_relaxed)) break;
      // The name as a C string for the calls below; the listing's buffer holds it with its NUL.
      const char* name = entry->name.data();
      const FileType type = reader->type_of(*entry);
      if (type == FileType::directory) {
        if (folder.depth < walk.limits.max_depth) {
          child_items.push_back(folder.items.size());
          folder.items.push_back(Item{.kind = Item::Kind::folder});
          children.emplace_back(entry->name);
        }
        continue;
      }
      if (type == FileType::symlink) {
        // A link is searched as the file it leads to; a link to a folder is not entered.
        auto st = support::sys::status_at(reader->fd(), name, support::sys::Links::follow);
        if (!st || !S_ISREG(st->st_mode)) continue;
      } else if (type != FileType::regular) {
        continue;
      }
      if (walk.should_stop()) break;
      auto text = read_file(reader->fd(), name, walk, buffer);
      if (!text) continue;
      const Found found = search_text(*text, walk, folder, entry->name);
      if (found == Found::nothing) continue;
      folder.items.push_back(
          Item{.kind = found == Found::costly ? Item::Kind::costly : Item::Kind::file,
               .end = folder.text.size()});
      if (found == Found::costly) break;  // the walk ends here, if it gets here
    }
  }

  std::lock_guard lock(walk.mutex);
  for (std::size_t i = 0; i < children.size(); ++i) {
    Folder& child = walk.folders.emplace_back();
    child.path = support::text::join_path(folder.path, children[i]);
    child.depth = folder.depth + 1;
    child.rank = folder.rank;
    child.rank.push_back(static_cast<std::uint32_t>(child_items[i]));
    folder.items[child_items[i]].folder = &child;
    walk.waiting.push(&child);
  }
  folder.listed.store(true, std::memory_order_release);
  --walk.busy;
  walk.changed.notify_all();
}

// Takes the first waiting folder in walk order and lists it; false when none is waiting.
// Called with `lock` held; returns with it held.
bool list_one(SearchWalk& walk, std::unique_lock<std::mutex>& lock, char* buffer) {
  if (walk.waiting.empty()) return false;
  Folder* folder = walk.waiting.top();
  walk.waiting.pop();
  ++walk.busy;
  lock.unlock();
  try {
    list_folder(walk, *folder, buffer);
    lock.lock();
  } catch (const std::exception&) {
    lock.lock();
    walk.halt(SearchStop::failed);
    if (!folder->listed.load()) {
      folder->listed.store(true, std::memory_order_release);
      --walk.busy;
    }
    walk.changed.notify_all();
  }
  return true;
}

void helper(SearchWalk& walk) {
  std::unique_ptr<char[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<char[]>(walk.limits.max_file_size + 1);
  } catch (const std::bad_alloc&) {
    return;  // one helper fewer
  }
  std::unique_lock lock(walk.mutex);
  for (;;) {
    walk.changed.wait(lock,
                      [&] { return walk.stop.load() || !walk.waiting.empty() || walk.busy == 0; });
    if (walk.stop.load() || walk.waiting.empty()) return;  // stopped, or the walk is over
    list_one(walk, lock, buffer.get());
  }
}

// Runs of helper() from the walk pool, started once the walk has lasted `alone_for`: most
// searches (a small limit, a small folder) are over sooner than starting and joining the threads
// would take. Those that find no free thread never start: the merging thread lists folders too.
// When it goes, it stops the runs and joins them, which takes the walk's mutex: it must not go
// while that is held.
class ListingHelpers {
 public:
  ListingHelpers(SearchWalk& walk, support::WalkPool::Threads threads,
                 std::chrono::microseconds alone_for)
      : walk_(walk), threads_(threads), from_(std::chrono::steady_clock::now() + alone_for) {}
  ~ListingHelpers() {
    if (!runs_) return;
    {
      std::lock_guard lock(walk_.mutex);
      walk_.stop = true;
    }
    walk_.changed.notify_all();
    if (!runs_->join()) walk_.halt(SearchStop::failed);
  }
  ListingHelpers(const ListingHelpers&) = delete;
  ListingHelpers& operator=(const ListingHelpers&) = delete;

  // Starts the runs if that is due and they have not started yet.
  void start_when_due() {
    if (runs_ || threads_.count <= 1 || std::chrono::steady_clock::now() < from_) return;
    SearchWalk& walk = walk_;
    runs_.emplace(support::WalkPool::shared(), threads_, [&walk] { helper(walk); });
  }

 private:
  SearchWalk& walk_;
  support::WalkPool::Threads threads_;
  std::chrono::steady_clock::time_point from_;
  std::optional<support::WalkPool::Helpers> runs_;
};

// Waits until `folder` is listed, listing the first waiting folders meanwhile; false when the
// walk halted first. The walk's mutex is held only here: a folder once listed is read without it.
bool await_listed(SearchWalk& walk, const Folder& folder, ListingHelpers& helpers, char* buffer) {
  std::unique_lock lock(walk.mutex);
  while (!folder.listed.load(std::memory_order_relaxed) && !walk.halted()) {
    helpers.start_when_due();
    if (!list_one(walk, lock, buffer)) walk.changed.wait(lock);
  }
  return !walk.halted();
}

// The results in walk order, up to the limit or a file on which the pattern cost too much.
struct Merged {
  std::vector<std::string_view> pieces;  // ranges of the folders' texts
  std::size_t size = 0;                  // their bytes
  std::size_t count = 0;
  std::optional<std::string> error;  // of the costly file
};

// Takes the folders' results in the order of one depth-first walk, waiting at each folder until
// it is listed. The threads that list go on publishing while the merge reads what is done.
Merged merge(SearchWalk& walk, Folder& top, ListingHelpers& helpers, char* buffer) {
  Merged out;
  struct Visit {
    const Folder* folder;
    std::size_t next = 0;
    std::size_t text_at = 0;
  };
  std::vector<Visit> stack{{&top}};
  while (!stack.empty()) {
    Visit& visit = stack.back();
    const Folder& folder = *visit.folder;
    if (!folder.listed.load(std::memory_order_acquire) &&
        !await_listed(walk, folder, helpers, buffer))
      break;
    // A listing that failed leaves its folder half filled, and halts the walk before it counts
    // as listed.
    if (walk.halted()) break;
    if (visit.next == folder.items.size()) {
      stack.pop_back();
      continue;
    }
    const Item& item = folder.items[visit.next++];
    if (item.kind == Item::Kind::folder) {
      stack.push_back(Visit{item.folder});
      continue;
    }
    if (item.kind == Item::Kind::costly) {
      out.error = folder.error;
      break;
    }
    out.pieces.emplace_back(folder.text.data() + visit.text_at, item.end - visit.text_at);
    out.size += item.end - visit.text_at;
    visit.text_at = item.end;
    if (++out.count == walk.limits.max_results) break;
  }
  return out;
}

// The one copy of the results: the pieces one after another into `to`, which has room for their
// `size` bytes. Tens of MB land in freshly mapped memory, where the page faults cost more than
// the copy; on several threads, each copying a part, they are taken in parallel.
void copy_pieces(const std::vector<std::string_view>& pieces, char* to, std::size_t size,
                 support::WalkPool::Threads threads) {
  if (pieces.empty()) return;
  constexpr std::size_t per_thread_from = 4 * 1024 * 1024;
  support::WalkPool& pool = support::WalkPool::shared();
  const std::size_t most =
      std::max<std::size_t>(1, std::min<std::size_t>(threads.count, pool.size() + 1));
  const std::size_t parts = std::clamp<std::size_t>(size / per_thread_from, 1, most);
  // Part t starts at the first piece whose offset reaches t * size / parts.
  std::vector<std::size_t> first(parts + 1, pieces.size());
  std::vector<std::size_t> offset(parts + 1, size);
  std::size_t at = 0;
  std::size_t part = 0;
  for (std::size_t i = 0; i < pieces.size() && part < parts; ++i) {
    while (part < parts && at >= part * (size / parts)) {
      first[part] = i;
      offset[part] = at;
      ++part;
    }
    at += pieces[i].size();
  }
  // Each thread takes the next part not yet taken, the calling thread among them, so the parts
  // that find no helper are copied here.
  std::atomic<std::size_t> next{0};
  auto copy = [&] {
    for (std::size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < part;) {
      char* out = to + offset[t];
      for (std::size_t i = first[t]; i < first[t + 1]; ++i) {
        std::memcpy(out, pieces[i].data(), pieces[i].size());
        out += pieces[i].size();
      }
    }
  };
  // The copy cannot fail: a helper that did would leave its part to the others.
  support::WalkPool::Helpers helpers(pool, {part}, copy);
  copy();
  (void)helpers.join();
}

}  // namespace

TreeSearch search_tree(const std::string& root, const support::Regex& regex,
                       const TreeSearchLimits& limits, std::stop_token cancel) {
  TreeSearch out;
  if (limits.max_results == 0 || limits.max_depth < 1) {
    out.reply = R"({"count":0,"results":[]})";
    return out;
  }
  SearchWalk walk{.regex = regex, .limits = limits};
  if (limits.time_limit != std::chrono::steady_clock::duration::max())
    walk.deadline = std::chrono::steady_clock::now() + limits.time_limit;
  walk.cancel = std::move(cancel);
  walk.stop_check = [&walk] { return walk.should_stop(); };
  // A search whose time was up or whose client had gone before it started walks nothing.
  if (walk.should_stop()) {
    out.stopped = walk.stopped.load();
    return out;
  }
  Folder& top = walk.folders.emplace_back();
  top.path = root;
  walk.waiting.push(&top);

  const auto threads = limits.threads > 0 ? support::WalkPool::Threads{limits.threads}
                                          : support::WalkPool::Threads::all();
  auto buffer = std::make_unique_for_overwrite<char[]>(limits.max_file_size + 1);
  Merged merged;
  {
    ListingHelpers helpers(walk, threads, limits.alone_for);
    merged = merge(walk, top, helpers, buffer.get());
    // Read before the helpers stop: one still busy past the end of the merge may see the
    // deadline pass, which no longer matters.
    out.stopped = walk.stopped.load();
  }  // the helpers stop here
  if (out.stopped == SearchStop::none && walk.stopped.load() == SearchStop::failed)
    out.stopped = SearchStop::failed;
  if (out.stopped != SearchStop::none) return out;

  out.count = merged.count;
  out.error = std::move(merged.error);
  if (out.error) return out;
  std::vector<std::string_view>& pieces = merged.pieces;
  if (!pieces.empty()) {
    pieces.front().remove_prefix(1);  // the first result's leading ","
    --merged.size;
  }
  std::string head = R"({"count":)";
  append_number(head, out.count);
  head += R"(,"results":[)";
  // The callback is given the length asked for, by the standard; libstdc++ 12 passes the new
  // capacity instead, which may be larger, so the length is the one computed here.
  const std::size_t total = head.size() + merged.size + 2;
  out.reply.resize_and_overwrite(total, [&](char* data, std::size_t) {
    // Bytes of the reply, which std::string ends itself.
    std::memcpy(data, head.data(), head.size());  // NOLINT(bugprone-not-null-terminated-result)
    copy_pieces(pieces, data + head.size(), merged.size, threads);
    std::memcpy(data + total - 2, "]}", 2);  // NOLINT(bugprone-not-null-terminated-result)
    return total;
  });
  return out;
}

}  // namespace nimo_bridge::commands
