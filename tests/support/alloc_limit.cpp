#include "tests/support/alloc_limit.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_TEST_ASAN 1
#endif
#endif

#ifdef KR_TEST_ASAN
// The sanitizer's allocator must hand back null, like the C library's, when the
// address-space limit stops it, instead of ending the child with a report.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace kr_test {
namespace {

std::size_t address_space_in_use() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long pages = 0;
    int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    return got == 1 ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

#ifdef KR_TEST_ASAN
// The sanitizer's allocator maps every large block afresh: nothing to claim.
void claim_inherited_heap() {}
#else
// A forked child inherits its parent's heap with the blocks earlier tests freed
// there, and the C library serves large requests from those without growing the
// address space, out of the limit's reach. The child therefore first takes every
// free block of 1 MiB or more and has anything large mapped afresh, leaving the
// limit alone to decide.
void claim_inherited_heap() {
    constexpr std::size_t block_size = std::size_t{1} << 20;
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    for (;;) {
        const std::size_t before = address_space_in_use();
        void* block = std::malloc(block_size); // kept until the child exits
        if (block == nullptr || address_space_in_use() != before) {
            std::free(block);
            return;
        }
    }
}
#endif

} // namespace

bool new_failure_throws() {
#ifdef KR_TEST_ASAN
    return false;
#else
    return true;
#endif
}

int run_with_allocation_limit(std::size_t headroom, const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        claim_inherited_heap();
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = address_space_in_use() + headroom;
        if (setrlimit(RLIMIT_AS, &lim) != 0) {
            _exit(255);
        }
        int r = fn();
        _exit(r & 0xFF);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kr_test
