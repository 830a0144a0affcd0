// The mutable graph builder: a chain of nodes plus attached branch subgraphs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/node.hpp"

namespace quillrun {

struct Graph {
    std::optional<NodeId> last_node;
    std::vector<Node> nodes;
    std::vector<Graph> branches;
    NodeId next_node_id = 0;
    std::uint64_t next_branch_id = 1;

    Graph() = default;
    ~Graph();
    Graph(Graph&&) noexcept = default;
    Graph& operator=(Graph&&) noexcept = default;
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Appends a node depending on the last one added. `function` may be null
    // for a no-op node. Later pairs with a repeated first element win.
    void add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs, StringPairs outputs);

    // Attaches `subgraph` as a side chain forking off the last node added and
    // returns its branch id (1, 2, 3, ... per graph).
    std::uint64_t branch(Graph subgraph);
};

}  // namespace quillrun
