// GARC archives built from code.
//
// garc_plan() turns entries into a garc_image that holds every field the file
// stores, filled in consistently; a test may then change any field to break one
// rule of the reader, and garc_bytes() writes exactly what the image holds,
// recomputing nothing. garc_layout() is the one place that derives the sizes and
// offsets, for a test that grows a variable part (slack, a gap, more records) and
// wants everything else to stay consistent before it breaks one field.
#pragma once

#include "tests/support/bytes_out.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr_test {

// One entry: its subentry bitmap and one member per set bit, lowest bit first.
struct garc_entry {
    std::uint32_t bitmap = 1;
    std::vector<byte_vec> members;
};

struct garc_member_record {
    std::uint32_t start = 0;  // relative to the data offset
    std::uint32_t end = 0;    // start + length rounded up to the plan's alignment
    std::uint32_t length = 0; // the member's real length
};

struct garc_entry_record {
    std::uint32_t bitmap = 0;
    std::vector<garc_member_record> members; // written in this order after the bitmap
};

struct garc_image {
    // Header, 28 bytes.
    std::string magic = "CRAG"; // written as given, normally four characters
    std::uint32_t header_size = 0x1C;
    std::uint16_t byte_order = 0xFEFF;
    std::uint16_t version = 0x0400;
    std::uint32_t section_count = 4;
    std::uint32_t data_offset = 0;
    std::uint32_t file_size = 0;
    std::uint32_t unused = 0;

    // FATO.
    std::string fato_magic = "OTAF";
    std::uint32_t fato_size = 0;
    std::uint16_t entry_count = 0;
    std::uint16_t fato_padding = 0xFFFF;
    std::vector<std::uint32_t> entry_offsets; // counted from the first byte after FATB's header

    // FATB.
    std::string fatb_magic = "BTAF";
    std::uint32_t fatb_size = 0;
    std::uint32_t member_count = 0;
    std::vector<garc_entry_record> records;
    byte_vec fatb_slack; // written after the records, before FIMB

    // FIMB.
    byte_vec fimb_gap; // written between FATB and FIMB
    std::string fimb_magic = "BMIF";
    std::uint32_t fimb_header_size = 12;
    std::uint32_t data_size = 0;

    byte_vec data;     // member data, each member padded to the alignment
    byte_vec trailing; // written after the data
};

// Throws std::invalid_argument when an entry's member count differs from its bitmap's
// bit count, or when the alignment is 0.
garc_image garc_plan(const std::vector<garc_entry>& entries, std::uint32_t alignment = 4);

// Recomputes from the records, slack, gap, data and trailing bytes: entry_count,
// entry_offsets (packed), fato_size, fatb_size, member_count, data_offset, data_size
// and file_size. Throws std::invalid_argument when a value does not fit its field.
void garc_layout(garc_image& image);

byte_vec garc_bytes(const garc_image& image);
byte_vec garc_build(const std::vector<garc_entry>& entries, std::uint32_t alignment = 4);

} // namespace kr_test
