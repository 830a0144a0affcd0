// What each node of a barrier-free parallel run waits for, and where each of
// its inputs comes from: the level rule turned into prerequisites.
//
// A parallel run's results are those of its levels: a node sees the outputs
// of earlier levels and none of its own; of several writers of a variable in
// one level the later in the level's order wins; a writer that failed or
// returned no such key leaves the value before it. So the value a node at
// level L reads from variable v is the one of the latest writer of v, by
// (level, place in level), below L that actually wrote it, else the seed.
//
// Without barriers a writer of v at level L or later on an independent chain
// may finish before such a reader starts, so readers cannot share one mutable
// context. Values are kept per writer instead, as versions: every output entry
// of a node that runs is a version of the variable it names. The versions of
// one variable form a chain in (level, place in level, entry) order, and the
// value of v after a version is its node's result when the node returned one,
// else the value after the previous version (the seed for the first).
//
// Prerequisites are then: a node's dependencies (order-only edges), and for
// each input the one version it reads, the last version of that variable
// below the node's level. A version is known once its node has finished and,
// if that node wrote no value, once the previous version is known. Each node
// waits on exactly its dependency entries plus its input entries, and each
// version on at most one other: O(nodes + dependency entries + ports) in all,
// however many nodes write one variable.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/plan/slots.hpp"

namespace quillrun {

inline constexpr std::uint32_t no_version = std::numeric_limits<std::uint32_t>::max();

// Ports are numbered over the whole node list as the slot plan orders them:
// node after node, each node's input entries then its output entries. A
// version is the number of an output port.
struct Dataflow {
    // The positions of the nodes that run, level after level, each level in
    // its order: a node's rank is its place here.
    std::vector<std::uint32_t> order;
    // Per position, its first port; one more entry marks the end.
    std::vector<std::uint32_t> first_port;
    // Per port: for an input port, the version it reads (no_version: the
    // seed); for an output port, the previous version of its variable
    // (no_version: the seed). Ports of nodes that never run hold no_version.
    std::vector<std::uint32_t> link;
    // Per output port, the next version of its variable, or no_version.
    std::vector<std::uint32_t> next;
    // Per position, how many prerequisites it waits on: its dependency
    // entries (named nodes that run) and its input ports that read a version.
    std::vector<std::uint32_t> waits;
    // Who is told when something is done, as compressed rows: row p (a port
    // number) lists the positions reading version p, one entry per reading
    // port; row ports + q lists the positions depending on the node at
    // position q, one entry per dependency entry.
    std::vector<std::uint32_t> told_start;
    std::vector<std::uint32_t> told;
    // Per slot, the last version of its variable, or no_version.
    std::vector<std::uint32_t> last;

    std::size_t ports() const noexcept { return link.size(); }
    std::span<const std::uint32_t> told_of_version(std::uint32_t version) const noexcept {
        return {told.data() + told_start[version], told_start[version + 1] - told_start[version]};
    }
    std::span<const std::uint32_t> told_of_node(std::uint32_t position) const noexcept {
        const std::size_t row = ports() + position;
        return {told.data() + told_start[row], told_start[row + 1] - told_start[row]};
    }
};

// The prerequisites of every node of `dag`, whose slot plan is `plan`.
// Nodes left out of the levels (on a cycle, or after a dangling dependency)
// never run and take part in nothing. O(nodes + dependency entries + ports).
Dataflow compute_dataflow(const Dag& dag, const SlotPlan& plan);

}  // namespace quillrun
