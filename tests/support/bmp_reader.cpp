/*
 * Reads a whole BMP file, checks its 54-byte header and decodes 24-bit or 32-bit pixels, either
 * uncompressed or bit-field, into top-down RGBA rows. Any rejection returns early with only
 * img.error set, so width, height and rgba stay empty. pixel_hash then folds the decoded bytes
 * into one 64-bit value.
 */
#include "tests/support/bmp_reader.h"

#include "formats/bytes.h"
#include "tests/support/bytes_out.h"
#include "tests/support/temp_dir.h"

#include <bit>

namespace kr_test {

namespace {

// Offsets are checked against the file's size before any of them is read.
std::uint32_t u32(const byte_vec& d, std::size_t at) {
    std::uint32_t v = 0;
    return kr_load_u32le(d, at, v) ? v : 0;
}

std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // A zero mask marks an absent channel. It reads as 0xFF, so a 32-bit file with no alpha mask
    // decodes fully opaque.
    if (mask == 0) {
        return 0xFF;
    }
    // Shifts the masked bits down by the mask's trailing zero count: mask 0xFF00 on pixel
    // 0x12345678 gives 0x56.
    return static_cast<std::uint8_t>((pixel & mask) >> std::countr_zero(mask));
}

} // namespace

std::uint32_t bmp_image::rgb(int x, int y) const {
    // Row-major, 4 bytes a pixel; alpha is dropped and x, y are not checked against width and
    // height.
    const std::uint8_t* p = &rgba[4 * (static_cast<std::size_t>(y) * width + x)];
    return static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
}

bmp_image read_bmp(const std::filesystem::path& path) {
    bmp_image img;
    const byte_vec d = read_file(path);
    // 54 bytes is the 14-byte file header plus the 40-byte info header.
    if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') {
        img.error = "not a BMP file";
        return img;
    }
    const std::uint32_t offset = u32(d, 10);
    const auto width = static_cast<std::int32_t>(u32(d, 18));
    const auto height = static_cast<std::int32_t>(u32(d, 22));
    const std::uint32_t bpp = d[28] | d[29] << 8;
    const std::uint32_t compression = u32(d, 30);
    // Without bit fields a 32-bit pixel is B, G, R, then an unused byte in little-endian order, so
    // red sits at 0xFF0000. The alpha mask of 0 makes it opaque.
    std::uint32_t masks[4] = {0xFF0000, 0xFF00, 0xFF, 0};
    if (compression == 3 || compression == 6) {
        for (int k = 0; k < 4; ++k) {
            // The four masks follow the info header at 54. A file shorter than 70 bytes gets all
            // masks 0, so every channel decodes as 0xFF.
            masks[k] = d.size() >= 70 ? u32(d, 54 + 4 * k) : 0;
        }
    } else if (compression != 0) {
        img.error = "compressed BMP";
        return img;
    }
    if ((bpp != 24 && bpp != 32) || width <= 0 || height == 0) {
        img.error = "unsupported BMP layout";
        return img;
    }
    const int rows = height < 0 ? -height : height;
    // Rows are padded to 4 bytes: width 3 at 24 bits is 9 bytes, stored as 12.
    const std::size_t stride = (static_cast<std::size_t>(width) * bpp / 8 + 3) & ~std::size_t{3};
    if (offset + stride * rows > d.size()) {
        img.error = "truncated BMP";
        return img;
    }
    img.width = width;
    img.height = rows;
    img.rgba.resize(static_cast<std::size_t>(width) * rows * 4);
    for (int y = 0; y < rows; ++y) {
        // A positive height stores rows bottom up, so with 4 rows, output row 0 reads stored row
        // 3.
        const std::size_t src = offset + stride * (height > 0 ? rows - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = &img.rgba[4 * (static_cast<std::size_t>(y) * width + x)];
            if (bpp == 24) {
                const std::size_t at = src + 3 * static_cast<std::size_t>(x);
                // 24-bit pixels are stored B, G, R and swapped to R, G, B here.
                out[0] = d[at + 2];
                out[1] = d[at + 1];
                out[2] = d[at];
                out[3] = 0xFF;
            } else {
                const std::uint32_t p = u32(d, src + 4 * static_cast<std::size_t>(x));
                for (int k = 0; k < 4; ++k) {
                    out[k] = channel(p, masks[k]);
                }
            }
        }
    }
    return img;
}

std::uint64_t pixel_hash(const bmp_image& image) {
    // FNV-1a's 64-bit offset basis and prime. Only the rgba bytes are hashed, so width and height
    // are not part of the result.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : image.rgba) {
        h = (h ^ b) * 0x100000001b3ull;
    }
    return h;
}

} // namespace kr_test
