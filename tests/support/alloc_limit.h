// Reaching allocation failures for real: a function runs in a child process whose
// address space may grow by only a little, so any large allocation there fails.
#pragma once

#include <cstddef>
#include <functional>

namespace kr_test {

// Runs `fn` in a forked child whose address space may grow by at most `headroom`
// bytes, and returns what `fn` returned (0..255). Returns -1 when the child did
// not exit normally (a crash or a sanitizer report).
int run_with_allocation_limit(std::size_t headroom, const std::function<int()>& fn);

// False under AddressSanitizer, whose operator new reports and ends the process
// instead of throwing std::bad_alloc: code that turns a failed container growth
// into a result can then only be tested in the plain build.
bool new_failure_throws();

} // namespace kr_test
