// Checking a Dag's wiring before it runs: variables read before anything
// writes them, reads and writes whose order depends on scheduling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/plan/slots.hpp"

namespace quillrun {

enum class WiringKind : std::uint8_t {
    // A node reads a variable that no node before it (an ancestor along
    // dependencies) writes and the run's inputs do not seed.
    missing_variable,
    // A node reads a variable that another node writes with no dependency
    // between the two either way (a branch that was not joined): the value
    // read depends on scheduling.
    unordered_read,
    // Two nodes, neither depending on the other, write one variable: which
    // value stays depends on timing.
    unordered_writes,
    // A node's callable cannot be called the way the node calls it (found by
    // the host, which knows its callables).
    bad_signature,
};

struct WiringProblem {
    WiringKind kind;
    NodeId node;
    std::string variable;        // empty for bad_signature
    std::optional<NodeId> other;  // the other writer, for unordered reads and writes
    std::string detail;          // the host's words, for bad_signature
};

// Which reads must find their variable: the first `required_inputs` entries
// of each node's input mapping. Every other read is optional.
//
// For every variable: its writers in execution order must each come before
// the next along dependencies, or else the first pair that does not is an
// unordered_writes problem. For every required read (and every read, for the
// order): the nearest writers before and after the reader in execution order
// must be its ancestor and its descendant, or else an unordered_read; with no
// ancestor writing the variable and no seed, a required read is a
// missing_variable. When a variable's writers are themselves unordered, reads
// of it are judged by those nearest writers. `seeded` holds, by slot of
// `plan`, whether the run's inputs give the variable.
//
// `host_problems`, by position (empty, or one entry per node: empty for
// none), adds a bad_signature problem with that detail before the node's
// others. Problems come in execution order of their node, reads before
// writes.
// Cost: O(n + p log p) for n nodes and p port entries, plus at most three
// reachability questions per port entry. A question that a direct
// dependency answers costs O(1); only the others build a ReachIndex (see
// reach.hpp) and ask it. A DAG wired by data (each read has an edge from the
// variable's one writer) never needs the index.
std::vector<WiringProblem> check_wiring(const Dag& dag, const SlotPlan& plan, const std::vector<bool>& seeded,
                                        const std::vector<std::string>& host_problems = {});

// "node 3 (report) reads 'total', ..." for a problem of `dag`.
std::string describe(const Dag& dag, const WiringProblem& problem);

}  // namespace quillrun
