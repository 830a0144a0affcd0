// The built graph, and building it from a Graph with its branches.
#pragma once

#include <vector>

#include "dag/graph/graph.hpp"
#include "dag/order/id_index.hpp"
#include "dag/graph/node.hpp"
#include "dag/graph/node_table.hpp"
#include "dag/order/schedule.hpp"

namespace quillrun {

struct Dag {
    NodeTable nodes;            // after a build, the node at position i has id i
    SharedIds execution_order;  // a topological order
    Levels levels;              // nodes by longest dependency chain (often the order's very ids)
    IdIndex index;              // finds the first node with an id in `nodes`
};

// A Dag over exactly these nodes, ordered and levelled. Never fails.
Dag assemble_dag(NodeTable nodes);
Dag assemble_dag(std::vector<NodeSpec> nodes);

// Flattens the graph and every branch (nested ones depth-first) into one node
// list with unique ids, then orders it. Consumes the graph; never fails.
Dag build_dag(Graph graph);

}  // namespace quillrun
