// PICA GPU texture payloads decoded to plain RGBA8 images.
//
// A payload is the base level of one texture, with nothing before or after it:
// its size is exactly bits x padded width x padded height / 8 bytes.
//
// Texels (a 16-bit texel is a little-endian u16; b0.. are the texel's bytes in
// payload order; expand5(v) = v << 3 | v >> 2, expand6(v) = v << 2 | v >> 4,
// x17(v) = 17 v for a 4-bit v):
// | No. | Name     | Bits | R                  | G                 | B                | A              |
// |-----|----------|------|--------------------|-------------------|------------------|----------------|
// | 0   | RGBA8    | 32   | b3                 | b2                | b1               | b0             |
// | 1   | RGB8     | 24   | b2                 | b1                | b0               | 255            |
// | 2   | RGBA5551 | 16   | expand5(15..11)    | expand5(10..6)    | expand5(5..1)    | bit 0 ? 255 : 0|
// | 3   | RGB565   | 16   | expand5(15..11)    | expand6(10..5)    | expand5(4..0)    | 255            |
// | 4   | RGBA4    | 16   | x17(15..12)        | x17(11..8)        | x17(7..4)        | x17(3..0)      |
// | 5   | LA8      | 16   | b1                 | b1                | b1               | b0             |
// | 6   | HILO8    | 16   | b1                 | b0                | 0                | 255            |
// | 7   | L8       | 8    | b0                 | b0                | b0               | 255            |
// | 8   | A8       | 8    | 0                  | 0                 | 0                | b0             |
// | 9   | LA4      | 8    | x17(7..4)          | x17(7..4)         | x17(7..4)        | x17(3..0)      |
// | 10  | L4       | 4    | x17(nibble)        | x17(nibble)       | x17(nibble)      | 255            |
// | 11  | A4       | 4    | 0                  | 0                 | 0                | x17(nibble)    |
// | 12  | ETC1     | 4    | 8-byte blocks, see formats/etc1.h                                        |
// | 13  | ETC1A4   | 8    | 16-byte blocks: 8 bytes of alpha, then an ETC1 block                     |
// The 4-bit texel t is in byte t / 2: the low nibble for even t, the high for odd.
//
// Tiled layout of formats 0..11: 8 x 8 tiles, row of tiles by row of tiles, left
// to right, 64 contiguous texels each. Texel (x, y) of the padded image is number
//   ((y / 8) x (padded width / 8) + x / 8) x 64 + tile index,
// where the tile index interleaves the low three bits of x and y:
// | Bit of index | 5  | 4  | 3  | 2  | 1  | 0  |
// |--------------|----|----|----|----|----|----|
// | comes from   | y2 | x2 | y1 | x1 | y0 | x0 |
//
// ETC layout of formats 12, 13: for each tile in the same order, its four 4 x 4
// blocks top-left, top-right, bottom-left, bottom-right, one after the other.
//
// Decoding checks, in this order: a null record, a zero width or height or a null
// payload (1); any side above 4096 (4); a padded side below the visible one or
// not a multiple of 8 (1); a format above 13 (3); a payload shorter (2) or longer
// (3) than the padded image; the pixel allocation (5); for ETC, each block in
// turn, padding blocks included (3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint32_t kr_texture_side_limit = 4096;
inline constexpr std::uint32_t kr_texture_format_count = 14;

// Format numbers.
inline constexpr std::uint32_t kr_texture_rgba8 = 0;
inline constexpr std::uint32_t kr_texture_rgb8 = 1;
inline constexpr std::uint32_t kr_texture_rgba5551 = 2;
inline constexpr std::uint32_t kr_texture_rgb565 = 3;
inline constexpr std::uint32_t kr_texture_rgba4 = 4;
inline constexpr std::uint32_t kr_texture_la8 = 5;
inline constexpr std::uint32_t kr_texture_hilo8 = 6;
inline constexpr std::uint32_t kr_texture_l8 = 7;
inline constexpr std::uint32_t kr_texture_a8 = 8;
inline constexpr std::uint32_t kr_texture_la4 = 9;
inline constexpr std::uint32_t kr_texture_l4 = 10;
inline constexpr std::uint32_t kr_texture_a4 = 11;
inline constexpr std::uint32_t kr_texture_etc1 = 12;
inline constexpr std::uint32_t kr_texture_etc1a4 = 13;

// Side of a tile of every format, and of an ETC block.
inline constexpr std::uint32_t kr_texture_tile_side = 8;
inline constexpr std::uint32_t kr_texture_block_side = 4;

enum kr_texture_code : int {
    kr_texture_ok = 0,
    kr_texture_invalid = 1,
    kr_texture_truncated = 2,
    kr_texture_unsupported = 3,
    kr_texture_limit = 4,
    kr_texture_no_memory = 5,
};

struct kr_texture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;         // the GPU format number it was decoded from
    std::vector<std::uint8_t> pixels; // width x height x 4 bytes: R, G, B, A, rows top down
};

// Bits per texel of a format number; 0 for a number above 13.
[[nodiscard]] std::uint32_t kr_texture_bits_per_pixel(std::uint32_t format);

// Decodes a whole payload (its size must match the padded image exactly) into
// `out`, which is cleared first (pixels, width, height and format), so that after
// a failure it holds no pixels and no size. Only the visible width x height pixels
// are produced; padding texels of formats 0..11 are never read. Result: a
// kr_texture_code.
[[nodiscard]] int kr_texture_decode_payload(const std::uint8_t* payload, std::size_t size,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint32_t padded_width, std::uint32_t padded_height,
                                            std::uint32_t format, kr_texture* out);

// Frees the pixels and clears the record; null is accepted.
void kr_texture_free(kr_texture* texture);

[[nodiscard]] const char* kr_texture_result_string(int result);
