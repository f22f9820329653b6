// Little-endian building blocks for the fixture writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kr_test {

using byte_vec = std::vector<std::uint8_t>;

void put_u8(byte_vec& out, std::uint8_t v);
void put_u16(byte_vec& out, std::uint16_t v);
void put_u32(byte_vec& out, std::uint32_t v);
void put_bytes(byte_vec& out, std::span<const std::uint8_t> bytes);
void put_text(byte_vec& out, std::string_view text); // the characters, no terminator
void put_zeros(byte_vec& out, std::size_t n);

// Overwrites bytes that were already written.
void patch_u32(byte_vec& out, std::size_t off, std::uint32_t v);

byte_vec bytes_of(std::string_view text);

} // namespace kr_test
