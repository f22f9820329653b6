/*
 * Validates a minipack held in the caller's buffer and returns a view of one section, and maps
 * result codes to messages. After checking the tag and count, it walks the whole offset table
 * regardless of the requested index, so a malformed table fails for any index. It then requires
 * the trailing bytes to be few and all zero. Only after all that does it report an out-of-range
 * index. The view is zeroed before the pointer checks, so every later failure leaves it zero.
 */
#include "formats/field.h"

#include "formats/bytes.h"
#include "formats/limits.h"

#include <iterator>

namespace {

constexpr const char* messages[] = {
    "ok",
    "invalid field argument",
    "truncated field resource",
    "invalid field structure",
    "unsupported field layout",
    "field resource limit exceeded",
    "out of memory",
    "field item or geometric hit not found",
};
// The message table is indexed by result code. The assertion keeps its length equal to the number
// of codes.
static_assert(std::size(messages) == KR_FIELD_NOT_FOUND + 1);

} // namespace

unsigned kr_field_section(const std::uint8_t* data, std::size_t size, const char* tag,
                          std::uint16_t index, kr_field_section_view* view) {
    if (view == nullptr) {
        return KR_FIELD_INVALID_ARGUMENT;
    }
    *view = kr_field_section_view{};
    if (data == nullptr || tag == nullptr) {
        return KR_FIELD_INVALID_ARGUMENT;
    }
    if (size > kr_file_limit) {
        return KR_FIELD_LIMIT;
    }
    kr_reader in(kr_bytes(data, size));
    std::uint8_t t0 = 0, t1 = 0;
    std::uint16_t count = 0;
    if (!in.u8(t0) || !in.u8(t1) || !in.u16(count)) {
        return KR_FIELD_TRUNCATED;
    }
    if (t0 != static_cast<std::uint8_t>(tag[0]) || t1 != static_cast<std::uint8_t>(tag[1])) {
        return KR_FIELD_INVALID_STRUCTURE;
    }
    if (count == 0) {
        return KR_FIELD_UNSUPPORTED;
    }
    if (count > kr_minipack_section_limit) {
        return KR_FIELD_LIMIT;
    }
    // The 4-byte header plus count + 1 offsets: for example, count 3 gives a table ending at 20.
    const std::size_t table_end = 4 * (static_cast<std::size_t>(count) + 2);
    if (size < table_end) {
        return KR_FIELD_TRUNCATED;
    }

    std::uint32_t offset = 0;
    if (!in.u32(offset)) {
        return KR_FIELD_TRUNCATED;
    }
    // The first section may not start inside the header or offset table.
    if (offset < table_end || offset > size) {
        return KR_FIELD_INVALID_STRUCTURE;
    }
    std::size_t start = 0, end = 0;
    for (std::uint16_t k = 0; k < count; ++k) {
        std::uint32_t next = 0;
        if (!in.u32(next)) {
            return KR_FIELD_TRUNCATED;
        }
        // Equal neighbours are allowed, which makes empty sections possible. Offsets may never
        // decrease or pass the end of the buffer.
        if (next < offset || next > size) {
            return KR_FIELD_INVALID_STRUCTURE;
        }
        // An index at or beyond count never matches, but the loop still validates the whole table.
        if (k == index) {
            start = offset;
            end = next;
        }
        offset = next;
    }

    // After the loop, `offset` holds the last table entry, so the tail runs from there to the end
    // of the buffer.
    kr_bytes tail;
    if (!kr_sub(kr_bytes(data, size), offset, size - offset, tail)) {
        return KR_FIELD_INVALID_STRUCTURE;
    }
    if (tail.size() > kr_minipack_tail_limit) {
        return KR_FIELD_INVALID_STRUCTURE;
    }
    for (std::uint8_t b : tail) {
        if (b != 0) {
            return KR_FIELD_INVALID_STRUCTURE;
        }
    }
    // Checked last, so a valid pack with an out-of-range index reports NOT_FOUND rather than a
    // structural error.
    if (index >= count) {
        return KR_FIELD_NOT_FOUND;
    }
    *view = kr_field_section_view{data + start, end - start, start, count};
    return KR_FIELD_OK;
}

const char* kr_field_result_string(unsigned code) {
    // Codes past the table fall back to a generic message instead of indexing out of bounds.
    return code < std::size(messages) ? messages[code] : "unknown field result";
}
