/*
 * Decodes a 3DS texture payload into a row-major RGBA8 image of the visible width and height.
 * kr_texture_decode_payload checks the sizes, the side limit and the exact payload length,
 * allocates the pixels, and hands off to decode_pixels. decode_pixels sends each uncompressed
 * format's converter through decode_tiled and sends the ETC formats to decode_etc. Uncompressed
 * texels sit in tiles whose texels are interleaved by x and y bits, which tile_x and tile_y index;
 * ETC payloads hold four blocks per tile. The output record is cleared first and filled only after
 * a whole decode succeeds.
 */
#include "formats/texture.h"

#include "formats/bytes.h"
#include "formats/etc1.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace {

// Indexed by result code; the static_assert keeps the last entry at kr_texture_no_memory, so the
// range check in kr_texture_result_string matches the table.
constexpr const char* messages[] = {
    "success",
    "invalid texture dimensions or argument",
    "truncated texture payload",
    "unsupported texture format or layout",
    "texture dimension limit exceeded",
    "cannot allocate decoded texture",
};
static_assert(std::size(messages) == kr_texture_no_memory + 1);

// Indexed by format number; kr_texture_decode_payload multiplies an entry by the padded area to
// get the exact payload size, and kr_texture_bits_per_pixel returns it.
constexpr std::array<std::uint8_t, kr_texture_format_count> bits_per_texel = {
    32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8,
};

constexpr std::uint32_t tile_texels = kr_texture_tile_side * kr_texture_tile_side;

// The tile index contribution of the low three bits of a coordinate, spread onto
// every other bit starting at `shift` (0 for x, 1 for y). Two 8-entry tables turn
// the interleave into two loads and an add per texel.
constexpr std::array<std::uint32_t, 8> spread_bits(std::uint32_t shift) {
    std::array<std::uint32_t, 8> t{};
    for (std::uint32_t v = 0; v < 8; ++v) {
        // Bit k of v moves to bit 2k, then up by `shift`. For v = 5 (binary 101): 1 | 0 | 16 = 17
        // for x, and 34 for y. Adding both gives the texel's position inside a tile.
        t[v] = ((v & 1) | (v & 2) << 1 | (v & 4) << 2) << shift;
    }
    return t;
}
constexpr std::array<std::uint32_t, 8> tile_x = spread_bits(0);
constexpr std::array<std::uint32_t, 8> tile_y = spread_bits(1);
static_assert(tile_x[7] == 21 && tile_y[7] == 42);

template <std::size_t bits>
constexpr std::array<std::uint8_t, std::size_t{1} << bits> expansion_table() {
    std::array<std::uint8_t, std::size_t{1} << bits> t{};
    for (std::size_t v = 0; v < t.size(); ++v) {
        // Shifts v into the top bits and repeats its high bits below them, so 0 maps to 0 and the
        // largest value maps to 255. For 5 bits, v = 1 gives 8 | 0 = 8 and v = 31 gives 248 | 7 =
        // 255. For 4 bits the shift right is 0, giving v * 17.
        t[v] = static_cast<std::uint8_t>(v << (8 - bits) | v >> (2 * bits - 8));
    }
    return t;
}
constexpr auto expand4 = expansion_table<4>(); // x17
constexpr auto expand5 = expansion_table<5>();
constexpr auto expand6 = expansion_table<6>();
static_assert(expand4[0xF] == 255 && expand4[1] == 17 && expand5[31] == 255 && expand5[1] == 8 &&
              expand6[63] == 255 && expand6[1] == 4);

void put(std::uint8_t* d, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
}

// One converter per format: texel number t of the payload into one RGBA8 pixel.
// The payload has been checked to hold every texel of the padded image.

// RGBA8 is a byte swap: one load, one swap and one store on a little-endian host,
// which the byte-by-byte form does not compile to.
struct rgba8 {
    // The payload stores alpha first and red last. Reading them as one little-endian word and
    // swapping it puts red in the first output byte.
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        const std::size_t o = t * 4;
        if constexpr (std::endian::native == std::endian::little) {
            std::uint32_t v = 0;
            std::memcpy(&v, &p[o], 4);
            v = __builtin_bswap32(v);
            std::memcpy(d, &v, 4);
        } else {
            put(d, p[o + 3], p[o + 2], p[o + 1], p[o]);
        }
    }
};
struct rgb8 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        const std::size_t o = t * 3;
        // Stored blue, green, red. Alpha is always opaque.
        put(d, p[o + 2], p[o + 1], p[o], 255);
    }
};
inline unsigned u16_at(kr_bytes p, std::size_t t) {
    return static_cast<unsigned>(p[t * 2] | p[t * 2 + 1] << 8);
}
struct rgba5551 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        const unsigned v = u16_at(p, t);
        // Bits 15-11 are red, 10-6 green and 5-1 blue. Bit 0 makes alpha either fully on or fully
        // off.
        put(d, expand5[v >> 11], expand5[v >> 6 & 31], expand5[v >> 1 & 31], (v & 1) ? 255 : 0);
    }
};
struct rgb565 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        const unsigned v = u16_at(p, t);
        put(d, expand5[v >> 11], expand6[v >> 5 & 63], expand5[v & 31], 255);
    }
};
struct rgba4 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        const unsigned v = u16_at(p, t);
        put(d, expand4[v >> 12], expand4[v >> 8 & 15], expand4[v >> 4 & 15], expand4[v & 15]);
    }
};
struct la8 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        // The first byte is alpha and the second is luminance.
        const std::uint8_t l = p[t * 2 + 1];
        put(d, l, l, l, p[t * 2]);
    }
};
struct hilo8 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        // The second byte goes to red and the first to green. Blue is zero and alpha is opaque.
        put(d, p[t * 2 + 1], p[t * 2], 0, 255);
    }
};
struct l8 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) { put(d, p[t], p[t], p[t], 255); }
};
struct a8 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) { put(d, 0, 0, 0, p[t]); }
};
struct la4 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        // The high nibble is luminance and the low nibble is alpha.
        const std::uint8_t l = expand4[p[t] >> 4];
        put(d, l, l, l, expand4[p[t] & 15]);
    }
};
inline unsigned nibble_at(kr_bytes p, std::size_t t) {
    // Even texels use the low nibble and odd texels the high one. For t = 3 this reads byte 1
    // shifted right by 4.
    return p[t / 2] >> (t & 1) * 4 & 15;
}
struct l4 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        const std::uint8_t l = expand4[nibble_at(p, t)];
        put(d, l, l, l, 255);
    }
};
struct a4 {
    static void read(kr_bytes p, std::size_t t, std::uint8_t* d) {
        put(d, 0, 0, 0, expand4[nibble_at(p, t)]);
    }
};

struct geometry {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t padded_width;
    std::uint32_t padded_height;
};

// One row of a whole tile, unrolled so that every texel offset is a constant.
template <class Format, std::size_t... i>
void read_tile_row(kr_bytes payload, std::size_t tile, std::uint8_t* dst,
                   std::index_sequence<i...>) {
    (Format::read(payload, tile + tile_x[i], dst + i * 4), ...);
}

// Walks the visible pixels in output order; the texels of one row of tiles stay
// in cache while its eight pixel rows are written.
template <class Format>
void decode_tiled(kr_bytes payload, const geometry& g, std::uint8_t* out) {
    // Tiles per payload row come from the padded width, because padding tiles are stored too. For
    // width 20 and padded width 24 there are 3 tiles across, 2 full tiles per visible row and a
    // 4-pixel tail.
    const std::size_t tiles_across = g.padded_width / kr_texture_tile_side;
    const std::uint32_t full_tiles = g.width / kr_texture_tile_side;
    const std::uint32_t tail = g.width % kr_texture_tile_side;
    for (std::uint32_t y = 0; y < g.height; ++y) {
        // This is the texel of column 0 of row y. With 3 tiles across and y = 10: 1 * 3 * 64 +
        // tile_y[2] = 192 + 8 = 200.
        std::size_t tile = (y / kr_texture_tile_side) * tiles_across * tile_texels + tile_y[y & 7];
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * g.width * 4;
        // Each full tile moves one tile's texels forward in the payload and eight pixels (32
        // bytes) forward in the output.
        for (std::uint32_t tx = 0; tx < full_tiles; ++tx, tile += tile_texels, dst += 32) {
            read_tile_row<Format>(payload, tile, dst, std::make_index_sequence<8>{});
        }
        // After the loop `tile` already points at the partly visible tile, so only its first
        // `tail` columns are read.
        for (std::uint32_t i = 0; i < tail; ++i) {
            Format::read(payload, tile + tile_x[i], dst + i * 4);
        }
    }
}

// Every block is decoded, padding blocks too, so a payload is accepted or refused
// whole whatever part of it is visible.
int decode_etc(kr_bytes payload, bool alpha, const geometry& g, std::uint8_t* out) {
    // Blocks are consumed strictly in payload order, so padding blocks must be read even when
    // nothing of them is shown.
    const std::size_t block_size = alpha ? kr_etc1a4_block_size : kr_etc1_block_size;
    const std::size_t row_bytes = static_cast<std::size_t>(g.width) * 4;
    kr_reader reader(payload);
    std::uint8_t pixels[kr_etc1_output_size];
    for (std::uint32_t ty = 0; ty < g.padded_height; ty += kr_texture_tile_side) {
        for (std::uint32_t tx = 0; tx < g.padded_width; tx += kr_texture_tile_side) {
            // Block b's low bit picks the right half of the tile and its high bit the lower half:
            // top-left, top-right, bottom-left, then bottom-right.
            for (std::uint32_t b = 0; b < 4; ++b) {
                kr_bytes block;
                if (!reader.bytes(block_size, block)) {
                    return kr_texture_truncated;
                }
                // A block the ETC decoder refuses makes the whole texture unsupported. The partly
                // written output is dropped by the caller.
                if (kr_etc1_decode_block(block.data(), block.size(), alpha ? 1 : 0, pixels,
                                         sizeof pixels) != kr_etc1_ok) {
                    return kr_texture_unsupported;
                }
                const std::uint32_t bx = tx + (b & 1) * kr_texture_block_side;
                const std::uint32_t by = ty + (b >> 1) * kr_texture_block_side;
                // Blocks lying wholly in the padding are decoded but not copied.
                if (bx >= g.width || by >= g.height) {
                    continue;
                }
                // Blocks on the right or bottom edge are clipped to the visible columns and rows.
                // `pixels` holds each block as four rows of 16 bytes.
                const std::uint32_t cols = std::min(kr_texture_block_side, g.width - bx);
                const std::uint32_t rows = std::min(kr_texture_block_side, g.height - by);
                std::uint8_t* dst = out + by * row_bytes + static_cast<std::size_t>(bx) * 4;
                for (std::uint32_t r = 0; r < rows; ++r, dst += row_bytes) {
                    if (cols == kr_texture_block_side) {
                        std::memcpy(dst, pixels + r * 16, 16); // a fixed size: no library call
                    } else {
                        std::memcpy(dst, pixels + r * 16, cols * 4);
                    }
                }
            }
        }
    }
    return kr_texture_ok;
}

// Uncompressed formats cannot fail here because the payload size was checked first. Only the ETC
// paths and an unknown format return an error.
int decode_pixels(kr_bytes payload, std::uint32_t format, const geometry& g, std::uint8_t* out) {
    switch (format) {
    case kr_texture_rgba8:
        decode_tiled<rgba8>(payload, g, out);
        break;
    case kr_texture_rgb8:
        decode_tiled<rgb8>(payload, g, out);
        break;
    case kr_texture_rgba5551:
        decode_tiled<rgba5551>(payload, g, out);
        break;
    case kr_texture_rgb565:
        decode_tiled<rgb565>(payload, g, out);
        break;
    case kr_texture_rgba4:
        decode_tiled<rgba4>(payload, g, out);
        break;
    case kr_texture_la8:
        decode_tiled<la8>(payload, g, out);
        break;
    case kr_texture_hilo8:
        decode_tiled<hilo8>(payload, g, out);
        break;
    case kr_texture_l8:
        decode_tiled<l8>(payload, g, out);
        break;
    case kr_texture_a8:
        decode_tiled<a8>(payload, g, out);
        break;
    case kr_texture_la4:
        decode_tiled<la4>(payload, g, out);
        break;
    case kr_texture_l4:
        decode_tiled<l4>(payload, g, out);
        break;
    case kr_texture_a4:
        decode_tiled<a4>(payload, g, out);
        break;
    case kr_texture_etc1:
        return decode_etc(payload, false, g, out);
    case kr_texture_etc1a4:
        return decode_etc(payload, true, g, out);
    default:
        return kr_texture_unsupported;
    }
    return kr_texture_ok;
}

} // namespace

std::uint32_t kr_texture_bits_per_pixel(std::uint32_t format) {
    // Unknown formats report 0 bits.
    return format < kr_texture_format_count ? bits_per_texel[format] : 0;
}

int kr_texture_decode_payload(const std::uint8_t* payload, std::size_t size, std::uint32_t width,
                              std::uint32_t height, std::uint32_t padded_width,
                              std::uint32_t padded_height, std::uint32_t format, kr_texture* out) {
    // A null record is refused before anything is touched.
    if (out == nullptr) {
        return kr_texture_invalid;
    }
    // Width and height go with the pixels: a failed decode must not leave a size
    // that promises pixels the record no longer has.
    kr_texture_free(out);
    // This runs after the free, so every later failure leaves `out` empty.
    if (width == 0 || height == 0 || payload == nullptr) {
        return kr_texture_invalid;
    }
    if (width > kr_texture_side_limit || height > kr_texture_side_limit ||
        padded_width > kr_texture_side_limit || padded_height > kr_texture_side_limit) {
        return kr_texture_limit;
    }
    // The padded size must cover the visible size and be whole tiles, because the decoders step
    // through the payload tile by tile.
    if (padded_width < width || padded_height < height ||
        padded_width % kr_texture_tile_side != 0 || padded_height % kr_texture_tile_side != 0) {
        return kr_texture_invalid;
    }
    if (format >= kr_texture_format_count) {
        return kr_texture_unsupported;
    }
    // At most 32 x 4096 x 4096 / 8 bytes: no overflow in 64 bits.
    const std::uint64_t required =
        static_cast<std::uint64_t>(bits_per_texel[format]) * padded_width * padded_height / 8;
    // The length must match exactly. A short payload is truncated, and extra bytes are refused as
    // an unsupported layout.
    if (size < required) {
        return kr_texture_truncated;
    }
    if (size > required) {
        return kr_texture_unsupported;
    }

    // Decoding goes into a local record, so `*out` changes only when every step succeeds.
    kr_texture t;
    try {
        // The side limit bounds this to 64 MiB.
        t.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    } catch (const std::bad_alloc&) {
        return kr_texture_no_memory;
    }
    const geometry g{width, height, padded_width, padded_height};
    const int rc = decode_pixels(kr_bytes(payload, size), format, g, t.pixels.data());
    if (rc != kr_texture_ok) {
        return rc;
    }
    // The size and format are set only after the pixels are complete, then the whole record is
    // moved into `out`.
    t.width = width;
    t.height = height;
    t.format = format;
    *out = std::move(t);
    return kr_texture_ok;
}

void kr_texture_free(kr_texture* texture) {
    // Resets the record to a default-constructed one, which releases its pixels.
    if (texture != nullptr) {
        *texture = kr_texture{};
    }
}

const char* kr_texture_result_string(int result) {
    // Negative or unknown codes get a fixed string instead of indexing past the table.
    if (result < 0 || result >= static_cast<int>(std::size(messages))) {
        return "unknown texture result";
    }
    return messages[result];
}
