// The default hooks of a run's control: they hear and do nothing.
#include "dag/run/control.hpp"

namespace quillrun {

void RunControl::finished(std::size_t, NodeCall&, double) {}
void RunControl::skipped(std::size_t, NodeId) {}

}  // namespace quillrun
