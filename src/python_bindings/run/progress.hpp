// The progress bar of PyDag.run(progress=True), drawn by tqdm.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// A tqdm progress bar over `total` nodes, closed when it goes: tqdm.auto's,
// so a notebook gets its widget and a terminal the text bar on standard
// error. ImportError naming the extra to install when tqdm is missing. GIL held.
class ProgressBar {
public:
    explicit ProgressBar(std::size_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // The tqdm object: update(1) marks a finished node.
    PyObject* get() const noexcept { return bar_.get(); }

private:
    Ref bar_;
};

// Shows `failed` and `skipped` beside the tqdm bar `bar` ("1 failed, 85
// skipped", a count left out while it is 0) and, once a node failed, draws
// the bar red, so that it cannot end looking like a clean run. GIL held;
// throws PyError.
void show_failures(PyObject* bar, std::uint64_t failed, std::uint64_t skipped);

}  // namespace quillrun::py
