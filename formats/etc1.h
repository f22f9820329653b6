// ETC1 and ETC1A4 blocks as the 3DS stores them: each 64-bit word little-endian.
//
// Block layout:
// | Offset | Size | Field        | Rule                                               |
// |--------|------|--------------|----------------------------------------------------|
// | 0      | 8    | alpha word   | ETC1A4 only: pixel n's 4-bit alpha in bits 4n..4n+3 |
// | 0 or 8 | 8    | colour word  | below                                              |
//
// Colour word (u64):
// | Bits   | Field                                                                   |
// |--------|-------------------------------------------------------------------------|
// | 56..63 | red byte    individual: x17(hi nibble) | x17(lo nibble)                 |
// | 48..55 | green byte  differential: 5-bit base in 7..3, signed delta in 2..0;    |
// | 40..47 | blue byte   base + delta must stay in 0..31                             |
// | 37..39 | intensity table of subblock 0                                           |
// | 34..36 | intensity table of subblock 1                                           |
// | 33     | differential flag                                                       |
// | 32     | flip flag: subblocks are the top and bottom halves, else left and right |
// | 16..31 | high bit of pixel n's modifier index, at bit 16 + n                     |
// | 0..15  | low bit of pixel n's modifier index, at bit n                           |
// Pixel n is column n / 4, row n % 4 of the block. The modifier index picks
// +small, +large, -small, -large of the subblock's intensity table row.
#pragma once

#include <cstddef>
#include <cstdint>

enum kr_etc1_code : int {
    kr_etc1_ok = 0,
    kr_etc1_invalid_argument = 1,
    kr_etc1_short_block = 2,
    kr_etc1_short_output = 3,
    kr_etc1_invalid_differential = 4,
};

inline constexpr std::size_t kr_etc1_block_size = 8;
inline constexpr std::size_t kr_etc1a4_block_size = 16;
inline constexpr std::size_t kr_etc1_output_size = 64; // 16 RGBA8 pixels

// Decodes one block into 16 RGBA8 pixels, row by row. Result: 0 success,
// 1 invalid argument (a null pointer or `has_alpha` above 1), 2 block too short
// (under 8 bytes, or 16 with alpha), 3 output under 64 bytes, 4 invalid
// differential colour. On failure nothing is written. Bytes past the block are
// ignored.
[[nodiscard]] int kr_etc1_decode_block(const std::uint8_t* block, std::size_t size,
                                       std::uint32_t has_alpha, std::uint8_t* out,
                                       std::size_t out_size);
