// The progress bar of PyDag.run(progress=True), drawn by tqdm.
#pragma once

#include <Python.h>

#include <cstddef>

#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// A tqdm progress bar over `total` nodes on standard error, closed when it
// goes. ImportError naming the extra to install when tqdm is missing. GIL held.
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

}  // namespace quillrun::py
