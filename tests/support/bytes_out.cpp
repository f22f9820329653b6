/*
 * Little-endian byte writers that append to a byte_vec, plus patch_u32, which overwrites four
 * bytes already written.
 */
#include "tests/support/bytes_out.h"

namespace kr_test {

void put_u8(byte_vec& out, std::uint8_t v) {
    out.push_back(v);
}

void put_u16(byte_vec& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(byte_vec& out, std::uint32_t v) {
    // Least significant byte first: 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void put_bytes(byte_vec& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(byte_vec& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void put_zeros(byte_vec& out, std::size_t n) {
    out.insert(out.end(), n, 0);
}

void patch_u32(byte_vec& out, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // at() throws once a byte lies past the end, so a patch never grows the vector. Bytes
        // written before the throw stay changed.
        out.at(off + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

byte_vec bytes_of(std::string_view text) {
    return byte_vec(text.begin(), text.end());
}

} // namespace kr_test
