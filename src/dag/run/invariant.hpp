// Invariants the engine states in code: checked in debug and sanitizer builds
// (QUILLRUN_CHECK_INVARIANTS), where a broken one is reported with its place
// and aborts the process; release builds check nothing.
#pragma once

#ifdef QUILLRUN_CHECK_INVARIANTS
#include <cstdio>
#include <cstdlib>

namespace quillrun {

[[noreturn]] inline void invariant_broken(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace quillrun

#define QUILLRUN_INVARIANT(condition) \
    ((condition) ? static_cast<void>(0) : ::quillrun::invariant_broken(#condition, __FILE__, __LINE__))
#else
#define QUILLRUN_INVARIANT(condition) static_cast<void>(0)
#endif
