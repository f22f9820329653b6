// Minipack containers built from code. As with GARC, minipack_plan() fills every
// stored field consistently and minipack_bytes() writes exactly what the image
// holds, so a test can break any one field.
#pragma once

#include "tests/support/bytes_out.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr_test {

struct minipack_image {
    std::string tag;                    // two characters
    std::uint16_t count = 0;            // section count as stored
    std::vector<std::uint32_t> offsets; // count + 1 offsets from the start of the pack
    byte_vec body;                      // everything from the end of the table to the tail
    byte_vec tail;                      // after the last section
};

// Sections are placed one after another, each starting at a multiple of `alignment`;
// padding zeros belong to the section before them.
minipack_image minipack_plan(std::string_view tag, const std::vector<byte_vec>& sections,
                             std::uint32_t alignment = 1);
byte_vec minipack_bytes(const minipack_image& image);
byte_vec minipack_build(std::string_view tag, const std::vector<byte_vec>& sections,
                        std::uint32_t alignment = 1);

} // namespace kr_test
