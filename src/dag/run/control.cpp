// The default hooks of a run's control: they hear and do nothing.
#include "dag/run/control.hpp"

namespace quillrun {

void RunControl::finished(const Node&, NodeCall&, double) {}
void RunControl::skipped(const Node&, NodeId) {}

}  // namespace quillrun
