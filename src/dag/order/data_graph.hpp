// A builder whose edges come from the data: each node depends on the node
// that writes each variable it reads, plus the nodes it is told to follow.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dag/graph/id_list.hpp"
#include "dag/graph/node.hpp"
#include "dag/graph/node_table.hpp"
#include "dag/order/dag.hpp"

namespace quillrun {

struct DataGraph {
    // In add order; a node's id is its position. Dependencies stay empty
    // until the build works them out.
    NodeTable nodes;
    // By position: the labels of the nodes it must follow though it reads
    // nothing they write (a side effect that must come first).
    std::vector<std::vector<std::string>> after;

    // Appends a node. Later pairs with a repeated first element win; the
    // first `required_inputs` inputs are required (see Node).
    void add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs, StringPairs outputs,
             std::size_t required_inputs, std::vector<std::string> after_labels);
};

// Every node's dependencies by position, or why the graph has none: `error`
// is empty when the wiring is sound. A node depends on the writer of each
// variable it reads (a variable no node writes is a run input), then on each
// node its `after` labels name, each node once, in that order. Refused: two
// nodes writing one variable, an `after` label naming no node or several, and
// a cycle, named whole by labels and the variables along it
// ("a -(rows)-> b -(total)-> a"). O(nodes + port entries + after entries).
struct DataWiring {
    std::vector<IdList> dependencies;
    std::string error;
};
DataWiring wire_by_data(const DataGraph& graph);

// The Dag of `graph` with the dependencies of a sound `wiring`: ordered and
// levelled as build_dag orders any node list, so add order breaks ties.
Dag build_data_dag(DataGraph graph, DataWiring wiring);

}  // namespace quillrun
