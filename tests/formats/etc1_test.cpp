/*
 * Tests decoding single ETC1 colour blocks and ETC1A4 blocks, plus whole ETC1 and ETC1A4 payloads.
 * The block tests check hand-worked pixel values, the order of argument errors, and that a failed
 * call leaves the output buffer untouched. Blocks come from the kr_test writer, which uses
 * row-major modifier and alpha indexes; the tests check that its bytes decode the same as the
 * hand-written words. The payload tests build solid-coloured blocks in a known order, then decode
 * them through kr_texture_decode_payload. They check the tile order, cropping to the visible size,
 * refusal of a payload that has any invalid block, and the encoder's accuracy.
 */
#include "formats/etc1.h"
#include "formats/texture.h"
#include "tests/support/texture_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace {

using kr_test::byte_vec;
using kr_test::etc1_block;
using kr_test::etc1_block_desc;

using rgb = std::array<int, 3>;
using block_bytes = std::array<std::uint8_t, 8>;

// Stores the word little-endian, so byte i holds bits 8i to 8i+7; for individual_word, b[0] is
// 0x02 and b[7] is 0xF0.
block_bytes bytes_of_word(std::uint64_t word) {
    block_bytes b{};
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    return b;
}

struct block_pixels {
    // Starts at -1, which differs from the ok code 0, so a result that was never decoded cannot
    // pass as success.
    int rc = -1;
    std::array<std::uint8_t, 64> px{};
    rgb colour(int x, int y) const {
        // Pixels are stored row-major, four bytes each; (3, 1) starts at (1 * 4 + 3) * 4 = 28.
        const int o = (y * 4 + x) * 4;
        return {px[o], px[o + 1], px[o + 2]};
    }
    int alpha(int x, int y) const { return px[(y * 4 + x) * 4 + 3]; }
};

block_pixels decode_block(const std::uint8_t* block, std::size_t size, std::uint32_t alpha) {
    block_pixels d;
    // Passes the full 64-byte buffer, exactly the output size a 4 x 4 RGBA block needs.
    d.rc = kr_etc1_decode_block(block, size, alpha, d.px.data(), d.px.size());
    return d;
}

// Individual mode, flip clear. Subblock 0 (left) is R F, G 8, B 1 with table 0;
// subblock 1 (right) is R 0, G 0, B F with table 7. Pixel 1 (column 0, row 1) has
// index 1, pixel 12 (column 3, row 0) index 3, pixel 13 (column 3, row 1) index 2.
constexpr std::uint64_t individual_word = 0xF0801F1C30001002;

// Differential mode, flip set. Red base 10 delta +3, green 31 delta -4, blue 0;
// tables 1 (top) and 2 (bottom); pixel 7 (column 1, row 3) has index 3.
constexpr std::uint64_t differential_word = 0x53FC002B00800080;

TEST(Etc1Block, IndividualModeHandWorked) {
    const block_bytes block = bytes_of_word(individual_word);
    const block_pixels d = decode_block(block.data(), block.size(), 0);
    ASSERT_EQ(d.rc, kr_etc1_ok);
    // The 4-bit base colour is expanded by 17 (F to 255, 8 to 136, 1 to 17), and index 0 of table
    // 0 adds 2.
    const rgb a{255, 138, 19}; // (255, 136, 17) + 2, red clamped
    const rgb b{47, 47, 255};  // (0, 0, 255) + 47, blue clamped
    // Indexed [row][column]; index 1 of table 0 adds 8, giving (255, 144, 25) at column 0 row 1,
    // and index 2 of table 7 subtracts 47, giving 255 - 47 = 208 at column 3 row 1.
    const rgb expected[4][4] = {
        {a, a, b, {0, 0, 72}}, // column 3 row 0: -183, red and green clamped at 0
        {{255, 144, 25}, a, b, {0, 0, 208}},
        {a, a, b, b},
        {a, a, b, b},
    };
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(d.colour(x, y), expected[y][x]) << x << "," << y;
            EXPECT_EQ(d.alpha(x, y), 255);
        }
    }
}

TEST(Etc1Block, DifferentialModeWithFlipHandWorked) {
    const block_bytes block = bytes_of_word(differential_word);
    const block_pixels d = decode_block(block.data(), block.size(), 0);
    ASSERT_EQ(d.rc, kr_etc1_ok);
    // The 5-bit bases expand as v << 3 | v >> 2, so 10 becomes 82 and 31 becomes 255. The bottom
    // half uses 13 and 27, which expand to 107 and 222; index 3 of table 2 takes 29 off the bottom
    // values at (1, 3).
    const rgb top{87, 255, 5};     // (82, 255, 0) + 5
    const rgb bottom{116, 231, 9}; // (107, 222, 0) + 9
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const rgb want = y < 2 ? top : (x == 1 && y == 3 ? rgb{78, 193, 0} : bottom);
            EXPECT_EQ(d.colour(x, y), want) << x << "," << y;
        }
    }
}

TEST(Etc1Block, WriterBuildsTheHandWorkedBlocks) {
    etc1_block_desc individual;
    individual.colour0 = {15, 8, 1};
    individual.colour1 = {0, 0, 15};
    individual.table1 = 7;
    // The writer's modifiers are indexed row-major (y * 4 + x), while the constants' comments
    // number pixels column-major (x * 4 + y), so modifiers[4] is pixel 1.
    individual.modifiers[4] = 1; // column 0, row 1
    individual.modifiers[3] = 3; // column 3, row 0
    individual.modifiers[7] = 2; // column 3, row 1
    EXPECT_EQ(etc1_block(individual), bytes_of_word(individual_word));

    etc1_block_desc differential;
    differential.differential = true;
    differential.flip = true;
    differential.colour0 = {10, 31, 0};
    differential.delta = {3, -4, 0};
    differential.table0 = 1;
    differential.table1 = 2;
    differential.modifiers[13] = 3; // column 1, row 3
    // Fields left at their defaults (individual mode, no flip, table 0, index 0) must match the
    // bits in the hand-written words.
    EXPECT_EQ(etc1_block(differential), bytes_of_word(differential_word));
}

TEST(Etc1Block, EveryTableAndModifier) {
    // Expected offsets, indexed [table][modifier index], that the decoder adds to each channel.
    const int table[8][4] = {
        {2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},     {13, 42, -13, -42},
        {18, 60, -18, -60}, {24, 80, -24, -80}, {33, 106, -33, -106}, {47, 183, -47, -183},
    };
    for (std::uint8_t t = 0; t < 8; ++t) {
        etc1_block_desc desc;
        desc.colour0 = {8, 8, 8}; // 136
        desc.colour1 = {8, 8, 8};
        desc.table0 = t;
        desc.table1 = t;
        for (int i = 0; i < 16; ++i) {
            // Row-major index i % 4 equals x, so column x of every row uses modifier index x.
            desc.modifiers[i] = static_cast<std::uint8_t>(i % 4); // the column's index
        }
        const block_bytes block = etc1_block(desc);
        const block_pixels d = decode_block(block.data(), block.size(), 0);
        ASSERT_EQ(d.rc, kr_etc1_ok);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                // Sums beyond the byte range clamp: for table 7, 136 + 183 clamps to 255 and 136 -
                // 183 clamps to 0.
                const int v = std::clamp(136 + table[t][x], 0, 255);
                EXPECT_EQ(d.colour(x, y), (rgb{v, v, v})) << "table " << int{t} << " x " << x;
            }
        }
    }
}

TEST(Etc1Block, FlipChoosesTheSubblockHalves) {
    for (bool flip : {false, true}) {
        etc1_block_desc desc;
        desc.flip = flip;
        desc.colour0 = {15, 0, 0};
        desc.colour1 = {0, 0, 15};
        const block_bytes block = etc1_block(desc);
        const block_pixels d = decode_block(block.data(), block.size(), 0);
        ASSERT_EQ(d.rc, kr_etc1_ok);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                // A clear flip splits the block into left and right halves (x < 2 is subblock 0);
                // a set flip splits it into top and bottom halves (y < 2).
                const bool first = flip ? y < 2 : x < 2;
                // 15 expands to 255 and 0 stays 0, then index 0 of table 0 adds 2, with red
                // clamped at 255.
                EXPECT_EQ(d.colour(x, y), (first ? rgb{255, 2, 2} : rgb{2, 2, 255}))
                    << "flip " << flip << " at " << x << "," << y;
            }
        }
    }
}

TEST(Etc1Block, DifferentialRangeAtItsEdges) {
    struct row {
        std::uint8_t base;
        std::int8_t delta;
        int first;  // subblock 0's channel, +2 from table 0
        int second; // subblock 1's, or -1 when the block is invalid
    };
    // Base plus delta must stay within 0 to 31. 31 + 1, 0 - 1 and 3 - 4 fall outside and are
    // rejected. 16 - 1 gives 15, which expands to 123, plus 2 gives 125.
    const row rows[] = {
        {31, 0, 255, 255}, {28, 3, 233, 255}, {31, 1, 255, -1}, {0, -1, 2, -1},
        {4, -4, 35, 2},    {3, -4, 26, -1},   {0, 3, 2, 26},    {16, -1, 134, 125},
    };
    for (int c = 0; c < 3; ++c) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << "channel " << c << " base " << int{r.base}
                                            << " delta " << int{r.delta});
            etc1_block_desc desc;
            desc.differential = true;
            desc.colour0[c] = r.base;
            desc.delta[c] = r.delta;
            const block_bytes block = etc1_block(desc);
            block_pixels d;
            // Filling with 0xAA makes any write by a failing decode visible.
            d.px.fill(0xAA);
            d.rc = kr_etc1_decode_block(block.data(), block.size(), 0, d.px.data(), d.px.size());
            if (r.second < 0) {
                EXPECT_EQ(d.rc, kr_etc1_invalid_differential);
                EXPECT_TRUE(std::all_of(d.px.begin(), d.px.end(), [](auto v) { return v == 0xAA; }))
                    << "a failed block wrote pixels";
                continue;
            }
            ASSERT_EQ(d.rc, kr_etc1_ok);
            EXPECT_EQ(d.colour(0, 0)[c], r.first);
            // With no flip, (3, 3) lies in the right half, so it shows subblock 1's channel.
            EXPECT_EQ(d.colour(3, 3)[c], r.second);
            // The other channels have base 0 and delta 0, so they decode to 0 + 2.
            EXPECT_EQ(d.colour(0, 0)[(c + 1) % 3], 2);
        }
    }
}

TEST(Etc1Block, AlphaNibblesByPixelNumber) {
    std::array<std::uint8_t, 16> block{};
    const block_bytes alpha = bytes_of_word(0xFEDCBA9876543210);
    const block_bytes colour = bytes_of_word(individual_word);
    // With the alpha flag set, a 16-byte block puts the eight alpha bytes first and the colour
    // block after them.
    std::copy(alpha.begin(), alpha.end(), block.begin());
    std::copy(colour.begin(), colour.end(), block.begin() + 8);

    const block_pixels with = decode_block(block.data(), block.size(), 1);
    const block_pixels without = decode_block(colour.data(), colour.size(), 0);
    ASSERT_EQ(with.rc, kr_etc1_ok);
    ASSERT_EQ(without.rc, kr_etc1_ok);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The alpha nibble of column-major pixel x * 4 + y equals that pixel's number, times
            // 17; (1, 2) is pixel 6 and gets 102. Colours must match the decode of the bare 8-byte
            // block.
            EXPECT_EQ(with.alpha(x, y), 17 * (x * 4 + y)) << x << "," << y;
            EXPECT_EQ(with.colour(x, y), without.colour(x, y));
        }
    }

    // Zeroing the alpha half must give alpha 0 at every pixel, not the 255 a colour-only decode
    // gives.
    std::fill(block.begin(), block.begin() + 8, 0);
    const block_pixels clear = decode_block(block.data(), block.size(), 1);
    ASSERT_EQ(clear.rc, kr_etc1_ok);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(clear.px[i * 4 + 3], 0) << "pixel " << i;
    }

    std::array<std::uint8_t, 16> nibbles{};
    for (int i = 0; i < 16; ++i) {
        nibbles[i] = static_cast<std::uint8_t>(15 - i);
    }
    // The writer takes nibbles in row-major order, so row-major pixel i is checked for 17 * (15 -
    // i) even though the block stores pixels column-major.
    const auto written = kr_test::etc1a4_block(etc1_block_desc{}, nibbles);
    const block_pixels w = decode_block(written.data(), written.size(), 1);
    ASSERT_EQ(w.rc, kr_etc1_ok);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(w.px[i * 4 + 3], 17 * (15 - i)) << "row-major pixel " << i;
    }
}

TEST(Etc1Block, ArgumentErrorsInOrder) {
    const std::array<std::uint8_t, 20> block{};
    std::array<std::uint8_t, 64> out{};
    struct row {
        const char* name;
        bool null_block;
        std::size_t size;
        std::uint32_t alpha;
        bool null_out;
        std::size_t out_size;
        int expected;
    };
    // Code 1 (a null pointer or an alpha flag other than 0 or 1) is reported before code 2 (input
    // shorter than 8 bytes, or 16 with alpha), which comes before code 3 (output under 64 bytes).
    // The rows with size 0 show that the earlier check wins.
    const row rows[] = {
        {"plain block", false, 8, 0, false, 64, 0},
        {"extra bytes ignored", false, 20, 0, false, 64, 0},
        {"alpha block", false, 16, 1, false, 64, 0},
        {"null block", true, 8, 0, false, 64, 1},
        {"null output", false, 8, 0, true, 64, 1},
        {"alpha flag 2", false, 16, 2, false, 64, 1},
        {"flag before size", false, 0, 2, false, 0, 1},
        {"null block before size", true, 0, 0, false, 0, 1},
        {"null output before size", false, 0, 0, true, 0, 1},
        {"7 bytes", false, 7, 0, false, 64, 2},
        {"8 bytes with alpha", false, 8, 1, false, 64, 2},
        {"15 bytes with alpha", false, 15, 1, false, 64, 2},
        {"size before output", false, 0, 0, false, 0, 2},
        {"output of 63", false, 8, 0, false, 63, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        out.fill(0xAA);
        const int rc = kr_etc1_decode_block(r.null_block ? nullptr : block.data(), r.size, r.alpha,
                                            r.null_out ? nullptr : out.data(), r.out_size);
        EXPECT_EQ(rc, r.expected);
        if (rc != kr_etc1_ok) {
            // Any failure must leave the whole output buffer as it was.
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto v) { return v == 0xAA; }));
        }
    }
}

// --- ETC payloads ---------------------------------------------------------------------

// Block k of a payload is solid: individual mode, both subblocks the colour below.
std::array<std::uint8_t, 3> block_colour(std::uint32_t k) {
    // Each component is in 0 to 15, and the values repeat every 16 blocks; k = 1 gives (1, 14,
    // 10).
    return {static_cast<std::uint8_t>(k % 16), static_cast<std::uint8_t>(15 - k % 16),
            static_cast<std::uint8_t>((k * 7 + 3) % 16)};
}

// Tiles row by row, four blocks each: top-left, top-right, bottom-left, bottom-right.
std::uint32_t block_of(std::uint32_t x, std::uint32_t y, std::uint32_t padded_width) {
    // 8 x 8 tiles run row by row across the padded width. For x = 13, y = 5, pw = 16: tile 1, and
    // block 4 + 1 * 2 + 1 = 7.
    const std::uint32_t tile = (y / 8) * (padded_width / 8) + x / 8;
    return tile * 4 + (y / 4 % 2) * 2 + x / 4 % 2;
}

// Blocks are appended in order k, at 8 bytes each, or 16 with every alpha nibble set to k % 16.
byte_vec solid_blocks_payload(std::uint32_t blocks, bool alpha) {
    byte_vec payload;
    for (std::uint32_t k = 0; k < blocks; ++k) {
        etc1_block_desc desc;
        desc.colour0 = block_colour(k);
        desc.colour1 = block_colour(k);
        if (alpha) {
            std::array<std::uint8_t, 16> a{};
            a.fill(static_cast<std::uint8_t>(k % 16));
            const auto b = kr_test::etc1a4_block(desc, a);
            payload.insert(payload.end(), b.begin(), b.end());
        } else {
            const auto b = etc1_block(desc);
            payload.insert(payload.end(), b.begin(), b.end());
        }
    }
    return payload;
}

TEST(Etc1Payload, BlocksFollowTheTileOrderAndCropToTheVisibleSize) {
    struct row {
        std::uint32_t width, height, pw, ph;
    };
    const row rows[] = {
        {16, 8, 16, 8}, {13, 7, 16, 8}, {5, 3, 8, 8}, {24, 16, 24, 16}, {9, 13, 16, 16}};
    for (bool alpha : {false, true}) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " alpha " << alpha);
            // Each 4 x 4 block covers 16 pixels; 16 x 8 gives 8 blocks, two tiles.
            const std::uint32_t blocks = r.pw * r.ph / 16;
            const byte_vec payload = solid_blocks_payload(blocks, alpha);
            kr_texture t;
            ASSERT_EQ(kr_texture_decode_payload(payload.data(), payload.size(), r.width, r.height,
                                                r.pw, r.ph,
                                                alpha ? kr_texture_etc1a4 : kr_texture_etc1, &t),
                      kr_texture_ok);
            // The output holds only the visible pixels, so padding rows and columns are dropped.
            ASSERT_EQ(t.pixels.size(), std::size_t{r.width} * r.height * 4);
            for (std::uint32_t y = 0; y < r.height; ++y) {
                for (std::uint32_t x = 0; x < r.width; ++x) {
                    const std::uint32_t k = block_of(x, y, r.pw);
                    const auto c = block_colour(k);
                    const std::uint8_t* p = &t.pixels[(std::size_t{y} * r.width + x) * 4];
                    for (int i = 0; i < 3; ++i) {
                        // A solid individual block with table 0 and index 0 gives c * 17 + 2,
                        // clamped at 255.
                        ASSERT_EQ(p[i], std::min(c[i] * 17 + 2, 255)) << x << "," << y;
                    }
                    ASSERT_EQ(p[3], alpha ? 17 * (k % 16) : 255) << x << "," << y;
                }
            }
        }
    }
}

TEST(Etc1Payload, InvalidBlockFailsTheTexture) {
    etc1_block_desc bad;
    bad.differential = true;
    // Red 31 with delta +1 leaves the 5-bit range, so this block alone decodes to
    // invalid_differential.
    bad.colour0 = {31, 0, 0};
    bad.delta = {1, 0, 0};
    const auto bad_block = etc1_block(bad);
    ASSERT_EQ(decode_block(bad_block.data(), bad_block.size(), 0).rc, kr_etc1_invalid_differential);

    // Visible, and in a padding block (bottom-right of a 4 x 4 image): a payload is
    // refused whole.
    for (std::uint32_t block : {2u, 3u}) {
        for (std::uint32_t visible : {8u, 4u}) {
            SCOPED_TRACE(testing::Message() << "block " << block << " visible " << visible);
            byte_vec payload = solid_blocks_payload(4, false);
            std::copy(bad_block.begin(), bad_block.end(), payload.begin() + block * 8);
            kr_texture t;
            t.width = 1;
            t.height = 1;
            // Prefilling t shows that a refused payload resets the texture, emptying its pixels
            // and zeroing its width.
            t.pixels.assign(4, 1);
            EXPECT_EQ(kr_texture_decode_payload(payload.data(), payload.size(), visible, visible, 8,
                                                8, kr_texture_etc1, &t),
                      kr_texture_unsupported);
            EXPECT_TRUE(t.pixels.empty());
            EXPECT_EQ(t.width, 0u);
        }
    }
}

TEST(Etc1Payload, WriterEncoderGivesValidCloseBlocks) {
    // A colour the encoder can hit exactly: base 8 (136) plus the small modifier.
    kr_test::rgba_image solid{12, 12, {}};
    for (int i = 0; i < 144; ++i) {
        solid.pixels.insert(solid.pixels.end(), {138, 138, 138, 255});
    }
    kr_texture t;
    const byte_vec exact = kr_test::texture_payload(kr_texture_etc1, 16, 16, solid);
    // 16 x 16 padded gives 16 blocks of 8 bytes.
    ASSERT_EQ(exact.size(), 128u);
    ASSERT_EQ(
        kr_texture_decode_payload(exact.data(), exact.size(), 12, 12, 16, 16, kr_texture_etc1, &t),
        kr_texture_ok);
    EXPECT_EQ(t.pixels, solid.pixels);

    const kr_test::rgba_image image = kr_test::sample_image(30, 21, 5);
    for (std::uint32_t format : {kr_texture_etc1, kr_texture_etc1a4}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        const byte_vec payload = kr_test::texture_payload(format, 32, 24, image);
        // 32 x 24 padded gives 48 blocks, 384 bytes for ETC1 or 768 for ETC1A4 at 16 bytes a
        // block.
        ASSERT_EQ(payload.size(), format == kr_texture_etc1 ? 384u : 768u);
        ASSERT_EQ(
            kr_texture_decode_payload(payload.data(), payload.size(), 30, 21, 32, 24, format, &t),
            kr_texture_ok);
        long error = 0;
        for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
            for (std::size_t c = 0; c < 3; ++c) {
                error += std::abs(t.pixels[i + c] - image.pixels[i + c]);
            }
            const int a = image.pixels[i + 3];
            // ETC1A4 keeps the top nibble of the source alpha, expanded by 17; ETC1 always gives
            // 255.
            EXPECT_EQ(t.pixels[i + 3], format == kr_texture_etc1 ? 255 : 17 * (a >> 4));
        }
        // Integer mean over 30 * 21 * 3 = 1890 colour samples, compared against 24.
        EXPECT_LT(error / static_cast<long>(t.pixels.size() / 4 * 3), 24) << "mean error";
    }
}

} // namespace
