// Feeds arbitrary bytes to the LZ decoder. Besides memory errors, it stops on any
// broken promise: a success must yield exactly the declared size within the
// budget and the same bytes every time; a failure must leave the slots cleared and
// say why in one "LZ: " message.
#include "formats/lz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Small enough that the fuzzer is not slowed by huge allocations.
constexpr std::size_t budget = 1 << 20;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The size the header declares, or 0 when the header is too short to say.
std::size_t declared_size(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    std::size_t n =
        data[1] | static_cast<std::size_t>(data[2]) << 8 | static_cast<std::size_t>(data[3]) << 16;
    if (n == 0 && data[0] == 0x11 && size >= 8) {
        n = data[4] | static_cast<std::size_t>(data[5]) << 8 |
            static_cast<std::size_t>(data[6]) << 16 | static_cast<std::size_t>(data[7]) << 24;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t empty = 0;
    const std::uint8_t* in = size == 0 ? &empty : data;

    std::uint8_t* out = nullptr;
    std::size_t out_size = 0;
    char err[300];
    const int ok = kr_lz_decode(in, size, budget, &out, &out_size, err, sizeof err);
    if (ok != 1) {
        check(ok == 0);
        check(out == nullptr && out_size == 0);
        check(std::strncmp(err, "LZ: ", 4) == 0);
        // The message does not depend on having a buffer for it.
        check(kr_lz_decode(in, size, budget, &out, &out_size, nullptr, 0) == 0);
        check(out == nullptr);
        return 0;
    }
    check(out != nullptr && err[0] == '\0');
    check(out_size == declared_size(in, size));
    check(out_size > 0 && out_size <= budget);

    std::uint8_t* again = nullptr;
    std::size_t again_size = 0;
    check(kr_lz_decode(in, size, budget, &again, &again_size, nullptr, 0) == 1);
    check(again_size == out_size && std::memcmp(out, again, out_size) == 0);
    std::free(again);

    // The declared size is the least budget that works.
    check(kr_lz_decode(in, size, out_size - 1, &again, &again_size, err, sizeof err) == 0);
    check(std::strcmp(err, "LZ: output exceeds byte budget") == 0);

    std::free(out);
    return 0;
}
