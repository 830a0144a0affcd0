// The wiring check: per variable its writers in execution order, per port
// entry a few reachability queries.
#include "dag/plan/wiring.hpp"

#include <algorithm>
#include <optional>

#include "dag/plan/reach.hpp"

namespace quillrun {

std::vector<WiringProblem> check_wiring(const Dag& dag, const SlotPlan& plan, const std::vector<bool>& seeded,
                                        const std::vector<std::string>& host_problems) {
    // The scheduled positions in execution order, each once.
    std::vector<std::size_t> order;
    {
        // `placed` drops repeated ids in the execution order; ids with no node are skipped.
        std::vector<bool> placed(dag.nodes.size(), false);
        order.reserve(dag.execution_order.size());
        for (NodeId id : dag.execution_order) {
            const std::size_t at = dag.index.find(id);
            if (at == IdIndex::npos || placed[at]) continue;
            placed[at] = true;
            order.push_back(at);
        }
    }

    // Most questions are answered by a direct dependency: in a DAG wired by
    // data, the writer of every read is one. The reachability index, whose
    // size can grow with n * n on an arbitrary DAG, is built only for a
    // question a direct dependency does not answer.
    constexpr std::size_t short_list = 16;
    // stamp[d] == current marks d as a direct dependency of the node being checked. Stamps are
    // positions, so a new node overwrites them with no clearing in between.
    std::vector<std::size_t> stamp(dag.nodes.size(), static_cast<std::size_t>(-1));  // direct deps of `current`
    std::size_t current = static_cast<std::size_t>(-1);
    std::optional<ReachIndex> index;
    // Questions about the current node use the stamps; for another node with at most short_list
    // dependency entries, its list is scanned. Anything not answered directly builds the
    // ReachIndex once and asks it.
    auto reaches = [&](std::size_t from, std::size_t to) {
        if (to == current) {
            if (stamp[from] == current) return true;
        } else if (dag.nodes[to].dependencies.size() <= short_list) {
            bool direct = false;
            for_each_dependency(dag, to, [&](std::size_t d) { direct = direct || d == from; });
            if (direct) return true;
        }
        if (!index) index.emplace(dag);
        return index->reaches(from, to);
    };

    // The writers of each variable in execution order, each node once.
    constexpr std::size_t nobody = static_cast<std::size_t>(-1);
    // A counting sort of writers by slot. last_writer stops a node that names a slot in several
    // output entries from counting twice, since one node's outputs are all handled before the next
    // node's.
    std::vector<std::uint32_t> first(plan.size() + 1, 0);
    std::vector<std::size_t> last_writer(plan.size(), nobody);
    auto outputs_of = [&](std::size_t p) {
        return plan.ports(p).last(dag.nodes[p].output_mapping.size());
    };
    for (std::size_t p : order) {
        for (Slot s : outputs_of(p)) {
            if (last_writer[s] == p) continue;
            last_writer[s] = p;
            ++first[s + 1];
        }
    }
    // Prefix sums: writers of slot s land in writers[first[s] .. first[s + 1]). Counts 2 and 1 for
    // slots 0 and 1 give first = {0, 2, 3}.
    for (std::size_t s = 0; s < plan.size(); ++s) first[s + 1] += first[s];
    std::vector<std::size_t> writers(first[plan.size()]);
    std::vector<std::uint32_t> cursor(first.begin(), first.end() - 1);  // the next writer to come, by slot
    std::fill(last_writer.begin(), last_writer.end(), nobody);
    for (std::size_t p : order) {
        for (Slot s : outputs_of(p)) {
            if (last_writer[s] == p) continue;
            last_writer[s] = p;
            writers[cursor[s]++] = p;
        }
    }
    // From here cursor[s] is the index of the next writer of s that the walk has not passed yet.
    std::copy(first.begin(), first.end() - 1, cursor.begin());
    std::fill(last_writer.begin(), last_writer.end(), nobody);

    std::vector<WiringProblem> problems;
    auto report = [&](WiringKind kind, std::size_t p, Slot s, std::optional<std::size_t> other) {
        problems.push_back({kind, dag.nodes[p].id, std::string(plan.name(s)),
                            other ? std::optional<NodeId>(dag.nodes[*other].id) : std::nullopt, {}});
    };
    for (std::size_t p : order) {
        const Node& node = dag.nodes[p];
        current = p;
        // Stamps are set before the reads are checked, since reaches() relies on them for this
        // node.
        for_each_dependency(dag, p, [&](std::size_t d) { stamp[d] = p; });
        if (p < host_problems.size() && !host_problems[p].empty())
            problems.push_back({WiringKind::bad_signature, node.id, {}, std::nullopt, host_problems[p]});
        const auto reads = plan.ports(p).first(node.input_mapping.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const Slot s = reads[i];
            const std::uint32_t c = cursor[s];
            // Reads come before this node's own writes, so if p writes s, writers[c] is p itself
            // and is stepped over to find the next writer after it.
            const std::optional<std::size_t> before = c > first[s] ? std::optional(writers[c - 1]) : std::nullopt;
            std::uint32_t next = c;
            if (next < first[s + 1] && writers[next] == p) ++next;
            const std::optional<std::size_t> after = next < first[s + 1] ? std::optional(writers[next]) : std::nullopt;
            // An unordered nearest writer is reported in place of a missing variable;
            // missing_variable comes only when no earlier writer exists, the read is among the
            // first required_inputs entries, and the inputs do not seed the slot.
            if (before && !reaches(*before, p)) {
                report(WiringKind::unordered_read, p, s, before);
            } else if (after && !reaches(p, *after)) {
                report(WiringKind::unordered_read, p, s, after);
            } else if (!before && i < node.required_inputs && !seeded[s]) {
                report(WiringKind::missing_variable, p, s, std::nullopt);
            }
        }
        for (Slot s : outputs_of(p)) {
            if (last_writer[s] == p) continue;
            last_writer[s] = p;
            // Each writer after the first is checked only against the writer just before it in
            // execution order.
            const std::uint32_t c = cursor[s]++;
            if (c > first[s] && !reaches(writers[c - 1], p))
                report(WiringKind::unordered_writes, p, s, writers[c - 1]);
        }
    }
    return problems;
}

namespace {

std::string name_of(const Dag& dag, NodeId id) {
    std::string text = std::to_string(id);
    const std::size_t at = dag.index.find(id);
    // The label is added only when the id has a node and that node has a label.
    if (at != IdIndex::npos && dag.nodes[at].label) text += " (" + *dag.nodes[at].label + ")";
    return text;
}

}  // namespace

std::string describe(const Dag& dag, const WiringProblem& problem) {
    const std::string node = name_of(dag, problem.node);
    const std::string other = problem.other ? name_of(dag, *problem.other) : std::string();
    const std::string variable = "'" + problem.variable + "'";
    switch (problem.kind) {
        case WiringKind::missing_variable:
            return "node " + node + " reads " + variable + ", which no node before it writes and the inputs do not give";
        case WiringKind::unordered_read:
            return "node " + node + " reads " + variable + ", which node " + other +
                   " writes with no dependency between them either way (a branch that is not joined?)";
        case WiringKind::unordered_writes:
            return "nodes " + other + " and " + node + " both write " + variable +
                   " and neither depends on the other: which value stays depends on timing";
        case WiringKind::bad_signature:
            return "node " + node + " " + problem.detail;
    }
    // Reached only for a kind outside the listed enumerators; it then gives just the node's name.
    return node;
}

}  // namespace quillrun
