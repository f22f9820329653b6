// Minipack containers and the field module's result codes.
//
// A minipack starts with a two-letter tag and holds a handful of sections, each
// an independent file. The container is validated in place and a section is
// handed back as a view into the caller's bytes; nothing is copied.
//
// Layout (little-endian, offsets from the start of the pack):
//
//   offset     size         field          rule
//   0          2            tag            equals the tag the caller expects
//   2          2            section count  n, 1..256
//   4          4 * (n + 1)  offset table   non-decreasing, each <= pack size;
//                                          offset[0] >= 4 * (n + 2), the table's end
//   offset[0]  ...          sections       section k is offset[k] .. offset[k+1]
//   offset[n]  <= 127       tail           zero bytes only
//
// Sections may be empty; nothing is required about alignment.
#pragma once

#include <cstddef>
#include <cstdint>

enum kr_field_result : unsigned {
    KR_FIELD_OK = 0,
    KR_FIELD_INVALID_ARGUMENT = 1,
    KR_FIELD_TRUNCATED = 2,
    KR_FIELD_INVALID_STRUCTURE = 3,
    KR_FIELD_UNSUPPORTED = 4,
    KR_FIELD_LIMIT = 5,
    KR_FIELD_NO_MEMORY = 6,
    KR_FIELD_NOT_FOUND = 7,
};

struct kr_field_section_view {
    const std::uint8_t* data; // inside the caller's buffer, not owned
    std::size_t size;
    std::size_t offset;  // from the start of the pack
    std::uint16_t count; // sections in the pack
};

// Validates the pack and selects section `index`. `tag` points at two characters.
// On failure the view is all zero.
[[nodiscard]] unsigned kr_field_section(const std::uint8_t* data, std::size_t size, const char* tag,
                                        std::uint16_t index, kr_field_section_view* view);

const char* kr_field_result_string(unsigned code);
