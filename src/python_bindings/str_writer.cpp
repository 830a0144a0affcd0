// Writing UTF-8 pieces into a str.
#include "python_bindings/str_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

namespace quillrun::py {

namespace {

// ORs every byte of the piece together, eight at a time through memcpy (so the data needs no
// alignment), then the rest one by one. The result is tested against the top bit of each of the
// eight bytes: any byte of 0x80 or above sets one. An empty piece gives true.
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

// The code point of the well-formed sequence starting at `p`, advancing `p`
// past it; -1 for a malformed sequence.
std::int32_t next_code_point(const unsigned char*& p, const unsigned char* end) noexcept {
    // The caller must ensure `p` is before `end`, since the lead byte is read unchecked. A lead
    // below 0x80 is a whole code point by itself.
    const unsigned char lead = *p++;
    if (lead < 0x80) return lead;
    int extra;
    std::int32_t cp;
    std::int32_t least;
    // Each lead form gives the number of continuation bytes, the payload bits of the lead, and the
    // smallest code point that length may encode. For example, C0 80 decodes to 0, which is below
    // `least` (0x80), so the overlong form is rejected.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, least = 0x10000;
    } else {
        // Continuation bytes (10xxxxxx) and leads from F8 up cannot start a sequence.
        return -1;
    }
    // A sequence cut off by the end of the piece is malformed; `p` already points past the lead
    // byte.
    if (end - p < extra) return -1;
    for (int i = 0; i < extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += extra;
    // Rejects overlong forms, values above U+10FFFF, and UTF-16 surrogates, none of which a str
    // built from UTF-8 may hold.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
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

// With overallocate set, the writer grows its buffer beyond what each write needs, so a run of
// small appends does not reallocate every time.
StrWriter::StrWriter() {
    _PyUnicodeWriter_Init(&writer_);
    writer_.overallocate = 1;
}

StrWriter::~StrWriter() { _PyUnicodeWriter_Dealloc(&writer_); }

// Caps `min_length` at the largest Py_ssize_t, so a huge size_t estimate cannot turn negative when
// cast.
void StrWriter::expect(std::size_t bytes) {
    writer_.min_length = static_cast<Py_ssize_t>(std::min<std::size_t>(bytes, std::numeric_limits<Py_ssize_t>::max()));
}

// Takes ASCII pieces through the writer's direct ASCII path and everything else through
// append_utf8. Either write may reallocate the buffer, so a buffer pointer that differs from the
// one last seen sends the new buffer to populate(), once per buffer.
void StrWriter::append(std::string_view piece) {
    if (is_ascii(piece)) {
        check(_PyUnicodeWriter_WriteASCIIString(&writer_, piece.data(), static_cast<Py_ssize_t>(piece.size())));
    } else {
        append_utf8(piece);
    }
    if (writer_.buffer != populated_) populate();
}

// Records the buffer before the size test, so a small buffer is also checked only once. `bytes` is
// the character capacity times the bytes per character (1, 2 or 4). `begin` rounds the start up to
// a page and `end` rounds the end down. With 4096-byte pages, data at 0x1010 and 0x3000 bytes,
// that gives 0x2000 to 0x4000: two whole pages.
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

// Works in two passes over the bytes. The first counts code points and finds the largest, so that
// Prepare can reserve room and widen the buffer's kind once. The second decodes again and stores
// each code point straight into the buffer. For example, "é" (C3 A9) gives a length of 1 and a
// largest value of 0xE9, so a one-byte kind can still hold it.
void StrWriter::append_utf8(std::string_view piece) {
    const auto* begin = reinterpret_cast<const unsigned char*>(piece.data());
    const auto* end = begin + piece.size();
    Py_ssize_t length = 0;
    Py_UCS4 largest = 0;
    for (const unsigned char* p = begin; p != end; ++length) {
        const std::int32_t cp = next_code_point(p, end);
        // At the first malformed sequence, the whole piece is handed to the strict codec (errors
        // NULL). Ref::checked turns its failure into a thrown error, so the exception reported is
        // the codec's own.
        if (cp < 0) {
            // Malformed: the codec decides, and raises its own UnicodeDecodeError.
            Ref decoded = Ref::checked(PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), nullptr));
            check(_PyUnicodeWriter_WriteStr(&writer_, decoded.get()));
            return;
        }
        largest = std::max(largest, static_cast<Py_UCS4>(cp));
    }
    // Prepare may reallocate the buffer or change its kind, so kind, data and pos are read only
    // after it.
    check(_PyUnicodeWriter_Prepare(&writer_, length, largest));
    const int kind = writer_.kind;
    void* data = writer_.data;
    Py_ssize_t at = writer_.pos;
    // This pass cannot meet -1, because the first pass checked these same bytes.
    for (const unsigned char* p = begin; p != end; ++at) PyUnicode_WRITE(kind, data, at, next_code_point(p, end));
    writer_.pos = at;
}

// Ref::checked turns a NULL from Finish into a thrown error, which carries the Python exception
// already set.
Ref StrWriter::finish() { return Ref::checked(_PyUnicodeWriter_Finish(&writer_)); }

}  // namespace quillrun::py
