// Opens the input as an archive and reads every member it lists. Whatever open
// accepts must read back: each member within the budget returns exactly its
// bytes from the input, and every failure is a "GARC: " message with nothing
// left allocated.
#include "formats/garc.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t budget = 0x10000;

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool is_message(const char* err) {
    return std::strncmp(err, "GARC: ", 6) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0; // fmemopen refuses an empty buffer
    }
    std::vector<std::uint8_t> bytes(data, data + size);
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
    if (stream == nullptr) {
        return 0;
    }

    char err[300];
    kr_garc sentinel{};
    kr_garc* garc = &sentinel; // open must overwrite it, with null on failure
    if (!kr_garc_open_file(stream, &garc, err, sizeof err)) {
        require(garc == nullptr && is_message(err));
        std::fclose(stream);
        return 0;
    }
    require(garc != nullptr && err[0] == '\0');

    const std::size_t count = kr_garc_count(garc);
    require(kr_garc_member_at(garc, count) == nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        const kr_garc_member* m = kr_garc_member_at(garc, i);
        require(m != nullptr && m->subentry < 32);
        std::uint8_t* member = nullptr;
        std::size_t member_size = 1;
        const int ok = kr_garc_read(garc, static_cast<int>(m->entry), static_cast<int>(m->subentry),
                                    budget, &member, &member_size, err, sizeof err);
        if (m->length > budget) {
            require(!ok && member == nullptr && member_size == 0 &&
                    std::strcmp(err, "GARC: member exceeds byte budget") == 0);
            continue;
        }
        require(ok && member != nullptr && member_size == m->length);
        require(std::size_t{m->offset} + m->length <= size);
        require(m->length == 0 || std::memcmp(member, data + m->offset, m->length) == 0);
        std::free(member);
    }

    kr_garc_close(garc);
    std::fclose(stream);
    return 0;
}
