// GPU texture payloads built from RGBA8 images: every format in the tiled layout,
// a simple deterministic ETC1/ETC1A4 encoder, and single ETC1 blocks stated field
// by field so that tests can name exact (or deliberately invalid) blocks.
#pragma once

#include "tests/support/bytes_out.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr_test {

// RGBA8 pixels, R, G, B, A each, rows top down.
struct rgba_image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// A deterministic picture with smooth gradients, hard edges and varied alpha,
// different for each seed.
rgba_image sample_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Bytes of a payload of `format` for the padded size (bits x width x height / 8).
// Throws std::invalid_argument for a format above 13.
std::size_t texture_payload_size(std::uint32_t format, std::uint32_t padded_width,
                                 std::uint32_t padded_height);

// Encodes `image` as the payload of a padded_width x padded_height texture, the
// image in its top-left corner. Formats 0..11 go through the tiled layout with
// each channel cut to the format's bits (v >> (8 - bits), which is exact for
// values the decoder produces); luminance is taken from the red channel, HILO8
// from red and green. Texels outside the image are zero. Formats 12 and 13 use a
// simple encoder: individual mode, no flip, each subblock's colour the 4-bit
// average of its visible pixels, table 0, the nearest modifier per pixel; ETC1A4
// alpha is each pixel's alpha cut to 4 bits (0 outside the image).
// Throws std::invalid_argument for a format above 13, a padded side that is not a
// multiple of 8 or is smaller than the image, or pixels that do not fit the size.
byte_vec texture_payload(std::uint32_t format, std::uint32_t padded_width,
                         std::uint32_t padded_height, const rgba_image& image);

// One ETC1 block, field by field.
struct etc1_block_desc {
    bool differential = false;
    bool flip = false; // subblocks are the top and bottom halves instead of left and right
    // Individual mode: the 4-bit R, G, B of subblocks 0 and 1.
    // Differential mode: `colour0` is the 5-bit base of subblock 0 and `delta` the
    // signed 3-bit (-4..3) offsets that give subblock 1; `colour1` is unused.
    // Values are masked to their fields, so out-of-range bases can be stated.
    std::array<std::uint8_t, 3> colour0{};
    std::array<std::uint8_t, 3> colour1{};
    std::array<std::int8_t, 3> delta{};
    std::uint8_t table0 = 0; // intensity table 0..7 of each subblock
    std::uint8_t table1 = 0;
    // Modifier index 0..3 (+small, +large, -small, -large) of each pixel, row by row.
    std::array<std::uint8_t, 16> modifiers{};
};

// The block's 8 bytes as stored (a little-endian u64).
std::array<std::uint8_t, 8> etc1_block(const etc1_block_desc& desc);

// An ETC1A4 block: the 4-bit alpha of each pixel, row by row, then the colour block.
std::array<std::uint8_t, 16> etc1a4_block(const etc1_block_desc& desc,
                                          const std::array<std::uint8_t, 16>& alpha);

} // namespace kr_test
