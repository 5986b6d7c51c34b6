/*
 * Turns per-node import lists into flat importer lists and ranks the nodes over them.
 * build_import_graph counts each node's importers, prefix-sums the counts into offsets, then fills
 * the lists; rank_nodes reads only those offsets and import_count.
 */
#include "commands/repo_map_graph.h"

#include <cmath>
#include <cstddef>

namespace nimo_bridge::commands {

ImportGraph build_import_graph(std::span<const std::vector<std::uint32_t>> imports) {
  const std::size_t n = imports.size();
  ImportGraph graph;
  graph.import_count.resize(n);
  graph.importers_at.assign(n + 1, 0);
  for (std::size_t m = 0; m < n; ++m) {
    graph.import_count[m] = static_cast<std::uint32_t>(imports[m].size());
    // Counts land one slot ahead, so the prefix sum leaves each node's start offset; every target
    // must be below n.
    for (std::uint32_t target : imports[m]) ++graph.importers_at[target + 1];
  }
  // E.g. imports {{1},{1},{}} gives counts [0,0,2,0], then offsets [0,0,2,2]: node 1's importers
  // sit at [0,2).
  for (std::size_t i = 0; i < n; ++i) graph.importers_at[i + 1] += graph.importers_at[i];
  graph.importers.resize(graph.importers_at[n]);
  // Filling in ascending importer order leaves every list sorted.
  std::vector<std::uint32_t> fill(graph.importers_at.begin(), graph.importers_at.end() - 1);
  for (std::size_t m = 0; m < n; ++m)
    for (std::uint32_t target : imports[m])
      graph.importers[fill[target]++] = static_cast<std::uint32_t>(m);
  return graph;
}

std::vector<double> rank_nodes(const ImportGraph& graph) {
  const std::size_t n = graph.import_count.size();
  if (n == 0) return {};
  const double count = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / count), next(n), share(n);
  constexpr int max_iterations = 50;
  constexpr double tolerance = 1e-6;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    double dangling = 0.0;
    for (std::size_t m = 0; m < n; ++m) {
      // A node that imports nothing gives its score to the shared spread, not to any single node.
      if (graph.import_count[m] == 0)
        dangling += score[m];
      else
        share[m] = score[m] / static_cast<double>(graph.import_count[m]);
    }
    const double teleport = 0.15 / count;
    const double spread = dangling / count;
    double change = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      double inflow = 0.0;
      for (std::uint32_t i = graph.importers_at[t]; i < graph.importers_at[t + 1]; ++i)
        inflow += share[graph.importers[i]];
      // With two nodes, 0 importing 1, both at 0.5: next[0]=0.075+0.85*0.25=0.2875 and
      // next[1]=0.075+0.85*0.75=0.7125.
      next[t] = teleport + 0.85 * (spread + inflow);
      change += std::fabs(score[t] - next[t]);
    }
    score.swap(next);
    if (change < tolerance) break;
  }
  return score;
}

}  // namespace nimo_bridge::commands
