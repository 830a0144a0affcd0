// What a thread of ours sets up before it runs anything that may throw.
#pragma once

#include <exception>

namespace quillrun {

// The C++ runtime keeps a thread's exception-handling globals in thread-local
// storage of libstdc++, which glibc allocates at the thread's first use when
// the library was loaded after start-up (as an extension module's is). If that
// first use is a throw while memory is exhausted, glibc cannot allocate it and
// aborts the whole process ("cannot allocate memory for thread-local data").
// Touching the globals while memory is still to be had moves that allocation
// to the thread's start, where a failure cannot happen at a worse moment.
// libstdc++ declares std::uncaught_exceptions() pure, so a call whose result
// goes unused is dropped by the optimizer: the result is handed to an empty
// asm statement, which the compiler must assume reads it.
inline void prepare_thread_for_throws() noexcept {
    const int uncaught = std::uncaught_exceptions();
    asm volatile("" : : "r"(uncaught));
}

}  // namespace quillrun
