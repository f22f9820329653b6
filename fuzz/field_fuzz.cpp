// Minipack section selection over arbitrary bytes: every tag in use, every index
// the first bytes suggest; a view that comes back must lie inside the input.
#include "formats/field.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const tags[] = {"ZO", "MM", "GR", "AD", "BM", "PC", "PT", "PF", "PB", "CR"};
    for (const char* tag : tags) {
        for (std::uint16_t index : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{255}}) {
            kr_field_section_view v{};
            unsigned r = kr_field_section(data, size, tag, index, &v);
            if (r == KR_FIELD_OK) {
                if (v.data < data || v.offset > size || v.size > size - v.offset ||
                    v.data != data + v.offset || v.count == 0 || index >= v.count) {
                    std::abort();
                }
            } else if (v.data != nullptr || v.size != 0 || v.offset != 0 || v.count != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
