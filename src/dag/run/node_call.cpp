// One node's call: its inputs gathered, its function called and timed, the
// control told, its results routed.
#include "dag/run/node_call.hpp"

namespace quillrun {

CallStatus call_function(const Node& node, const NodePorts& ports, RunControl& control) {
    NodeCall call;
    call.capture = control.capture;
    call.host_state = control.host_state;
    call.run = &control;
    call.node = &node;
    double seconds = 0.0;
    if (control.timed) {
        const Clock::time_point start = Clock::now();
        node.function->call(ports, *node.variant_params, call);
        const Clock::time_point end = call.returned != Clock::time_point{} ? call.returned : Clock::now();
        seconds = std::chrono::duration<double>(end - start).count();
    } else {
        node.function->call(ports, *node.variant_params, call);
    }
    if (call.status == CallStatus::not_started) return call.status;
    if (control.every_node || call.status != CallStatus::ok) control.finished(node, call, seconds);
    if (call.status == CallStatus::failed && control.on_failure == OnFailure::stop) control.stop();
    return call.status;
}

CallStatus call_node(const Dag& dag, std::size_t position, const ExecutionContext& context, RunControl& control,
                     CallBuffers& buffers) {
    const Node node = dag.nodes[position];
    const std::size_t input_count = node.input_mapping.size();
    const std::size_t output_count = node.output_mapping.size();
    if (buffers.inputs.size() < input_count) buffers.inputs.resize(input_count);
    if (buffers.results.size() < output_count) buffers.results.resize(output_count);
    const Slot* slots = context.plan().ports(position).data();
    NodeInput* inputs = buffers.inputs.data();
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < input_count; ++i) {
        if (const ContextValue* value = context.find(slots[i]))
            inputs[gathered++] = {&node.input_mapping[i].second, value, static_cast<std::uint32_t>(i)};
    }
    buffers.outputs = output_count;
    const NodePorts ports{{inputs, gathered}, node.output_mapping, {buffers.results.data(), output_count}};
    const CallStatus status = call_function(node, ports, control);
    if (status == CallStatus::interrupted) buffers.drop_results();
    return status;
}

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

CallStatus run_in_place(const Dag& dag, std::size_t position, ExecutionContext& context, RunControl& control,
                        CallBuffers& buffers) {
    const CallStatus status = call_node(dag, position, context, control, buffers);
    if (control.abandoned()) {
        buffers.drop_results();
        return status;
    }
    route_results(context, position, buffers,
                  [&](Slot slot, ContextValue&& value) { context.assign(slot, std::move(value)); });
    return status;
}

}  // namespace quillrun
