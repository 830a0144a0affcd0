// Prerequisites met, versions made known, uses counted down.
#include "dag/run/flow_book.hpp"

namespace quillrun {

namespace {

std::uint32_t seed_entry(const FlowBook& book, Slot slot) {
    return static_cast<std::uint32_t>(book.flow->ports()) + slot;
}

bool returned(const FlowBook& book, Slot slot) { return !book.scope || book.scope->kept[slot]; }

// The entry input `i` of the node at `position` reads (its version known).
std::uint32_t source(const FlowBook& book, std::uint32_t position, std::size_t i) {
    const std::uint32_t version = book.flow->link[book.flow->first_port[position] + i];
    return version == no_version ? seed_entry(book, book.plan->ports(position)[i]) : book.holder[version];
}

// Notes `entry` for letting go; if memory runs out, it stays to the run's end.
void drop(std::uint32_t entry, Drops& drops) noexcept {
    try {
        drops.push_back(entry);
    } catch (...) {
    }
}

void use_done(FlowBook& book, std::uint32_t entry, Drops& drops) {
    if (--book.uses[entry] == 0) drop(entry, drops);
}

// All prerequisites of the node at `position` are met: it is called, or
// settled at once when the run does not need it or a failure keeps it out.
void arrive(FlowBook& book, std::uint32_t position, RunControl& control) {
    if (book.scope && !book.scope->needed[position]) {
        book.passed.push_back(position);
        return;
    }
    if (book.causes) {
        if (const std::optional<NodeId> cause = skip_cause(*book.dag, position, *book.causes)) {
            book.causes->cause[position] = *cause;
            if (!control.stopping()) control.skipped(position, *cause);
            book.passed.push_back(position);
            return;
        }
    }
    book.ready.push_back(position);
}

void make_ready(FlowBook& book, std::span<const std::uint32_t> told, RunControl& control) {
    for (std::uint32_t position : told)
        if (--book.pending[position] == 0) arrive(book, position, control);
}

// Makes version `port` of the variable in `slot` known, holding `entry`,
// then every later version that was waiting for it, and counts their uses
// of the entry.
void make_known(FlowBook& book, std::uint32_t port, std::uint32_t entry, Slot slot, RunControl& control) {
    const Dataflow& flow = *book.flow;
    for (;;) {
        book.version[port] = VersionState::known;
        book.holder[port] = entry;
        const std::uint32_t next = flow.next[port];
        const std::span<const std::uint32_t> readers = flow.told_of_version(port);
        book.uses[entry] += static_cast<std::uint32_t>(readers.size());
        if (next == no_version ? returned(book, slot) : book.version[next] == VersionState::unknown)
            ++book.uses[entry];
        make_ready(book, readers, control);
        if (next == no_version || book.version[next] != VersionState::waiting) return;
        port = next;
    }
}

// The node at `position` is settled: its reads are over, and its versions
// become known (or wait for the one before).
void settle(FlowBook& book, std::uint32_t position, RunControl& control, Drops& drops) {
    const Dataflow& flow = *book.flow;
    const std::size_t inputs = book.dag->nodes.input_count(position);
    for (std::size_t i = 0; i < inputs; ++i) use_done(book, source(book, position, i), drops);
    make_ready(book, flow.told_of_node(position), control);
    const std::span<const Slot> slots = book.plan->ports(position);
    const std::uint32_t first = flow.first_port[position];
    for (std::size_t j = inputs; j < slots.size(); ++j) {
        const std::uint32_t port = first + static_cast<std::uint32_t>(j);
        const std::uint32_t previous = flow.link[port];
        const bool before_known = previous == no_version || book.version[previous] == VersionState::known;
        // Once known, the version before holds its entry for this one: the
        // hold ends here, or passes to this version when it falls back on it.
        const std::uint32_t before = previous == no_version ? seed_entry(book, slots[j]) : book.holder[previous];
        if (book.values[port]) {
            make_known(book, port, port, slots[j], control);
            if (book.uses[port] == 0) drop(port, drops);
            if (before_known) use_done(book, before, drops);
        } else if (before_known) {
            make_known(book, port, before, slots[j], control);
            use_done(book, before, drops);
        } else {
            book.version[port] = VersionState::waiting;
        }
    }
}

}  // namespace

FlowBook open_book(const Dag& dag, const RunOptions& options, ExecutionContext start, Drops& drops) {
    FlowBook book;
    book.dag = &dag;
    book.flow = options.dataflow;
    book.plan = options.plan;
    book.scope = options.scope;
    const Dataflow& flow = *book.flow;
    const std::size_t ports = flow.ports();
    const std::size_t slots = book.plan->size();
    book.values.resize(ports + slots);
    for (Slot slot = 0; slot < slots; ++slot) book.values[ports + slot] = start.take(slot);
    book.unnamed = std::move(start);
    book.pending = flow.waits;
    book.version.assign(ports, VersionState::unknown);
    book.holder.assign(ports, no_version);
    book.uses.assign(ports + slots, 0);
    if (options.control->on_failure == OnFailure::skip_dependents) book.causes.emplace(dag.nodes.size());
    book.ready.reserve(flow.order.size());
    book.passed.reserve(flow.order.size());

    // A seed's uses: its readers, and one for its variable's first version
    // or, when nothing writes the variable, one for good if it is returned.
    for (std::uint32_t position : flow.order) {
        const std::size_t inputs = dag.nodes.input_count(position);
        for (std::size_t i = 0; i < inputs; ++i)
            if (flow.link[flow.first_port[position] + i] == no_version)
                ++book.uses[seed_entry(book, book.plan->ports(position)[i])];
    }
    for (Slot slot = 0; slot < slots; ++slot) {
        if (flow.last[slot] != no_version || returned(book, slot)) ++book.uses[ports + slot];
        if (book.uses[ports + slot] == 0) drop(static_cast<std::uint32_t>(ports + slot), drops);
    }

    // Roots last-in-first-out: the first in level order is taken first.
    RunControl& control = *options.control;
    for (auto it = flow.order.rbegin(); it != flow.order.rend(); ++it)
        if (book.pending[*it] == 0) arrive(book, *it, control);
    while (!book.passed.empty()) {
        const std::uint32_t position = book.passed.back();
        book.passed.pop_back();
        settle(book, position, control, drops);
    }
    return book;
}

const ContextValue* input_value(const FlowBook& book, std::uint32_t position, std::size_t i) {
    const std::optional<ContextValue>& value = book.values[source(book, position, i)];
    return value ? &*value : nullptr;
}

void finish(FlowBook& book, std::uint32_t position, bool failed, RunControl& control, Drops& drops) {
    if (failed && book.causes) book.causes->cause[position] = book.dag->nodes.id(position);
    settle(book, position, control, drops);
    while (!book.passed.empty()) {
        const std::uint32_t next = book.passed.back();
        book.passed.pop_back();
        settle(book, next, control, drops);
    }
}

void drop_values(FlowBook& book, Drops& drops) noexcept {
    for (std::uint32_t entry : drops) book.values[entry].reset();
    drops.clear();
}

ExecutionContext close_book(FlowBook& book) {
    ExecutionContext context = std::move(book.unnamed);
    const Dataflow& flow = *book.flow;
    for (Slot slot = 0; slot < flow.last.size(); ++slot) {
        if (!returned(book, slot)) continue;
        std::uint32_t port = flow.last[slot];
        while (port != no_version && book.version[port] != VersionState::known) port = flow.link[port];
        std::optional<ContextValue>& value = book.values[port == no_version ? seed_entry(book, slot) : book.holder[port]];
        if (value) context.assign(slot, std::move(*value));
    }
    return context;
}

}  // namespace quillrun
