// Writing UTF-8 pieces into a str.
#include "python_bindings/bridge/str_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

namespace quillrun::py {

namespace {

Py_ssize_t clamp_size(std::size_t bytes) noexcept {
    return static_cast<Py_ssize_t>(std::min<std::size_t>(bytes, std::numeric_limits<Py_ssize_t>::max()));
}

}  // namespace

#if QUILLRUN_PUBLIC_UNICODE_WRITER

StrWriter::StrWriter() = default;

StrWriter::~StrWriter() { PyUnicodeWriter_Discard(writer_); }

void StrWriter::expect(std::size_t bytes, char32_t) {
    if (!writer_) expected_ = clamp_size(bytes);
}

PyUnicodeWriter* StrWriter::writer() {
    if (!writer_) {
        writer_ = PyUnicodeWriter_Create(expected_);
        if (!writer_) throw PyError();
    }
    return writer_;
}

void StrWriter::append(std::string_view piece) {
    check(PyUnicodeWriter_WriteUTF8(writer(), piece.data(), static_cast<Py_ssize_t>(piece.size())));
}

Ref StrWriter::finish() {
    PyUnicodeWriter* done = writer();
    writer_ = nullptr;  // Finish consumes the writer, whatever it returns
    expected_ = 0;
    return Ref::checked(PyUnicodeWriter_Finish(done));
}

#else

namespace {

bool is_ascii(std::string_view piece) noexcept {
    const char* p = piece.data();
    std::size_t n = piece.size();
    std::uint64_t any = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        any |= word;
    }
    for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
    return (any & 0x8080808080808080ULL) == 0;
}

// Buffers this large are fresh mappings (glibc maps every block above 32 MiB
// anew), whose pages the kernel would otherwise provide one fault at a time.
constexpr std::size_t populate_threshold = std::size_t{32} << 20;

#ifdef MADV_POPULATE_WRITE
constexpr int populate_write = MADV_POPULATE_WRITE;
#else
constexpr int populate_write = 23;  // Linux 5.14; older kernels refuse it, harmlessly
#endif

}  // namespace

StrWriter::StrWriter() {
    _PyUnicodeWriter_Init(&writer_);
    writer_.overallocate = 1;
}

StrWriter::~StrWriter() { _PyUnicodeWriter_Dealloc(&writer_); }

void StrWriter::expect(std::size_t bytes, char32_t held) {
    writer_.min_length = clamp_size(bytes);
    // The text is sure to hold `held`: made that wide from the start, it is
    // not widened (copied whole) at its first such character. A str must be
    // no wider than its widest character, so only a character it will hold
    // may set the width.
    if (!writer_.buffer && held > writer_.min_char) writer_.min_char = static_cast<Py_UCS4>(held);
}

void StrWriter::append(std::string_view piece) {
    if (is_ascii(piece)) {
        check(_PyUnicodeWriter_WriteASCIIString(&writer_, piece.data(), static_cast<Py_ssize_t>(piece.size())));
    } else {
        append_utf8(piece);
    }
    if (writer_.buffer != populated_) populate();
}

void StrWriter::populate() noexcept {
    populated_ = writer_.buffer;
    const std::size_t bytes = static_cast<std::size_t>(writer_.size) * static_cast<std::size_t>(writer_.kind);
    if (bytes < populate_threshold) return;
    // Whole pages inside the text buffer only.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(writer_.data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(writer_.data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, populate_write);  // best effort
}

void StrWriter::append_utf8(std::string_view piece) {
    // Pieces are chunks of many lines: one short-lived str each is cheap, and
    // the codec rejects malformed text with its own UnicodeDecodeError.
    Ref decoded = Ref::checked(PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), nullptr));
    check(_PyUnicodeWriter_WriteStr(&writer_, decoded.get()));
}

Ref StrWriter::finish() { return Ref::checked(_PyUnicodeWriter_Finish(&writer_)); }

#endif

}  // namespace quillrun::py
