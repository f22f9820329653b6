/*
 * Builds minipack containers for tests. minipack_plan lays the sections out and fills in the
 * stored count, the offset table and the body. minipack_bytes writes whatever the image holds in
 * the order tag, count, offsets, body, tail, so a test can edit the plan first. minipack_build
 * chains the two steps.
 */
#include "tests/support/minipack_writer.h"

#include <stdexcept>

namespace kr_test {

minipack_image minipack_plan(std::string_view tag, const std::vector<byte_vec>& sections,
                             std::uint32_t alignment) {
    if (tag.size() != 2 || alignment == 0) {
        throw std::invalid_argument("minipack_plan: tag must be two characters");
    }
    minipack_image image;
    image.tag = std::string(tag);
    image.count = static_cast<std::uint16_t>(sections.size());
    // The header is the 2-byte tag, the u16 count and count + 1 u32 offsets, so it is 4 * (n + 2)
    // bytes long. With two sections and alignment 8, the first section starts at 16. If it is 3
    // bytes long, it is padded from 19 to 24 for the second.
    std::size_t pos = 4 * (sections.size() + 2);
    for (const byte_vec& s : sections) {
        while (pos % alignment != 0) {
            image.body.push_back(0);
            ++pos;
        }
        image.offsets.push_back(static_cast<std::uint32_t>(pos));
        put_bytes(image.body, s);
        pos += s.size();
    }
    // The final offset marks the end of the last section, and no padding follows it. The tail
    // stays empty unless a test sets it.
    image.offsets.push_back(static_cast<std::uint32_t>(pos));
    return image;
}

byte_vec minipack_bytes(const minipack_image& image) {
    byte_vec out;
    put_text(out, image.tag);
    put_u16(out, image.count);
    for (std::uint32_t off : image.offsets) {
        put_u32(out, off);
    }
    put_bytes(out, image.body);
    put_bytes(out, image.tail);
    return out;
}

byte_vec minipack_build(std::string_view tag, const std::vector<byte_vec>& sections,
                        std::uint32_t alignment) {
    return minipack_bytes(minipack_plan(tag, sections, alignment));
}

} // namespace kr_test
