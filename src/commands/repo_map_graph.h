#pragma once
// The import graph of the repository map in flat arrays, and its PageRank.

#include <cstdint>
#include <span>
#include <vector>

namespace nimo_bridge::commands {

/// Nodes are ids 0..N-1 in walk order. Each node's importers are listed in ascending id order,
/// which fixes the order in which the ranking adds up what flows into a node.
struct ImportGraph {
  std::vector<std::uint32_t> import_count;  // per node: how many distinct nodes it imports
  std::vector<std::uint32_t> importers_at;  // N + 1 offsets into importers
  std::vector<std::uint32_t>
      importers;  // the importers of node n: [importers_at[n], importers_at[n + 1])
};

/// The graph of `imports`, where imports[m] lists the distinct nodes that m imports.
[[nodiscard]] ImportGraph build_import_graph(std::span<const std::vector<std::uint32_t>> imports);

/// PageRank with damping 0.85, the score of nodes that import nothing spread over all nodes.
/// Every node starts at 1/N; an iteration computes, from the previous scores, with D the sum of
/// the scores of the nodes that import nothing,
///   new(n) = 0.15/N + 0.85 * (D/N + sum over importers m of n of score(m) / import_count(m)).
/// It stops when the sum of |old - new| over all nodes falls below 1e-6, or after 50 iterations.
/// Every sum is taken in ascending id order, so the result is the same on every run.
[[nodiscard]] std::vector<double> rank_nodes(const ImportGraph& graph);

}  // namespace nimo_bridge::commands
