// A TextSink that writes UTF-8 pieces straight into a new str.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "dag/diagram/mermaid.hpp"
#include "python_bindings/runtime/python_version.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// Text of any size becomes a str without an intermediate copy: the str grows
// in place (a large one is moved by the kernel, not copied), so only the
// pages of the final text are ever touched. GIL held throughout. On CPython
// 3.14 and later the public writer does the same, only the pages of a large
// buffer are then left to fault in one by one.
class StrWriter final : public TextSink {
public:
    StrWriter();
    ~StrWriter();
    StrWriter(const StrWriter&) = delete;
    StrWriter& operator=(const StrWriter&) = delete;

    // Starts the text as wide as `held` needs (CPython 3.13 and earlier).
    void expect(std::size_t bytes, char32_t held) override;
    // Throws PyError when the piece is not valid UTF-8 or memory runs out.
    void append(std::string_view piece) override;

    // The str written so far; the writer is left empty.
    Ref finish();

private:
#if QUILLRUN_PUBLIC_UNICODE_WRITER
    PyUnicodeWriter* writer();

    PyUnicodeWriter* writer_ = nullptr;  // made at the first piece, sized by expect()
    Py_ssize_t expected_ = 0;
#else
    void append_utf8(std::string_view piece);
    // Has the kernel provide every page of a large new buffer in one call.
    void populate() noexcept;

    _PyUnicodeWriter writer_;
    PyObject* populated_ = nullptr;  // the buffer populate() last saw
#endif
};

}  // namespace quillrun::py
