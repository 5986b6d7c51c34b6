// Times the repository map of a tree: repo_map_bench ROOT [RUNS] [THREADS] [evict]
//
// Prints the time of each run of build_repo_map (limit 200, no query), then of each phase in one
// more pass, so that a slow phase shows. With "evict", the content of the tree's files is first
// dropped from the page cache (the folders' listings and the file metadata stay cached), so the
// first run reads every file from the disk; for a run with nothing cached at all, drop every
// cache instead (echo 3 > /proc/sys/vm/drop_caches, as root) before starting.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "commands/repo_map.h"
#include "commands/repo_map_graph.h"
#include "commands/repo_map_imports.h"
#include "commands/repo_map_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

// Processor time of the whole process (all threads), which the machine's other load disturbs
// less than wall time.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Drops the cached content of every file below `root`.
void evict(const std::string& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimo_bridge::commands;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [RUNS] [THREADS]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // 0: as many as the walk pool gives.
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  if (argc > 4 && std::string(argv[4]) == "evict") evict(root);

  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    double cpu = cpu_ms();
    auto entries = build_repo_map(root, std::nullopt, 200, {.threads = threads}).value();
    std::printf("run %d: %.1f ms (cpu %.1f ms), %zu entries, top %s\n", run, ms_since(start),
                cpu_ms() - cpu, entries.size(),
                entries.empty() ? "-" : entries.front().path.c_str());
  }

  double cpu = cpu_ms();
  auto t = Clock::now();
  Tree tree = walk_tree(root, threads).value();
  const auto& nodes = tree.nodes;
  double walk = ms_since(t);
  t = Clock::now();
  NodeIndex index(nodes);
  double indexing = ms_since(t);
  t = Clock::now();
  double scan_cpu = cpu_ms();
  auto imports = scan_imports(tree, index, threads).value();
  double scan = ms_since(t);
  scan_cpu = cpu_ms() - scan_cpu;
  t = Clock::now();
  auto graph = build_import_graph(imports);
  auto scores = rank_nodes(graph);
  double rank = ms_since(t);
  std::size_t edges = graph.importers.size();
  std::printf(
      "phases (%s threads, %zu nodes, %zu edges): walk %.1f ms, index %.1f ms, scan %.1f ms (cpu "
      "%.1f), rank %.1f ms; cpu %.1f ms in all\n",
      threads > 0 ? std::to_string(threads).c_str() : "walk pool", nodes.size(), edges, walk,
      indexing, scan, scan_cpu, rank, cpu_ms() - cpu);
  return scores.size() == nodes.size() ? 0 : 1;
}
