#include "commands/repo_map_tree.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "support/sys/fd.h"
#include "support/sys/file.h"
#include "support/text.h"
#include "support/walk_pool.h"

namespace nimo_bridge::commands {

namespace {

constexpr std::array<std::string_view, 18> skipped_names = {
    ".git",          "node_modules", ".next",   "target",   "dist",         "build",
    "out",           ".turbo",       ".cache",  ".venv",    "venv",         "__pycache__",
    ".pytest_cache", ".idea",        ".vscode", "coverage", "test-results", "playwright-report",
};

bool skipped(std::string_view name) {
  if (name.starts_with('.') && name != "." && name != "..") return true;
  return std::find(skipped_names.begin(), skipped_names.end(), name) != skipped_names.end();
}

// Runs `work` on up to `threads` threads (0: as many as the walk pool gives), the calling thread
// being one of them, and returns when all that started have finished: helpers that found no free
// pool thread never run. `work` must end once there is nothing left to take, whoever did the
// rest. Fails with what a helper threw.
template <class F>
support::Result<> run_on_threads(unsigned threads, F& work) {
  using support::WalkPool;
  const auto asked = threads == 0 ? WalkPool::Threads::all() : WalkPool::Threads{threads};
  WalkPool::Helpers helpers(WalkPool::shared(), asked, [&work] { work(); });
  work();
  return helpers.join();
}

support::Result<> stopped_or(const std::stop_token& cancel, support::Result<> done) {
  if (cancel.stop_requested()) return support::fail_as(support::ErrorKind::stopped, "stopped");
  return done;
}

// The text of a name as it appears in node paths. Sets `altered` when the text differs from
// the bytes, since only then can two files end up with the same path.
std::string name_text(std::string_view name, bool& altered) {
  std::string text = support::text::lossy_utf8(name);
  if (text != name) altered = true;
  if (text.find('\\') != std::string::npos) {
    altered = true;
    std::replace(text.begin(), text.end(), '\\', '/');
  }
  return text;
}

struct WalkDir;

struct WalkEntry {
  std::string name;
  bool is_dir = false;
  WalkDir* dir = nullptr;  // the folder's own listing; stays null when it was never listed
};

struct WalkDir {
  std::string raw;                 // the path below the root as bytes, "" for the root itself
  std::string text;                // the same as node-path text, followed by "/" ("" for the root)
  bool clean = true;               // text and raw are the same bytes
  std::vector<WalkEntry> entries;  // in the order the file system listed them
};

struct MapWalk {
  std::string_view root;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<WalkDir> dirs;     // grows at the back only, so pointers stay valid
  std::vector<WalkDir*> queue;  // listed next, last first
  unsigned busy = 0;            // folders being listed right now
  bool altered = false;         // some name's text differs from its bytes
  bool failed = false;          // a listing ran out of memory: the walk ends
  std::stop_token cancel;

  [[nodiscard]] bool ended() const { return failed || cancel.stop_requested(); }
};

// Fills dir.entries with the accepted files and folders of one folder. Folders that cannot be
// opened list nothing; a read error ends the listing with what was read.
void read_entries(std::string_view root, WalkDir& dir) {
  std::string path = dir.raw.empty() ? std::string(root) : join_root(root, dir.raw);
  auto reader = support::sys::FolderReader::open(AT_FDCWD, path.c_str());
  if (!reader) return;
  while (auto entry = reader->next()) {
    using support::sys::FileType;
    if (skipped(entry->name)) continue;
    const FileType type = reader->type_of(*entry);
    const bool is_dir = type == FileType::directory;
    if (!is_dir && type != FileType::regular) continue;
    dir.entries.push_back(WalkEntry{std::string(entry->name), is_dir});
  }
}

// Lists `dir` and queues its folders, returning how many; called and returns with `lock` held,
// which it lets go meanwhile.
std::size_t list_and_queue(MapWalk& walk, WalkDir* dir, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  read_entries(walk.root, *dir);
  bool altered = false;
  std::vector<WalkDir> children;
  for (const auto& entry : dir->entries) {
    if (!entry.is_dir) continue;
    bool changed = false;
    std::string raw = dir->raw.empty() ? entry.name : dir->raw + "/" + entry.name;
    std::string text = dir->text + name_text(entry.name, changed) + "/";
    altered = altered || changed;
    children.push_back(WalkDir{std::move(raw), std::move(text), dir->clean && !changed, {}});
  }

  lock.lock();
  walk.altered = walk.altered || altered;
  std::size_t child = 0;
  for (auto& entry : dir->entries) {
    if (!entry.is_dir) continue;
    walk.dirs.push_back(std::move(children[child++]));
    entry.dir = &walk.dirs.back();
    walk.queue.push_back(entry.dir);
  }
  return child;
}

void walk_worker(MapWalk& walk) {
  std::unique_lock lock(walk.mutex);
  for (;;) {
    walk.wake.wait(lock, [&] { return walk.ended() || !walk.queue.empty() || walk.busy == 0; });
    // Stopped, or nothing queued and nobody listing: the walk is over.
    if (walk.ended() || walk.queue.empty()) return;
    WalkDir* dir = walk.queue.back();
    walk.queue.pop_back();
    ++walk.busy;
    std::size_t queued = 0;
    try {
      queued = list_and_queue(walk, dir, lock);
    } catch (const std::exception&) {
      // Memory ran out: the walk fails, and nobody waits for this folder.
      if (!lock.owns_lock()) lock.lock();
      walk.failed = true;
    }
    --walk.busy;
    if (queued > 0 || walk.busy == 0 || walk.failed) walk.wake.notify_all();
  }
}

// Keeps the first of equal paths, and the source files of the nodes kept.
void drop_repeated(Tree& tree) {
  std::unordered_set<std::string> seen;
  std::vector<std::uint32_t> new_id(tree.nodes.size(), UINT32_MAX);
  std::vector<std::string> unique;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    if (!seen.insert(tree.nodes[i]).second) continue;
    new_id[i] = static_cast<std::uint32_t>(unique.size());
    unique.push_back(std::move(tree.nodes[i]));
  }
  tree.nodes = std::move(unique);
  for (auto& group : tree.sources) {
    std::erase_if(group.files,
                  [&](const SourceFile& file) { return new_id[file.node] == UINT32_MAX; });
    for (auto& file : group.files) file.node = new_id[file.node];
  }
}

// A file of at most max_scanned_size bytes, read with one read into `buffer` (which has room for
// that many). None when it cannot be opened, is larger or fails to read. The open does not wait:
// a FIFO put at the name since the walk saw a file there reads as empty.
std::optional<std::string_view> read_small(int folder, const std::string& name, char* buffer) {
  auto file = support::sys::open_at(folder, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto info = support::sys::status(file->get());
  if (!info || info->st_size < 0 || static_cast<std::uint64_t>(info->st_size) > max_scanned_size)
    return std::nullopt;
  auto got = support::sys::read_full(file->get(),
                                     std::span(buffer, static_cast<std::size_t>(info->st_size)));
  if (!got) return std::nullopt;
  return std::string_view(buffer, *got);
}

// Files per SourceGroup: enough that opening the folder is a small part of a group's cost, few
// enough that one large folder is still shared out among the threads.
constexpr std::size_t group_size = 128;

// Adds a source file to the group of its folder, starting a new group when there is none yet
// or the last one is full.
void add_source(std::string_view root, const WalkDir& dir, std::size_t& group, std::uint32_t node,
                SourceKind kind, const std::string& name, bool name_changed,
                const std::string& node_path, Tree& tree) {
  if (!dir.clean || name_changed) {
    // The node path is not the path on disk: read the file at the node path, as named.
    if (tree.sources.empty() || !tree.sources.back().folder.empty() ||
        tree.sources.back().files.size() >= group_size)
      tree.sources.push_back(SourceGroup{});
    tree.sources.back().files.push_back(SourceFile{node, kind, join_root(root, node_path)});
    return;
  }
  if (group == SIZE_MAX || tree.sources[group].files.size() >= group_size) {
    group = tree.sources.size();
    tree.sources.push_back(
        SourceGroup{dir.raw.empty() ? std::string(root) : join_root(root, dir.raw), {}});
  }
  tree.sources[group].files.push_back(SourceFile{node, kind, name});
}

}  // namespace

std::string join_root(std::string_view root, std::string_view relative) {
  std::string out;
  out.reserve(root.size() + 1 + relative.size());
  out.append(root);
  if (!root.empty() && !root.ends_with('/')) out += '/';
  return out.append(relative);
}

support::Result<Tree> walk_tree(std::string_view root, unsigned threads, std::stop_token cancel) {
  MapWalk walk;
  walk.root = root;
  walk.cancel = cancel;
  walk.dirs.push_back(WalkDir{});
  walk.queue.push_back(&walk.dirs.front());
  auto work = [&walk] { walk_worker(walk); };
  auto done = stopped_or(cancel, run_on_threads(threads, work));
  if (!done) return std::unexpected(std::move(done).error());
  if (walk.failed) return support::fail("out of memory");

  // Depth first over the listings, as one thread walking the tree would have met the files.
  Tree tree;
  bool altered = walk.altered;
  struct Visit {
    const WalkDir* dir;
    std::size_t next = 0;
    std::size_t group = SIZE_MAX;  // the folder's SourceGroup that is being filled
  };
  std::vector<Visit> stack{{&walk.dirs.front()}};
  while (!stack.empty()) {
    Visit& visit = stack.back();
    if (visit.next == visit.dir->entries.size()) {
      stack.pop_back();
      continue;
    }
    const WalkEntry& entry = visit.dir->entries[visit.next++];
    if (entry.is_dir) {
      if (entry.dir) stack.push_back(Visit{entry.dir});
      continue;
    }
    bool changed = false;
    std::string path = visit.dir->text + name_text(entry.name, changed);
    altered = altered || changed;
    auto node = static_cast<std::uint32_t>(tree.nodes.size());
    SourceKind kind = source_kind(path);
    if (kind != SourceKind::none && kind != SourceKind::go)  // go files give no imports
      add_source(root, *visit.dir, visit.group, node, kind, entry.name, changed, path, tree);
    tree.nodes.push_back(std::move(path));
  }
  if (altered) drop_repeated(tree);
  return tree;
}

support::Result<std::vector<std::vector<std::uint32_t>>> scan_imports(const Tree& tree,
                                                                      const NodeIndex& index,
                                                                      unsigned threads,
                                                                      std::stop_token cancel) {
  std::vector<std::vector<std::uint32_t>> imports(tree.nodes.size());
  std::atomic<std::size_t> next{0};
  // Each node's slot is written by the one thread that took its group.
  auto work = [&] {
    auto buffer = std::make_unique_for_overwrite<char[]>(max_scanned_size);
    for (std::size_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < tree.sources.size();) {
      if (cancel.stop_requested()) return;
      const SourceGroup& group = tree.sources[g];
      support::sys::UniqueFd folder;
      if (!group.folder.empty()) {
        auto opened = support::sys::open_at(AT_FDCWD, group.folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (!opened) continue;
        folder = std::move(*opened);
      }
      const int at = folder ? folder.get() : AT_FDCWD;
      for (const SourceFile& file : group.files) {
        auto text = read_small(at, file.name, buffer.get());
        if (!text || !support::text::is_valid_utf8(*text)) continue;
        imports[file.node] = extract_imports(file.kind, tree.nodes[file.node], *text, index);
      }
    }
  };
  auto done = stopped_or(cancel, run_on_threads(threads, work));
  if (!done) return std::unexpected(std::move(done).error());
  return imports;
}

}  // namespace nimo_bridge::commands
