// One node's call, as every scheduler makes it: its inputs gathered from the
// context, its function called and timed, the control told, its results
// routed to their slots.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

using Clock = std::chrono::steady_clock;

// What a node call needs beyond the node, reused from one call to the next
// by the thread making them. They start in storage of their own, so that a
// worker's call allocates nothing before its function runs: thousands of
// workers starting at once would otherwise all meet in the allocator (each
// thread's first allocation picks an arena for it) while the function
// serialises them anyway. Both only grow: a call uses their first entries.
struct CallBuffers {
    std::array<std::byte, 512> storage;
    std::pmr::monotonic_buffer_resource arena{storage.data(), storage.size()};
    std::pmr::vector<NodeInput> inputs{&arena};
    // Empty between calls, every one of them: a call's results are routed
    // (route_results) or dropped (drop_results) before the next.
    std::pmr::vector<std::optional<ContextValue>> results{&arena};
    // How many entries of `results` the last call filled, and their slots.
    std::size_t outputs = 0;
    const Slot* output_slots = nullptr;
    // Where the last call wrote its one result instead, if it did: the
    // context's storage of the variable, which held no value (see call_node).
    std::optional<ContextValue>* placed = nullptr;
    // The sizes of `inputs` and `results`.
    std::size_t input_room = 0;
    std::size_t result_room = 0;
    // What the function of each call hears and reports (see call_function).
    NodeCall call;

    // Room for a call with these many inputs and outputs.
    void make_room(std::size_t input_count, std::size_t output_count) {
        if (input_room < input_count || result_room < output_count) [[unlikely]]
            grow(input_count, output_count);
    }
    // Lets the last call's results go.
    void drop_results() noexcept {
        for (std::size_t i = 0; i < outputs; ++i) results[i].reset();
        outputs = 0;
        if (placed) std::exchange(placed, nullptr)->reset();
    }

private:
    [[gnu::noinline]] void grow(std::size_t input_count, std::size_t output_count) {
        if (input_room < input_count) {
            inputs.resize(input_count);
            input_room = input_count;
        }
        if (result_room < output_count) {
            results.resize(output_count);
            result_room = output_count;
        }
    }
};

// When the last timed call on this thread ended, as read then, while
// nothing but the engine's own bookkeeping came since (the epoch: not
// known). A timed call starts there instead of reading the clock once more:
// one read ends a node and starts the next. A scheduler that does anything
// else between two calls (waits, calls the host) starts from the epoch.
using CallStart = Clock::time_point;

// Calls `function` (the function of the node at `position` of `nodes`) on
// `ports` for a run under `control`, timed when the control asks, and tells
// the control of it (unless the call did not start: the run was stopping);
// a failed call then stops the run when the control says so
// (OnFailure::stop). `call` is the calling thread's, kept from one call to
// the next: it is readied here, and holds no error after. Returns how the
// call went. Inline: the sequential run makes its calls in one frame.
[[gnu::always_inline]] inline CallStatus call_function(const NodeTable& nodes, std::size_t position,
                                                       const NodeFunction& function, const ValueMap& variant_params,
                                                       const NodePorts& ports, RunControl& control,
                                                       CallStart& since, NodeCall& call) {
    call.capture = control.capture;
    call.host_state = control.host_state;
    call.run = &control;
    call.nodes = &nodes;
    call.position = position;
    call.status = CallStatus::ok;
    call.returned = {};
    double seconds = 0.0;
    if (control.timed) {
        const Clock::time_point start = since != CallStart{} ? since : Clock::now();
        function.call(ports, variant_params, call);
        const Clock::time_point end = call.returned != Clock::time_point{} ? call.returned : Clock::now();
        seconds = std::chrono::duration<double>(end - start).count();
        since = end;
    } else {
        function.call(ports, variant_params, call);
    }
    const CallStatus status = call.status;
    if (status == CallStatus::ok && control.records) [[likely]] {
        control.records->push_back({nodes.id(position), seconds, true});
    } else if (status == CallStatus::not_started) {
        since = {};
    } else if (control.every_node || status != CallStatus::ok) {
        since = {};  // the control may call the host
        control.finished(position, call, seconds);
        if (status == CallStatus::failed && control.on_failure == OnFailure::stop) control.stop();
    }
    if (call.error) [[unlikely]]
        call.error.reset();  // after the control was told, which called the host anyway
    return status;
}

// Calls the node at `position` against `context` and tells the control. Its
// results are left in `buffers` (see route_results), and none when the call
// was interrupted or did not start. With `in_place` (the context itself, for
// a run that stores results into it as each call returns), a node with one
// output whose variable holds no value yet (the usual case) writes its result
// straight into the context instead (CallBuffers::placed). Returns how the
// call went.
[[gnu::always_inline]] inline CallStatus call_node(const Dag& dag, std::size_t position,
                                                   const ExecutionContext& context, RunControl& control,
                                                   CallBuffers& buffers, CallStart& since,
                                                   ExecutionContext* in_place = nullptr) {
    const NodeTable& nodes = dag.nodes;
    const InputMap input_mapping = nodes.input_mapping(position);
    const PortMap output_mapping = nodes.output_mapping(position);
    const std::size_t input_count = input_mapping.size();
    const std::size_t output_count = output_mapping.size();
    buffers.make_room(input_count, output_count);
    const Slot* slots = context.plan().ports(position).data();
    NodeInput* inputs = buffers.inputs.data();
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < input_count; ++i) {
        if (const ContextValue* value = context.find(slots[i]))
            inputs[gathered++] = {&input_mapping[i].second, value, static_cast<std::uint32_t>(i)};
    }
    std::optional<ContextValue>* results = nullptr;
    if (in_place && output_count == 1) results = buffers.placed = in_place->vacant(slots[input_count]);
    if (!results) {
        results = buffers.results.data();
        buffers.outputs = output_count;
        buffers.output_slots = slots + input_count;
    }
    const NodePorts ports{{inputs, gathered}, output_mapping, {results, output_count}};
    const CallStatus status = call_function(nodes, position, nodes.function(position), nodes.variant_params(),
                                            ports, control, since, buffers.call);
    if (status == CallStatus::interrupted) [[unlikely]]
        buffers.drop_results();
    return status;
}

// Hands each result the last call left in `buffers` to store(slot, result)
// (an engaged optional, to be left empty or reset), in output-mapping order,
// and empties the buffers for the next call.
template <typename Store>
[[gnu::always_inline]] inline void route_results(CallBuffers& buffers, Store store) {
    for (std::size_t i = 0; i < buffers.outputs; ++i) {
        std::optional<ContextValue>& result = buffers.results[i];
        if (!result) continue;
        store(buffers.output_slots[i], result);
        result.reset();
    }
    buffers.outputs = 0;
}

// The outputs of one node, by slot, in output-mapping order.
using SlotValues = std::vector<std::pair<Slot, ContextValue>>;

// The message of a caught failure.
std::string what_of(const std::exception_ptr& error);

// Runs one node against the context itself and stores its outputs.
[[gnu::always_inline]] inline CallStatus run_in_place(const Dag& dag, std::size_t position, ExecutionContext& context,
                                                      RunControl& control, CallBuffers& buffers, CallStart& since) {
    const CallStatus status = call_node(dag, position, context, control, buffers, since, &context);
    if (control.abandoned()) [[unlikely]] {
        buffers.drop_results();
        return status;
    }
    if (std::optional<ContextValue>* placed = std::exchange(buffers.placed, nullptr)) {
        if (*placed) context.filled();
        return status;
    }
    // A value a result replaces is let go here, which may run host code (a
    // finaliser): the next node's time does not start before it.
    route_results(buffers, [&](Slot slot, std::optional<ContextValue>& result) {
        if (context.assign_from(slot, result)) since = {};
    });
    return status;
}

}  // namespace quillrun
