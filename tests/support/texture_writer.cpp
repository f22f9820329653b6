/*
 * Encodes RGBA8 images into texture payloads for format numbers 0 to 13. texture_payload checks
 * the sizes and allocates a zeroed buffer sized from bits_of. For formats 0 to 11 it scatters each
 * visible pixel through tiled_index and put_texel. For 12 and 13 it walks 8x8 tiles as four 4x4
 * blocks, encodes each with encode_block and serialises it through etc1_block or etc1a4_block.
 * sample_image supplies deterministic input pictures.
 */
#include "tests/support/texture_writer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kr_test {
namespace {

constexpr std::uint32_t format_count = 14;
// These are bits per texel, indexed by format. For example, format 10 at 8x8 needs 4 * 64 / 8 = 32
// bytes.
constexpr std::uint32_t bits_of[format_count] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
// The order +small, +large, -small, -large matches the modifier index 0..3 in etc1_block_desc.
constexpr int intensity_table0[4] = {2, 8, -2, -8};

void check_format(std::uint32_t format) {
    if (format >= format_count) {
        throw std::invalid_argument("texture_payload: no such format");
    }
}

// Written bit by bit, unlike the decoder's tables, so the two do not share a slip.
std::size_t tiled_index(std::uint32_t x, std::uint32_t y, std::uint32_t padded_width) {
    // Bit k of x goes to position 2k and bit k of y to position 2k + 1. For x=3, y=1 that gives
    // bits 0, 2 and 1, so in_tile is 7.
    std::size_t in_tile = 0;
    for (std::uint32_t bit = 0; bit < 3; ++bit) {
        in_tile |= static_cast<std::size_t>((x >> bit) & 1u) << (2 * bit);
        in_tile |= static_cast<std::size_t>((y >> bit) & 1u) << (2 * bit + 1);
    }
    // Tiles are numbered row by row across the padded width. With width 16, pixel (9,10) is in
    // tile 1*2 + 1 = 3, which starts at texel 192.
    const std::size_t tile = static_cast<std::size_t>(y / 8) * (padded_width / 8) + x / 8;
    return tile * 64 + in_tile;
}

// Texel t occupies bytes 2t and 2t+1, with the low byte first.
void put_le16(byte_vec& out, std::size_t t, unsigned v) {
    out[t * 2] = static_cast<std::uint8_t>(v & 0xFF);
    out[t * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_texel(byte_vec& out, std::uint32_t format, std::size_t t, const std::uint8_t* px) {
    const unsigned r = px[0], g = px[1], b = px[2], a = px[3];
    switch (format) {
    case 0: // RGBA8: stored A, B, G, R
        out[t * 4] = static_cast<std::uint8_t>(a);
        out[t * 4 + 1] = static_cast<std::uint8_t>(b);
        out[t * 4 + 2] = static_cast<std::uint8_t>(g);
        out[t * 4 + 3] = static_cast<std::uint8_t>(r);
        break;
    case 1: // RGB8: stored B, G, R
        out[t * 3] = static_cast<std::uint8_t>(b);
        out[t * 3 + 1] = static_cast<std::uint8_t>(g);
        out[t * 3 + 2] = static_cast<std::uint8_t>(r);
        break;
    case 2:
        // This is 5 bits each of R, G and B plus 1 alpha bit. Opaque pure red gives 31<<11 | 1 =
        // 0xF801, stored as 0x01, 0xF8.
        put_le16(out, t, (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | a >> 7);
        break;
    case 3:
        // This packs 5-6-5 bits of R, G and B with no alpha.
        put_le16(out, t, (r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
        break;
    case 4:
        // This packs 4 bits each of R, G, B and A.
        put_le16(out, t, (r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a >> 4);
        break;
    case 5: // LA8: stored A, L
        out[t * 2] = static_cast<std::uint8_t>(a);
        out[t * 2 + 1] = static_cast<std::uint8_t>(r);
        break;
    case 6: // HILO8: stored G, R
        out[t * 2] = static_cast<std::uint8_t>(g);
        out[t * 2 + 1] = static_cast<std::uint8_t>(r);
        break;
    case 7:
        out[t] = static_cast<std::uint8_t>(r);
        break;
    case 8:
        out[t] = static_cast<std::uint8_t>(a);
        break;
    case 9:
        // Red luminance goes in the high nibble and alpha in the low nibble.
        out[t] = static_cast<std::uint8_t>((r >> 4) << 4 | a >> 4);
        break;
    case 10:
    case 11: {
        const unsigned v = (format == 10 ? r : a) >> 4;
        // Two texels share a byte, even t in the low nibble and odd t in the high. The OR relies
        // on the buffer starting zeroed.
        out[t / 2] = static_cast<std::uint8_t>(out[t / 2] | v << ((t & 1) * 4));
        break;
    }
    default:
        break;
    }
}

int clamp255(int v) {
    return std::clamp(v, 0, 255);
}

// One 4 x 4 block of the simple encoder; pixels outside the image are skipped.
etc1_block_desc encode_block(const rgba_image& image, std::uint32_t bx, std::uint32_t by) {
    etc1_block_desc desc;
    // Subblock 0 covers columns 0-1 and subblock 1 covers columns 2-3, since this encoder never
    // flips.
    for (int s = 0; s < 2; ++s) {
        unsigned sum[3] = {0, 0, 0};
        unsigned count = 0;
        for (std::uint32_t y = by; y < by + 4; ++y) {
            for (std::uint32_t x = bx + 2 * s; x < bx + 2 * s + 2; ++x) {
                if (x < image.width && y < image.height) {
                    const std::uint8_t* px = &image.pixels[(std::size_t{y} * image.width + x) * 4];
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += px[c];
                    }
                    ++count;
                }
            }
        }
        auto& colour = s == 0 ? desc.colour0 : desc.colour1;
        // Eight pixels of red 255 give (4080 + 136) / 272 = 15, which expands back to 255. A
        // subblock lying wholly outside the image gets colour 0.
        for (int c = 0; c < 3; ++c) {
            // Nearest 4-bit value of the average: round(sum / count / 17).
            colour[c] = count == 0
                            ? 0
                            : static_cast<std::uint8_t>((sum[c] * 2 + 17 * count) / (34 * count));
        }
    }
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint32_t ix = bx + x, iy = by + y;
            if (ix >= image.width || iy >= image.height) {
                continue;
            }
            const std::uint8_t* px = &image.pixels[(std::size_t{iy} * image.width + ix) * 4];
            // This uses the same left and right split as the averaging above.
            const auto& colour = x < 2 ? desc.colour0 : desc.colour1;
            long best = std::numeric_limits<long>::max();
            // The strict < keeps the lowest index when two modifiers tie.
            for (std::uint8_t m = 0; m < 4; ++m) {
                long err = 0;
                for (int c = 0; c < 3; ++c) {
                    // The 4-bit colour is expanded by 17 (15 becomes 255), then the modifier is
                    // added and the result clamped, e.g. 255 + 8 stays 255.
                    const int d = clamp255(colour[c] * 17 + intensity_table0[m]) - px[c];
                    err += static_cast<long>(d) * d;
                }
                if (err < best) {
                    best = err;
                    desc.modifiers[y * 4 + x] = m;
                }
            }
        }
    }
    return desc;
}

} // namespace

rgba_image sample_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    rgba_image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height * 4);
    // For a side of one pixel the divisor becomes 1, so that gradient stays 0 instead of dividing
    // by zero.
    const std::uint32_t wd = std::max<std::uint32_t>(width - 1, 1);
    const std::uint32_t hd = std::max<std::uint32_t>(height - 1, 1);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = &image.pixels[(std::size_t{y} * width + x) * 4];
            std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
            h ^= h >> 13;
            h *= 0x5BD1E995u;
            h ^= h >> 15;
            // Red rises from 0 to 255 across the width. With width 8, x=3 gives 765 / 7 = 109.
            px[0] = static_cast<std::uint8_t>(x * 255 / wd);
            px[1] = static_cast<std::uint8_t>(y * 255 / hd);
            // Blue forms a checkerboard of 4x4 squares in 200 and 40, and the seed's parity swaps
            // them.
            px[2] = ((x / 4 + y / 4 + seed) & 1) != 0 ? 200 : 40;
            // Pixels where (x + y + seed) is a multiple of 5 take a hashed alpha, and all others
            // are opaque.
            px[3] = (x + y + seed) % 5 == 0 ? static_cast<std::uint8_t>(h & 0xFF) : 255;
        }
    }
    return image;
}

std::size_t texture_payload_size(std::uint32_t format, std::uint32_t padded_width,
                                 std::uint32_t padded_height) {
    check_format(format);
    // ETC1 at 8x8 gives 4 * 64 / 8 = 32 bytes, which is four 8-byte blocks. ETC1A4 gives 64 bytes,
    // which is four 16-byte blocks.
    return static_cast<std::size_t>(bits_of[format]) * padded_width * padded_height / 8;
}

byte_vec texture_payload(std::uint32_t format, std::uint32_t padded_width,
                         std::uint32_t padded_height, const rgba_image& image) {
    check_format(format);
    if (padded_width % 8 != 0 || padded_height % 8 != 0 || padded_width < image.width ||
        padded_height < image.height) {
        throw std::invalid_argument("texture_payload: padded size does not fit the tiles");
    }
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
        throw std::invalid_argument("texture_payload: pixels do not match the image size");
    }
    byte_vec out(texture_payload_size(format, padded_width, padded_height), 0);
    // Formats 0..11 are per-texel tiled layouts, and 12 and 13 are block encoded.
    if (format < 12) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                put_texel(out, format, tiled_index(x, y, padded_width),
                          &image.pixels[(std::size_t{y} * image.width + x) * 4]);
            }
        }
        return out;
    }
    const bool alpha = format == 13;
    std::size_t pos = 0;
    for (std::uint32_t ty = 0; ty < padded_height; ty += 8) {
        for (std::uint32_t tx = 0; tx < padded_width; tx += 8) {
            for (std::uint32_t b = 0; b < 4; ++b) {
                // Blocks run top-left, top-right, bottom-left, bottom-right within each tile, and
                // tiles run row by row. pos therefore ends exactly at the payload size.
                const std::uint32_t bx = tx + (b & 1) * 4, by = ty + (b >> 1) * 4;
                const etc1_block_desc desc = encode_block(image, bx, by);
                if (alpha) {
                    std::array<std::uint8_t, 16> a{};
                    for (std::uint32_t y = 0; y < 4; ++y) {
                        for (std::uint32_t x = 0; x < 4; ++x) {
                            if (bx + x < image.width && by + y < image.height) {
                                const std::size_t i =
                                    (std::size_t{by + y} * image.width + bx + x) * 4 + 3;
                                // Alpha is cut to 4 bits. Entries outside the image stay 0 from
                                // the zero-initialised array.
                                a[y * 4 + x] = static_cast<std::uint8_t>(image.pixels[i] >> 4);
                            }
                        }
                    }
                    const auto block = etc1a4_block(desc, a);
                    std::copy(block.begin(), block.end(), out.begin() + pos);
                    pos += block.size();
                } else {
                    const auto block = etc1_block(desc);
                    std::copy(block.begin(), block.end(), out.begin() + pos);
                    pos += block.size();
                }
            }
        }
    }
    return out;
}

std::array<std::uint8_t, 8> etc1_block(const etc1_block_desc& desc) {
    std::uint64_t word = 0;
    for (int c = 0; c < 3; ++c) {
        // Bytes for R, G and B fill bits 63-56, 55-48 and 47-40. In differential mode the 5-bit
        // base sits above the 3-bit two's-complement delta, so delta -1 is stored as 7. In
        // individual mode the byte holds two nibbles.
        const unsigned byte =
            desc.differential
                ? (desc.colour0[c] & 31u) << 3 | (static_cast<unsigned>(desc.delta[c]) & 7u)
                : (desc.colour0[c] & 15u) << 4 | (desc.colour1[c] & 15u);
        word |= static_cast<std::uint64_t>(byte) << (56 - 8 * c);
    }
    // The tables fill bits 39-37 and 36-34, the differential flag bit 33 and flip bit 32.
    word |= static_cast<std::uint64_t>(desc.table0 & 7u) << 37;
    word |= static_cast<std::uint64_t>(desc.table1 & 7u) << 34;
    word |= static_cast<std::uint64_t>(desc.differential ? 1 : 0) << 33;
    word |= static_cast<std::uint64_t>(desc.flip ? 1 : 0) << 32;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const unsigned m = desc.modifiers[y * 4 + x] & 3u;
            // Pixel (1,0) is number 4. Its modifier's low bit goes to bit n and its high bit to
            // bit 16 + n, so modifier 3 sets bits 4 and 20.
            const int n = x * 4 + y; // pixels are numbered column by column
            word |= static_cast<std::uint64_t>(m & 1u) << n;
            word |= static_cast<std::uint64_t>(m >> 1) << (16 + n);
        }
    }
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) {
        // Because the output is little-endian, out[0] holds bits 0-7 and the R, G, B bytes end up
        // in out[7], out[6] and out[5].
        out[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    return out;
}

std::array<std::uint8_t, 16> etc1a4_block(const etc1_block_desc& desc,
                                          const std::array<std::uint8_t, 16>& alpha) {
    std::uint64_t word = 0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Alpha is also numbered column by column, 4 bits per pixel. Pixel (0,1) lands in bits
            // 4-7.
            word |= static_cast<std::uint64_t>(alpha[y * 4 + x] & 15u) << (4 * (x * 4 + y));
        }
    }
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    const auto colour = etc1_block(desc);
    // The alpha word fills bytes 0-7 and the colour block fills bytes 8-15.
    std::copy(colour.begin(), colour.end(), out.begin() + 8);
    return out;
}

} // namespace kr_test
