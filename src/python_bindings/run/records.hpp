// What a built DAG and a finished run show Python: NodeInfo, NodeRun, Run,
// and the NodeError a stopped run raises.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <vector>

#include "dag/order/dag.hpp"
#include "python_bindings/runtime/ref.hpp"
#include "python_bindings/run/node_names.hpp"
#include "python_bindings/run/run_control.hpp"

namespace quillrun::py {

// Created by create_record_types(); owned by this module instance.
extern PyTypeObject* node_info_type;
extern PyTypeObject* node_run_type;
extern PyTypeObject* run_type;
extern PyObject* node_error_type;
extern PyTypeObject* skipped_node_type;

// Creates the types above. Returns false with an exception set on failure.
bool create_record_types();

// A NodeInfo of one node of a built DAG. GIL held.
Ref make_node_info(const Node& node);

// A NodeRun object for `record`, a node of `dag` whose id and label objects
// `names` keeps, with `error` (borrowed; nullptr: None): `spare` itself, its
// fields replaced, when nothing else holds it (as enumerate() reuses its
// result tuple), or else a new one. GIL held.
Ref new_node_run(const Dag& dag, NodeNames& names, const NodeRecord& record, void* error, Ref spare = Ref());

// The NodeRun object of the record at `i` of `records`: the one kept for it,
// or else a new one, kept from now on. A new reference; GIL held.
Ref make_node_run(const Dag& dag, NodeNames& names, RunRecords& records, std::size_t i);

// A Run over the finished run of the PyDag `dag_object`, whose Dag is `dag`
// and whose NodeNames are `names`: takes `context` (a dict) and the records;
// `scope` is what results= asked for (null without). GIL held.
Ref make_run(PyObject* dag_object, const Dag& dag, NodeNames& names, Ref context, RunRecords records,
             double seconds, std::shared_ptr<const RunScope> scope);

// Gives the Run `run` (fresh from make_run) the nodes its run skipped.
void set_skipped(PyObject* run, std::vector<SkipRecord> skipped);

// The NodeError for the failed NodeRun `node`: "node N (label) failed:
// Type: text" (without the label when it is None, without the part after
// "failed" when the node has no error); .node is `node`, .run is `run` (None
// outside a Run) and the cause the node's error. GIL held; throws PyError.
Ref make_node_error(PyObject* node, PyObject* run);

// NodeError for the record at `position` of `run`'s nodes, its cause the
// node's exception, set as the current exception.
void raise_node_error(PyObject* run, std::size_t position);

}  // namespace quillrun::py
