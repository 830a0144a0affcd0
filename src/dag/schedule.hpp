// Execution order and execution levels of a node list.
#pragma once

#include <vector>

#include "dag/node.hpp"

namespace quillrun {

struct Schedule {
    std::vector<NodeId> execution_order;
    std::vector<std::vector<NodeId>> levels;
};

// Kahn's algorithm over the nodes' dependency lists, then levels by longest
// dependency chain. Nodes on a cycle or depending on an id that no node has
// (directly or not) are left out of both results. Roots come in node-list
// order. O(nodes + dependency entries).
Schedule compute_schedule(const std::vector<Node>& nodes);

}  // namespace quillrun
