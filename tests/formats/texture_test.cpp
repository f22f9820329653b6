/*
 * Tests the texture payload decoder: how each format's texels become RGBA8, the 8 x 8 tiled order
 * in which texels are stored, the crop from the padded stored size to the visible size, which
 * result each bad argument gets and in what order the checks run, and that a failing call leaves
 * the output record empty. The helpers give an independent reference: texel_number places a texel
 * in the payload from its coordinates, pixel reads one decoded row-major pixel, and decode passes
 * a byte vector to the C entry point. Payloads come from hand-set bytes, from the test writer and,
 * when the corpus directory exists, from real image files whose footer is checked before the bytes
 * ahead of it are decoded.
 */
#include "formats/texture.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/texture_writer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using kr_test::byte_vec;
using kr_test::rgba_image;
using kr_test::texture_payload;

using rgba = std::array<std::uint8_t, 4>;

// Texel number of (x, y) in the tiled layout, written out bit by bit from the
// layout's definition; the literal indices in TiledLayout pin it down.
std::size_t texel_number(std::uint32_t x, std::uint32_t y, std::uint32_t padded_width) {
    std::size_t index = 0;
    // Interleaves the low three bits of x and y into the texel's place inside its 8 x 8 tile: bit
    // b of x becomes bit 2b and bit b of y becomes bit 2b + 1. For (3, 5), x = 011 and y = 101
    // give 1 + 2 + 4 + 32 = 39, one of the hand-worked cases below.
    for (std::uint32_t bit = 0; bit < 3; ++bit) {
        index += static_cast<std::size_t>((x >> bit) & 1) << (2 * bit);
        index += static_cast<std::size_t>((y >> bit) & 1) << (2 * bit + 1);
    }
    // Tiles of 64 texels follow each other row by row across the padded width, which must be a
    // multiple of 8. For (13, 10) at width 24, tile row 1 holds 3 tiles and the tile column is 1,
    // so tile 4 starts at 256; inside it (5, 2) adds 25, giving 281.
    return ((y / 8) * (padded_width / 8) + x / 8) * 64 + index;
}

rgba pixel(const kr_texture& t, std::uint32_t x, std::uint32_t y) {
    // The decoded image is row-major RGBA8 at the visible width, not the padded one, so row y
    // starts at y * width * 4.
    const std::size_t o = (static_cast<std::size_t>(y) * t.width + x) * 4;
    return {t.pixels[o], t.pixels[o + 1], t.pixels[o + 2], t.pixels[o + 3]};
}

int decode(const byte_vec& payload, std::uint32_t width, std::uint32_t height, std::uint32_t pw,
           std::uint32_t ph, std::uint32_t format, kr_texture& out) {
    // The static byte gives an empty payload a non-null pointer. The decoder refuses a null
    // payload as invalid even at size zero, so without it the empty-payload rows would test the
    // null check instead of the size check.
    static const std::uint8_t empty = 0;
    return kr_texture_decode_payload(payload.empty() ? &empty : payload.data(), payload.size(),
                                     width, height, pw, ph, format, &out);
}

// A record that still holds an earlier texture.
kr_texture stale_record() {
    // Every field is non-zero and the pixel buffer holds 3 x 3 x 4 = 36 bytes, so expect_cleared
    // can tell that a failing decode reset each field and not only the pixels.
    kr_texture t;
    t.width = 3;
    t.height = 3;
    t.format = 9;
    t.pixels.assign(36, 7);
    return t;
}

void expect_cleared(const kr_texture& t) {
    // A failing decode must leave no pixels and zero width, height and format, whatever the record
    // held before.
    EXPECT_TRUE(t.pixels.empty());
    EXPECT_EQ(t.width, 0u);
    EXPECT_EQ(t.height, 0u);
    EXPECT_EQ(t.format, 0u);
}

// --- Format table and messages -----------------------------------------------------

TEST(TextureFormats, BitsPerTexel) {
    // Indexed by format code 0 to 13. Codes 14 and above, up to the largest 32-bit value, have no
    // size and report 0.
    const std::uint32_t expected[] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    for (std::uint32_t f = 0; f < std::size(expected); ++f) {
        EXPECT_EQ(kr_texture_bits_per_pixel(f), expected[f]) << "format " << f;
    }
    EXPECT_EQ(kr_texture_bits_per_pixel(14), 0u);
    EXPECT_EQ(kr_texture_bits_per_pixel(0xFFFFFFFF), 0u);
}

TEST(TextureFormats, ResultMessages) {
    // The result numbers 0 to 5, used as expected values further down, map to these messages; any
    // other value, negatives included, gets the unknown text.
    EXPECT_STREQ(kr_texture_result_string(0), "success");
    EXPECT_STREQ(kr_texture_result_string(1), "invalid texture dimensions or argument");
    EXPECT_STREQ(kr_texture_result_string(2), "truncated texture payload");
    EXPECT_STREQ(kr_texture_result_string(3), "unsupported texture format or layout");
    EXPECT_STREQ(kr_texture_result_string(4), "texture dimension limit exceeded");
    EXPECT_STREQ(kr_texture_result_string(5), "cannot allocate decoded texture");
    EXPECT_STREQ(kr_texture_result_string(6), "unknown texture result");
    EXPECT_STREQ(kr_texture_result_string(-1), "unknown texture result");
}

// --- Texel conversion ---------------------------------------------------------------

TEST(TextureFormats, EveryFormatConvertsItsTexels) {
    // The payload starts with `bytes` and is zero after them; texels 0 and 1 are
    // pixels (0, 0) and (1, 0) of the tiled layout.
    struct row {
        const char* name;
        std::uint32_t format;
        std::vector<std::uint8_t> bytes;
        // The column in row 0 of a 2 x 1 image; texels 0 and 1 of the first tile are pixels (0, 0)
        // and (1, 0).
        std::uint32_t x;
        rgba expected;
    };
    // Multi-byte texels are little-endian, and narrow channels widen by repeating their top bits.
    // For RGBA5551 the bytes 0x3D 0x0C form 0x0C3D, which splits into R = 1, G = 16, B = 30 and A
    // = 1, and v * 8 + v / 4 turns them into 8, 132 and 247. In 4-bit formats each nibble n
    // becomes n * 17, and L4 and A4 keep texel 0 in the low nibble, so byte 0x1F gives 255 and
    // then 17.
    const row rows[] = {
        {"RGBA8 stores A B G R", 0, {0x44, 0x33, 0x22, 0x11}, 0, {0x11, 0x22, 0x33, 0x44}},
        {"RGBA8 second texel",
         0,
         {0, 0, 0, 0, 0x80, 0x70, 0x60, 0x50},
         1,
         {0x50, 0x60, 0x70, 0x80}},
        {"RGB8 stores B G R", 1, {0x33, 0x22, 0x11}, 0, {0x11, 0x22, 0x33, 255}},
        {"RGB8 second texel", 1, {0, 0, 0, 0x63, 0x62, 0x61}, 1, {0x61, 0x62, 0x63, 255}},
        {"RGBA5551 0x0001", 2, {0x01, 0x00}, 0, {0, 0, 0, 255}},
        {"RGBA5551 0xFFFE", 2, {0xFE, 0xFF}, 0, {255, 255, 255, 0}},
        {"RGBA5551 R1 G16 B30 A1", 2, {0x3D, 0x0C}, 0, {8, 132, 247, 255}},
        {"RGB565 red", 3, {0x00, 0xF8}, 0, {255, 0, 0, 255}},
        {"RGB565 green", 3, {0xE0, 0x07}, 0, {0, 255, 0, 255}},
        {"RGB565 blue", 3, {0x1F, 0x00}, 0, {0, 0, 255, 255}},
        {"RGB565 ones", 3, {0x21, 0x08}, 0, {8, 4, 8, 255}},
        {"RGB565 halves", 3, {0x10, 0x84}, 0, {132, 130, 132, 255}},
        {"RGB565 second texel", 3, {0, 0, 0x00, 0xF8}, 1, {255, 0, 0, 255}},
        {"RGBA4 0x1234", 4, {0x34, 0x12}, 0, {17, 34, 51, 68}},
        {"RGBA4 0xF00F", 4, {0x0F, 0xF0}, 0, {255, 0, 0, 255}},
        {"LA8 stores A L", 5, {0x40, 0x90}, 0, {0x90, 0x90, 0x90, 0x40}},
        {"HILO8 stores G R", 6, {0x40, 0x90}, 0, {0x90, 0x40, 0, 255}},
        {"L8", 7, {0x7B}, 0, {0x7B, 0x7B, 0x7B, 255}},
        {"L8 second texel", 7, {0x7B, 0x05}, 1, {5, 5, 5, 255}},
        {"A8", 8, {0x7B}, 0, {0, 0, 0, 0x7B}},
        {"LA4 high nibble L", 9, {0x3C}, 0, {51, 51, 51, 204}},
        {"L4 byte 0x1F texel 0", 10, {0x1F}, 0, {255, 255, 255, 255}},
        {"L4 byte 0x1F texel 1", 10, {0x1F}, 1, {17, 17, 17, 255}},
        {"A4 byte 0x1F texel 0", 11, {0x1F}, 0, {0, 0, 0, 255}},
        {"A4 byte 0x1F texel 1", 11, {0x1F}, 1, {0, 0, 0, 17}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // One whole 8 x 8 tile of the format, for example 256 bytes for RGBA8 and 32 for the 4-bit
        // formats. The decoder refuses a payload that is shorter or longer than the padded image,
        // so the size must be exact.
        byte_vec payload(kr_texture_bits_per_pixel(r.format) * 64 / 8, 0);
        std::copy(r.bytes.begin(), r.bytes.end(), payload.begin());
        kr_texture t;
        // A visible size of 2 x 1 inside an 8 x 8 tile keeps texels 0 and 1 in the output and
        // crops the rest.
        ASSERT_EQ(decode(payload, 2, 1, 8, 8, r.format, t), kr_texture_ok);
        EXPECT_EQ(pixel(t, r.x, 0), r.expected);
        EXPECT_EQ(t.format, r.format);
    }
}

// --- Tiled layout --------------------------------------------------------------------

// Texel numbers in a 24 x 16 image (3 x 2 tiles), worked out by hand.
struct placed {
    std::uint32_t x, y;
    std::size_t index;
};
// Worked example: (6, 9) lies in tile row 1, column 0, which is tile 3 starting at 192; inside it,
// (6, 1) gives 2 + 4 + 16 = 22, so the texel number is 214. (23, 15) is the last texel, 383, of
// the 384 in the image.
constexpr placed layout_cases[] = {
    {0, 0, 0},    {1, 0, 1},   {0, 1, 2},   {2, 0, 4},     {0, 2, 8},
    {4, 0, 16},   {0, 4, 32},  {7, 7, 63},  {3, 5, 39},    {8, 0, 64},
    {16, 0, 128}, {0, 8, 192}, {6, 9, 214}, {13, 10, 281}, {23, 15, 383},
};

TEST(TextureLayout, ReferenceNumberingMatchesHandWorkedIndices) {
    for (const placed& p : layout_cases) {
        // The later tests place texels through texel_number, so it is first pinned to these hand
        // results.
        EXPECT_EQ(texel_number(p.x, p.y, 24), p.index) << p.x << "," << p.y;
    }
}

TEST(TextureLayout, EachTexelLandsAtItsPixel) {
    // One distinct texel at a time, in three texel sizes, and every other pixel empty.
    for (std::uint32_t format : {kr_texture_l8, kr_texture_rgba8, kr_texture_l4}) {
        for (const placed& p : layout_cases) {
            SCOPED_TRACE(testing::Message() << "format " << format << " at " << p.x << "," << p.y);
            // The three formats use 8, 32 and 4 bits per texel, so the payload for the whole 24 x
            // 16 image is 384, 1536 or 192 bytes, and a texel's byte offset is its number times 1,
            // times 4, or halved.
            byte_vec payload(kr_texture_bits_per_pixel(format) * 24 * 16 / 8, 0);
            rgba want{};
            if (format == kr_texture_l8) {
                payload[p.index] = 0xC5;
                want = {0xC5, 0xC5, 0xC5, 255};
            } else if (format == kr_texture_rgba8) {
                // RGBA8 texels are stored as A B G R, so byte 0 is alpha and byte 3 is red.
                payload[p.index * 4] = 0x99; // alpha
                payload[p.index * 4 + 3] = 0x21;
                want = {0x21, 0, 0, 0x99};
            } else {
                // Two L4 texels share one byte, the even one in the low nibble; nibble 7 widens to
                // 7 * 17 = 119.
                payload[p.index / 2] = static_cast<std::uint8_t>(p.index % 2 == 0 ? 0x07 : 0x70);
                want = {119, 119, 119, 255};
            }
            kr_texture t;
            ASSERT_EQ(decode(payload, 24, 16, 24, 16, format, t), kr_texture_ok);
            // Zero bytes decode to transparent black in RGBA8, but formats without alpha read as
            // opaque, so the empty pixels look different.
            const rgba background =
                format == kr_texture_rgba8 ? rgba{0, 0, 0, 0} : rgba{0, 0, 0, 255};
            std::size_t found = 0;
            for (std::uint32_t y = 0; y < 16; ++y) {
                for (std::uint32_t x = 0; x < 24; ++x) {
                    if (pixel(t, x, y) != background) {
                        EXPECT_EQ(pixel(t, x, y), want);
                        EXPECT_TRUE(x == p.x && y == p.y) << "found at " << x << "," << y;
                        ++found;
                    }
                }
            }
            // Exactly one pixel may differ from the background, so a texel that appears at two
            // places also fails.
            EXPECT_EQ(found, 1u);
        }
    }
}

TEST(TextureLayout, WriterPlacesTexelsAtTheSameIndices) {
    for (const placed& p : layout_cases) {
        rgba_image image{24, 16, std::vector<std::uint8_t>(24 * 16 * 4, 0)};
        // Only the red channel of one pixel is set; for L8 the writer stores red as the texel
        // byte.
        image.pixels[(p.y * 24 + p.x) * 4] = 0xC5;
        const byte_vec payload = texture_payload(kr_texture_l8, 24, 16, image);
        // L8 stores one byte per texel, so the payload has 24 * 16 bytes and byte i is texel i.
        ASSERT_EQ(payload.size(), 24u * 16);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            EXPECT_EQ(payload[i], i == p.index ? 0xC5 : 0) << p.x << "," << p.y << " byte " << i;
        }
    }
}

TEST(TextureLayout, VisibleCropReadsOnlyVisibleTexels) {
    // 5 x 3 visible in 8 x 8: every other texel carries a marker that must not appear.
    constexpr std::uint8_t marker = 0xEE;
    // All 64 texels start as the marker, and only the 15 visible ones get the values 10 to 24. A8
    // puts the value in alpha, so reading any hidden texel would bring 0xEE into the output.
    byte_vec payload(64, marker);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            payload[texel_number(x, y, 8)] = static_cast<std::uint8_t>(10 + y * 5 + x);
        }
    }
    kr_texture t;
    ASSERT_EQ(decode(payload, 5, 3, 8, 8, kr_texture_a8, t), kr_texture_ok);
    // 5 x 3 pixels of 4 bytes each: the output is sized to the visible image, not to the 8 x 8
    // stored one.
    ASSERT_EQ(t.pixels.size(), 60u);
    EXPECT_EQ(t.width, 5u);
    EXPECT_EQ(t.height, 3u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            EXPECT_EQ(pixel(t, x, y), (rgba{0, 0, 0, static_cast<std::uint8_t>(10 + y * 5 + x)}));
        }
    }
    EXPECT_EQ(std::count(t.pixels.begin(), t.pixels.end(), marker), 0);
}

TEST(TextureLayout, SampleImagesRoundTripThroughTheWriter) {
    // Lossless in RGBA8; over several tiles with partly visible ones on both axes.
    for (auto [w, h, pw, ph] :
         {std::array<std::uint32_t, 4>{20, 12, 24, 16}, std::array<std::uint32_t, 4>{8, 40, 16, 40},
          std::array<std::uint32_t, 4>{1, 1, 8, 8}}) {
        // 20 x 12 in 24 x 16 leaves partly visible tiles on both axes, 8 x 40 in 16 x 40 adds a
        // wholly hidden tile column, and 1 x 1 has a single visible texel in one tile.
        const rgba_image image = kr_test::sample_image(w, h, w * h);
        kr_texture t;
        ASSERT_EQ(decode(texture_payload(kr_texture_rgba8, pw, ph, image), w, h, pw, ph,
                         kr_texture_rgba8, t),
                  kr_texture_ok);
        // RGBA8 keeps all four channels at full precision, so the decoded pixels must equal the
        // source image byte for byte.
        EXPECT_EQ(t.pixels, image.pixels) << w << "x" << h;
    }
}

TEST(TextureLayout, WriterEncodesEveryFormat) {
    // Channels of 0 and 255 survive every format; which ones a format keeps
    // (the rest read as 0, or 255 for a missing alpha) is in the table.
    struct row {
        std::uint32_t format;
        int r, g, b, a; // source channel index kept (0..3), -1 for 0, -2 for 255
    };
    const row rows[] = {
        {0, 0, 1, 2, 3},    {1, 0, 1, 2, -2}, {2, 0, 1, 2, 3},   {3, 0, 1, 2, -2},
        {4, 0, 1, 2, 3},    {5, 0, 0, 0, 3},  {6, 0, 1, -1, -2}, {7, 0, 0, 0, -2},
        {8, -1, -1, -1, 3}, {9, 0, 0, 0, 3},  {10, 0, 0, 0, -2}, {11, -1, -1, -1, 3},
    };
    // Channel c of pixel i is 255 when bit c of i is set and 0 otherwise, so the 130 pixels repeat
    // all 16 combinations of full and empty channels at many tile positions.
    rgba_image image{13, 10, {}};
    for (std::uint32_t i = 0; i < 13 * 10; ++i) {
        for (std::uint32_t c = 0; c < 4; ++c) {
            image.pixels.push_back((i >> c & 1) != 0 ? 255 : 0);
        }
    }
    // Formats 0 to 11 are covered. Each is encoded by the writer at 16 x 16 and decoded at the
    // visible 13 x 10.
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "format " << r.format);
        kr_texture t;
        ASSERT_EQ(decode(texture_payload(r.format, 16, 16, image), 13, 10, 16, 16, r.format, t),
                  kr_texture_ok);
        ASSERT_EQ(t.pixels.size(), image.pixels.size());
        for (std::size_t p = 0; p < 13 * 10; ++p) {
            const int pick[4] = {r.r, r.g, r.b, r.a};
            for (int c = 0; c < 4; ++c) {
                // A kept channel must equal its source byte. The values 0 and 255 survive every
                // bit depth because widening repeats the top bits.
                const int want =
                    pick[c] >= 0 ? image.pixels[p * 4 + pick[c]] : (pick[c] == -2 ? 255 : 0);
                ASSERT_EQ(t.pixels[p * 4 + c], want) << "pixel " << p << " channel " << c;
            }
        }
    }
}

// --- Results and their order ---------------------------------------------------------

TEST(TextureDecode, ResultsAtEveryBoundaryAndInOrder) {
    struct row {
        const char* name;
        std::uint32_t format, width, height, pw, ph;
        std::size_t size;
        int expected;
    };
    // 4096 is the largest side the decoder accepts, for the visible size and the padded size
    // alike.
    constexpr std::uint32_t big = 4096;
    // Expected values follow the message table: 0 success, 1 invalid, 2 truncated, 3 unsupported,
    // 4 limit. Sizes must be exact: 8 x 8 RGB565 takes 16 * 64 / 8 = 128 bytes, one byte fewer is
    // truncated and one more is unsupported. Padded sizes must be multiples of 8 and at least the
    // visible size. The rows named with "before" fix the order of the checks: a zero side, then
    // the 4096 limit, then the padded layout, then the format, then the payload size.
    const row rows[] = {
        {"8x8 RGB565 of 128 bytes", 3, 8, 8, 8, 8, 128, 0},
        {"127 bytes", 3, 8, 8, 8, 8, 127, 2},
        {"129 bytes", 3, 8, 8, 8, 8, 129, 3},
        {"empty payload", 3, 8, 8, 8, 8, 0, 2},
        {"width 0", 3, 0, 8, 8, 8, 128, 1},
        {"height 0", 3, 8, 0, 8, 8, 128, 1},
        {"zero side before the limit", 10, 0, big + 1, 8, big + 8, 0, 1},
        {"4096 x 4096", 10, big, big, big, big, big * big / 2, 0},
        {"width 4097", 10, big + 1, 8, big + 8, 8, 0, 4},
        {"height 4097", 10, 8, big + 1, 8, big + 8, 0, 4},
        {"padded width 4096", 7, 1, 1, big, 8, big * 8, 0},
        {"padded width 4104", 7, 1, 1, big + 8, 8, 0, 4},
        {"padded height 4096", 7, 1, 1, 8, big, big * 8, 0},
        {"padded height 4104", 7, 1, 1, 8, big + 8, 0, 4},
        {"limit before layout", 7, 9, 9, big + 1, 8, 0, 4},
        {"limit before format", 14, big + 1, 8, big + 8, 8, 0, 4},
        {"padded width below width", 3, 9, 8, 8, 8, 128, 1},
        {"padded height below height", 3, 8, 9, 8, 8, 128, 1},
        {"padded width 12", 3, 8, 8, 12, 8, 192, 1},
        {"padded height 12", 3, 8, 8, 8, 12, 192, 1},
        {"padded width 16 over visible 9", 3, 9, 8, 16, 8, 256, 0},
        {"layout before format", 14, 8, 8, 12, 8, 0, 1},
        {"format 13 (ETC1A4)", 13, 8, 8, 8, 8, 64, 0},
        {"format 14", 14, 8, 8, 8, 8, 128, 3},
        {"format 0xFFFFFFFF", 0xFFFFFFFF, 8, 8, 8, 8, 128, 3},
        {"format before size", 14, 8, 8, 8, 8, 0, 3},
        {"ETC1 8x8 of 32 bytes", 12, 8, 8, 8, 8, 32, 0},
        {"ETC1 31 bytes", 12, 8, 8, 8, 8, 31, 2},
        {"ETC1A4 65 bytes", 13, 8, 8, 8, 8, 65, 3},
        {"RGB8 16x8 of 384 bytes", 1, 16, 8, 16, 8, 384, 0},
        {"RGB8 383 bytes", 1, 16, 8, 16, 8, 383, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const byte_vec payload(r.size, 0);
        // Starting from a filled record shows both that success replaces every field and that
        // failure clears every field.
        kr_texture t = stale_record();
        const int rc = decode(payload, r.width, r.height, r.pw, r.ph, r.format, t);
        ASSERT_EQ(rc, r.expected);
        if (rc == kr_texture_ok) {
            EXPECT_EQ(t.width, r.width);
            EXPECT_EQ(t.height, r.height);
            EXPECT_EQ(t.format, r.format);
            // The output size follows the visible size only; for example, 9 x 8 inside a 16-wide
            // payload gives 288 bytes.
            EXPECT_EQ(t.pixels.size(), std::size_t{r.width} * r.height * 4);
        } else {
            expect_cleared(t);
        }
    }
}

TEST(TextureDecode, NullArguments) {
    const byte_vec payload(128, 0);
    // With no output record there is nothing to clear, but the call still reports invalid.
    EXPECT_EQ(kr_texture_decode_payload(payload.data(), 128, 8, 8, 8, 8, 3, nullptr),
              kr_texture_invalid);
    kr_texture t = stale_record();
    EXPECT_EQ(kr_texture_decode_payload(nullptr, 128, 8, 8, 8, 8, 3, &t), kr_texture_invalid);
    expect_cleared(t);
    // A null payload is refused before any limit is looked at.
    t = stale_record();
    // Width 5000 is past the limit, yet the result is invalid rather than limit, and the record is
    // still cleared.
    EXPECT_EQ(kr_texture_decode_payload(nullptr, 0, 5000, 8, 5000, 8, 3, &t), kr_texture_invalid);
    expect_cleared(t);
}

TEST(TextureDecode, SecondDecodeReplacesTheFirst) {
    kr_texture t;
    // The first decode fills 8 x 8 RGBA8 pixels. The smaller second decode must replace size,
    // format and pixels; A4 zeros decode to black with zero alpha, so the result is 3 x 2 x 4 = 24
    // zero bytes.
    ASSERT_EQ(decode(byte_vec(4 * 64, 0xFF), 8, 8, 8, 8, kr_texture_rgba8, t), kr_texture_ok);
    ASSERT_EQ(decode(byte_vec(32, 0x00), 3, 2, 8, 8, kr_texture_a4, t), kr_texture_ok);
    EXPECT_EQ(t.width, 3u);
    EXPECT_EQ(t.height, 2u);
    EXPECT_EQ(t.format, kr_texture_a4);
    EXPECT_EQ(t.pixels, std::vector<std::uint8_t>(24, 0));
    // Freeing empties the record the same way a failed decode does, and a null record is accepted.
    kr_texture_free(&t);
    expect_cleared(t);
    kr_texture_free(nullptr);
}

TEST(TextureDecode, AllocationFailureIsReported) {
    if (!kr_test::new_failure_throws()) {
        GTEST_SKIP() << "this build's operator new cannot fail with std::bad_alloc";
    }
    // An 8 MiB ETC1 payload whose 4096 x 4096 image takes 64 MiB.
    const byte_vec huge(4096 * 4096 / 2, 0);
    const byte_vec small(32, 0);
    // The cap of 32 << 20 bytes is far above the 8 x 8 image's 256 bytes and below the 64 MiB that
    // 4096 x 4096 RGBA8 pixels need. The lambda returns 42 only when all three checks pass; 2, 3
    // or 4 name the check that failed.
    const int status = kr_test::run_with_allocation_limit(32u << 20, [&] {
        kr_texture t;
        // The small decode succeeds first so the record holds an image; the last check then shows
        // that the failed decode cleared it.
        if (decode(small, 8, 8, 8, 8, kr_texture_etc1, t) != kr_texture_ok) {
            return 2;
        }
        if (decode(huge, 4096, 4096, 4096, 4096, kr_texture_etc1, t) != kr_texture_no_memory) {
            return 3;
        }
        return t.pixels.empty() && t.width == 0 && t.height == 0 ? 42 : 4;
    });
    EXPECT_EQ(status, 42);
}

// --- Real files ------------------------------------------------------------------------

std::filesystem::path corpus_dir() {
    return std::filesystem::path(KR_CORPUS_DIR) / "bclim";
}

byte_vec read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which
    // the size assertion in the caller then catches.
    return byte_vec((std::istreambuf_iterator<char>(f)), {});
}

std::uint32_t le(const byte_vec& b, std::size_t off, int bytes) {
    // Builds the little-endian value of `bytes` bytes at off, starting from the last byte: bytes
    // 3D 0C with bytes = 2 give 0x0C3D.
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | b[off + i];
    }
    return v;
}

// The straightforward reading of one RGBA8 or RGB565 texel.
rgba reference_texel(const byte_vec& payload, std::uint32_t format, std::size_t t) {
    // RGBA8 payload bytes are A B G R, so the four bytes are read backwards.
    if (format == kr_texture_rgba8) {
        return {payload[t * 4 + 3], payload[t * 4 + 2], payload[t * 4 + 1], payload[t * 4]};
    }
    const std::uint32_t v = le(payload, t * 2, 2);
    const std::uint32_t r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    // Widens the 5-bit and 6-bit fields by repeating their top bits: r = 31 gives 248 + 7 = 255,
    // and g = 32 gives 128 + 2 = 130.
    return {static_cast<std::uint8_t>(r * 8 + r / 4), static_cast<std::uint8_t>(g * 4 + g / 16),
            static_cast<std::uint8_t>(b * 8 + b / 4), 255};
}

TEST(TextureCorpus, EveryImagePayloadDecodes) {
    if (!std::filesystem::is_directory(corpus_dir())) {
        GTEST_SKIP() << "no corpus at " << corpus_dir();
    }
    // Each file ends in a 0x28-byte footer: "CLIM" header, then an "imag" block
    // whose width (u16), height (u16) and format code (u32) start at 0x1C. The
    // texture format and the stored (padded) size come from the corpus README.
    struct row {
        const char* file;
        std::uint32_t width, height, clim_format, format, pw, ph;
    };
    const row rows[] = {
        {"ptc3run_bubbles_l4.bclim", 128, 128, 12, kr_texture_l4, 128, 128},
        {"ptc3run_logo_l4.bclim", 225, 40, 12, kr_texture_l4, 256, 64},
        {"ptc3run_mask_etc1.bclim", 16, 128, 10, kr_texture_etc1, 16, 128},
        {"ptc3run_waves_rgb565.bclim", 64, 64, 5, kr_texture_rgb565, 64, 64},
        {"hblogo_logo_etc1.bclim", 225, 40, 10, kr_texture_etc1, 256, 64},
        {"anemone_title_a4.bclim", 198, 30, 13, kr_texture_a4, 256, 32},
        {"anemone_subtitle_a4.bclim", 162, 14, 13, kr_texture_a4, 256, 16},
        {"lovepotion_top_rgba8.bclim", 400, 240, 9, kr_texture_rgba8, 512, 256},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        const byte_vec file = read_file(corpus_dir() / r.file);
        // A file no longer than the footer has no payload.
        ASSERT_GT(file.size(), 0x28u);
        const std::size_t footer = file.size() - 0x28;
        // Footer fields are offsets from the footer start; the magic and block tags must match
        // before the sizes are trusted.
        ASSERT_EQ(std::string(file.begin() + footer, file.begin() + footer + 4), "CLIM");
        ASSERT_EQ(std::string(file.begin() + footer + 0x14, file.begin() + footer + 0x18), "imag");
        EXPECT_EQ(le(file, footer + 0x1C, 2), r.width);
        EXPECT_EQ(le(file, footer + 0x1E, 2), r.height);
        EXPECT_EQ(le(file, footer + 0x20, 4), r.clim_format);
        // The payload is every byte before the footer.
        const byte_vec payload(file.begin(), file.begin() + footer);
        // The footer's last word holds the payload length, and it must equal the padded image size
        // exactly, because a longer payload is refused.
        EXPECT_EQ(le(file, footer + 0x24, 4), payload.size());
        EXPECT_EQ(payload.size(),
                  std::size_t{kr_texture_bits_per_pixel(r.format)} * r.pw * r.ph / 8);

        kr_texture t;
        ASSERT_EQ(decode(payload, r.width, r.height, r.pw, r.ph, r.format, t), kr_texture_ok);
        ASSERT_EQ(t.pixels.size(), std::size_t{r.width} * r.height * 4);
        std::set<std::uint32_t> colours;
        // Each pixel is read as one 32-bit value; at least two distinct values rule out a decode
        // that returns a flat image.
        for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
            colours.insert(le(t.pixels, i, 4));
        }
        EXPECT_GT(colours.size(), 1u) << "a single colour";

        // Only these two formats have a reference reading. Each pixel is located through
        // texel_number at the stored padded width, so cropping and tiling are checked together.
        if (r.format == kr_texture_rgba8 || r.format == kr_texture_rgb565) {
            for (std::uint32_t y = 0; y < r.height; ++y) {
                for (std::uint32_t x = 0; x < r.width; ++x) {
                    ASSERT_EQ(pixel(t, x, y),
                              reference_texel(payload, r.format, texel_number(x, y, r.pw)))
                        << x << "," << y;
                }
            }
        }
    }
}

TEST(TextureCorpus, OversizedPayloadIsRefusedWhole) {
    // This RGBA4 file stores twice the bytes of its 512 x 256 image: the image,
    // 400 x 240 texels of 0x000F (opaque black) amid zero padding, then zeros.
    const std::filesystem::path path = corpus_dir() / "hmm2_top_rgba4.bclim";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << "no corpus file " << path;
    }
    const byte_vec file = read_file(path);
    // 524288 bytes is twice 512 * 256 * 2, the size of one RGBA4 image at the padded size.
    ASSERT_EQ(file.size(), 524288u + 0x28);
    const byte_vec payload(file.begin(), file.begin() + 524288);
    kr_texture t;
    // The extra bytes make the whole call fail and clear the record; the first half is not decoded
    // on its own.
    EXPECT_EQ(decode(payload, 400, 240, 512, 256, kr_texture_rgba4, t), kr_texture_unsupported);
    expect_cleared(t);

    // The first half is exactly one padded image and decodes.
    const byte_vec image(payload.begin(), payload.begin() + 512 * 256 * 2);
    ASSERT_EQ(decode(image, 400, 240, 512, 256, kr_texture_rgba4, t), kr_texture_ok);
    // Only visible texels are read: a single padding texel would show as transparent.
    for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
        // Bytes (0, 0, 0, 255) read little-endian are 0xFF000000: opaque black in every visible
        // pixel.
        ASSERT_EQ(le(t.pixels, i, 4), 0xFF000000u) << "pixel " << i / 4;
    }
    // The padding does hold zeros, so the same image one tile wider is not opaque.
    ASSERT_EQ(decode(image, 408, 240, 512, 256, kr_texture_rgba4, t), kr_texture_ok);
    // Width 408 takes pixels 400 to 407 from padding, whose zero RGBA4 texels have alpha 0.
    EXPECT_EQ(pixel(t, 407, 0), (rgba{0, 0, 0, 0}));
}

} // namespace
