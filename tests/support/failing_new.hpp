#pragma once

// Allocation failures on demand: linked into a test binary, it replaces the global operator new,
// which goes on as the library's does until a test arms it.

#include <sys/types.h>

#include <cstddef>

namespace quill_gauge::testing {

/// The next allocation of at least `at_least` bytes by the thread `tid` (its gettid()) throws
/// std::bad_alloc, once.
void fail_next_allocation(pid_t tid, std::size_t at_least);

}  // namespace quill_gauge::testing
