// The mutable graph builder: a chain of nodes plus attached branch subgraphs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dag/graph/node.hpp"
#include "dag/graph/node_table.hpp"

namespace quillrun {

// A dependency of one of a graph's nodes on the tail of one of its
// branches, in the graph's and the branch's own numberings; the build
// translates it into the merged numbering.
struct JoinEdge {
    NodeId node;          // the joining node, an id of this graph
    std::size_t branch;   // position in `branches`
    NodeId tail;          // the branch's last node, an id of the branch
};

struct Graph {
    static constexpr std::size_t all_inputs = static_cast<std::size_t>(-1);

    std::optional<NodeId> last_node;
    // Ids are positions. No dependency is kept in the table: every node but
    // the first depends on the node added before it, and the first on
    // `fork_point`, if any.
    NodeTable nodes;
    std::vector<Graph> branches;
    NodeId next_node_id = 0;
    std::uint64_t next_branch_id = 1;
    std::vector<JoinEdge> joins;
    // Branches (positions) the next added node joins, in join order.
    std::vector<std::size_t> pending_join;
    // Set when this graph was attached as a branch after a node of the graph
    // it forks off (an id of that graph): its first node depends on it.
    std::optional<NodeId> fork_point;

    Graph() = default;
    ~Graph();
    Graph(Graph&&) noexcept = default;
    Graph& operator=(Graph&&) noexcept = default;
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Appends a node depending on the last one added. `function` may be null
    // for a no-op node. Later pairs with a repeated first element win. The
    // first `required_inputs` inputs are required (see Node); pass
    // `all_inputs` for every one.
    void add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs, StringPairs outputs,
             std::size_t required_inputs = 0);
    // The same with the ports and the label viewing the caller's texts; the
    // ports are compacted in place.
    void add(NodeFunctionPtr function, std::optional<std::string_view> label, std::span<NamePair> inputs,
             std::span<NamePair> outputs, std::size_t required_inputs = 0);

    // Attaches `subgraph` as a side chain forking off the last node added and
    // returns its branch id (1, 2, 3, ... per graph).
    std::uint64_t branch(Graph subgraph);

    // The position in `branches` of branch `branch_id`, if this graph has it.
    std::optional<std::size_t> branch_position(std::uint64_t branch_id) const;

    // The next node added depends on the last node of each of these branches
    // (positions in `branches`, each holding a node) too. Never fails.
    void join(const std::vector<std::size_t>& positions);

private:
    // Appends the node `append` puts in the table, with its joins.
    template <typename Append>
    void add_node(Append&& append);
};

}  // namespace quillrun
