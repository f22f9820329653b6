/*
 * Decodes one ETC1 or ETC1A4 block into 16 RGBA8 pixels. It checks the arguments and sizes, then
 * loads the alpha word (ETC1A4 only) and the colour word, each as two little-endian u32 halves.
 * From the colour word it derives one base colour per subblock and builds each subblock's four
 * clamped palette colours from its intensity table row. Each pixel then copies the palette entry
 * chosen by its subblock and 2-bit modifier index, and with alpha its own 4-bit alpha overrides
 * the fourth byte. Every check, including the differential range, runs before the first write, so
 * a failure leaves `out` untouched.
 */
#include "formats/etc1.h"

#include "formats/bytes.h"

#include <algorithm>
#include <cstring>

namespace {

// Modifiers of the standard ETC1 intensity tables, by table and modifier index.
constexpr int intensity[8][4] = {
    {2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},     {13, 42, -13, -42},
    {18, 60, -18, -60}, {24, 80, -24, -80}, {33, 106, -33, -106}, {47, 183, -47, -183},
};

// Widens 5 bits to 8 by repeating the top three bits below them: 31 gives 248 | 7 = 255, and 16
// gives 128 | 4 = 132.
constexpr int expand5(int v) {
    return v << 3 | v >> 2;
}
// Widens 4 bits to 8: 15 gives 255 and 8 gives 136.
constexpr int x17(int v) {
    return v * 17;
}

// Blocks are two little-endian u32 halves, assembled without a pointer cast.
bool load_u64le(kr_bytes b, std::size_t off, std::uint64_t& v) {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    if (!kr_load_u32le(b, off, lo) || !kr_load_u32le(b, off + 4, hi)) {
        return false;
    }
    v = static_cast<std::uint64_t>(hi) << 32 | lo;
    return true;
}

} // namespace

int kr_etc1_decode_block(const std::uint8_t* block, std::size_t size, std::uint32_t has_alpha,
                         std::uint8_t* out, std::size_t out_size) {
    if (block == nullptr || out == nullptr || has_alpha > 1) {
        return kr_etc1_invalid_argument;
    }
    // ETC1A4 needs 16 bytes (alpha word, then colour word) and plain ETC1 needs 8.
    const std::size_t need = has_alpha != 0 ? kr_etc1a4_block_size : kr_etc1_block_size;
    if (size < need) {
        return kr_etc1_short_block;
    }
    if (out_size < kr_etc1_output_size) {
        return kr_etc1_short_output;
    }
    // The span stops at `need`, so bytes past the block are never read.
    const kr_bytes bytes(block, need);
    std::uint64_t alpha = 0;
    std::uint64_t colour = 0;
    // The colour word sits at need - 8: offset 8 after the alpha word, or offset 0 without one.
    if ((has_alpha != 0 && !load_u64le(bytes, 0, alpha)) ||
        !load_u64le(bytes, need - kr_etc1_block_size, colour)) {
        return kr_etc1_short_block;
    }

    const bool differential = (colour >> 33 & 1) != 0;
    const bool flip = (colour >> 32 & 1) != 0;
    const int table[2] = {static_cast<int>(colour >> 37 & 7), static_cast<int>(colour >> 34 & 7)};
    int base[2][3];
    for (int c = 0; c < 3; ++c) {
        const int byte = static_cast<int>(colour >> (56 - 8 * c) & 0xFF);
        if (differential) {
            const int first = byte >> 3;
            // Worked values: field 7 gives (7 ^ 4) - 4 = -1, field 3 gives 3, and field 4 gives
            // -4.
            const int delta = ((byte & 7) ^ 4) - 4; // sign-extends the 3-bit field
            const int second = first + delta;
            // For example, first 30 with delta +3 gives 33, so the block is refused before any
            // pixel is written.
            if (second < 0 || second > 31) {
                return kr_etc1_invalid_differential;
            }
            base[0][c] = expand5(first);
            base[1][c] = expand5(second);
        } else {
            // Individual mode: the high nibble is subblock 0's channel and the low nibble is
            // subblock 1's.
            base[0][c] = x17(byte >> 4);
            base[1][c] = x17(byte & 0xF);
        }
    }

    // The four colours each subblock can take, clamped once rather than per pixel.
    std::uint8_t palette[2][4][4];
    for (int sub = 0; sub < 2; ++sub) {
        for (int index = 0; index < 4; ++index) {
            const int modifier = intensity[table[sub]][index];
            for (int c = 0; c < 3; ++c) {
                palette[sub][index][c] =
                    static_cast<std::uint8_t>(std::clamp(base[sub][c] + modifier, 0, 255));
            }
            palette[sub][index][3] = 255; // no alpha word: all bits set, x17(15)
        }
    }

    const auto low = static_cast<std::uint32_t>(colour);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Pixels are numbered column-major. At x = 1, y = 2, n = 6, so the index's low bit is
            // bit 6 and its high bit is bit 22.
            const int n = x * 4 + y;
            // With flip set, rows 0-1 and 2-3 form the subblocks; otherwise columns 0-1 and 2-3
            // do.
            const int sub = flip ? y / 2 : x / 2;
            const int index = static_cast<int>((low >> (16 + n) & 1) << 1 | (low >> n & 1));
            // Output is row-major: pixel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36.
            std::uint8_t* px = out + (y * 4 + x) * 4;
            std::memcpy(px, palette[sub][index], 4);
            if (has_alpha != 0) {
                // Pixel n's alpha nibble is at bits 4n..4n+3; for example, nibble 0xA becomes 170.
                px[3] = static_cast<std::uint8_t>(x17(static_cast<int>(alpha >> (n * 4) & 0xF)));
            }
        }
    }
    return kr_etc1_ok;
}
