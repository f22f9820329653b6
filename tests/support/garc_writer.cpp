/*
 * Builds GARC archive images for tests. garc_plan packs each member's bytes into one data area,
 * padding every member to the alignment, and records its start, padded end and real length, then
 * calls garc_layout to derive every count, size and offset from the records and the variable byte
 * runs. garc_bytes then writes the header, FATO, FATB with its slack, the gap, the FIMB header,
 * the data and the trailing bytes in that order, taking each field as it stands. A test may edit
 * the image between these calls.
 */
#include "tests/support/garc_writer.h"

#include <bit>
#include <limits>
#include <stdexcept>

namespace kr_test {
namespace {

// Every derived value goes through here, so a size_t above 0xFFFFFFFF throws rather than being
// truncated in the written file.
std::uint32_t field32(std::size_t v, const char* what) {
    if (v > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument(std::string("garc_layout: too large for 32 bits: ") + what);
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace

garc_image garc_plan(const std::vector<garc_entry>& entries, std::uint32_t alignment) {
    if (alignment == 0) {
        throw std::invalid_argument("garc_plan: alignment must be at least 1");
    }
    garc_image image;
    for (const garc_entry& entry : entries) {
        // Each set bit in the bitmap must have exactly one member, so a bitmap of 0b101 needs two
        // members.
        if (static_cast<std::size_t>(std::popcount(entry.bitmap)) != entry.members.size()) {
            throw std::invalid_argument("garc_plan: member count differs from the bitmap");
        }
        garc_entry_record record;
        record.bitmap = entry.bitmap;
        for (const byte_vec& member : entry.members) {
            garc_member_record m;
            m.start = field32(image.data.size(), "member start");
            m.length = field32(member.size(), "member length");
            put_bytes(image.data, member);
            // Pads to the next multiple of the alignment. With alignment 4, a 5-byte total gets 3
            // zeros and reaches 8, while an 8-byte total gets none because the outer modulo turns
            // 4 into 0.
            put_zeros(image.data, (alignment - image.data.size() % alignment) % alignment);
            m.end = field32(image.data.size(), "member end");
            record.members.push_back(m);
        }
        image.records.push_back(std::move(record));
    }
    garc_layout(image);
    return image;
}

void garc_layout(garc_image& image) {
    if (image.records.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::invalid_argument("garc_layout: more entries than FATO can count");
    }
    image.entry_count = static_cast<std::uint16_t>(image.records.size());
    image.entry_offsets.clear();
    std::size_t area = 0;
    std::size_t members = 0;
    for (const garc_entry_record& record : image.records) {
        image.entry_offsets.push_back(field32(area, "entry offset"));
        // Each record takes 4 bytes for its bitmap plus 12 per member (start, end, length), so the
        // next entry's offset follows directly after it.
        area += 4 + 12 * record.members.size();
        members += record.members.size();
    }
    // The 12 bytes are FATO's magic, size and the two u16 fields, followed by one u32 offset per
    // entry.
    image.fato_size = field32(12 + 4 * image.entry_offsets.size(), "FATO size");
    image.fatb_size = field32(12 + area + image.fatb_slack.size(), "FATB size");
    image.member_count = field32(members, "member count");
    // The 28-byte header, both tables, the gap and a fixed 12-byte FIMB header come before the
    // data. One entry with one 5-byte member at alignment 4 gives 28+16+28+0+12 = 84, and a file
    // size of 92. The fixed 12 means editing fimb_header_size later does not move the data.
    image.data_offset =
        field32(std::size_t{28} + image.fato_size + image.fatb_size + image.fimb_gap.size() + 12,
                "data offset");
    image.data_size = field32(image.data.size(), "data size");
    image.file_size = field32(
        std::size_t{image.data_offset} + image.data.size() + image.trailing.size(), "file size");
}

byte_vec garc_bytes(const garc_image& image) {
    byte_vec out;
    put_text(out, image.magic);
    put_u32(out, image.header_size);
    put_u16(out, image.byte_order);
    put_u16(out, image.version);
    put_u32(out, image.section_count);
    put_u32(out, image.data_offset);
    put_u32(out, image.file_size);
    put_u32(out, image.unused);

    put_text(out, image.fato_magic);
    put_u32(out, image.fato_size);
    put_u16(out, image.entry_count);
    put_u16(out, image.fato_padding);
    for (std::uint32_t offset : image.entry_offsets) {
        put_u32(out, offset);
    }

    put_text(out, image.fatb_magic);
    put_u32(out, image.fatb_size);
    put_u32(out, image.member_count);
    for (const garc_entry_record& record : image.records) {
        put_u32(out, record.bitmap);
        for (const garc_member_record& m : record.members) {
            put_u32(out, m.start);
            put_u32(out, m.end);
            put_u32(out, m.length);
        }
    }
    put_bytes(out, image.fatb_slack);

    put_bytes(out, image.fimb_gap);
    put_text(out, image.fimb_magic);
    put_u32(out, image.fimb_header_size);
    put_u32(out, image.data_size);

    put_bytes(out, image.data);
    put_bytes(out, image.trailing);
    return out;
}

byte_vec garc_build(const std::vector<garc_entry>& entries, std::uint32_t alignment) {
    return garc_bytes(garc_plan(entries, alignment));
}

} // namespace kr_test
