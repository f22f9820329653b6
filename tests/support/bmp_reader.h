// Reading the BMP files the programs capture, so tests can look at their pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kr_test {

struct bmp_image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // rows top down, 4 bytes a pixel
    std::string error;              // empty when the file was read

    // The pixel at (x, y) as 0xRRGGBB.
    std::uint32_t rgb(int x, int y) const;
};

// 24- and 32-bit uncompressed or bit-field BMP files, either row order.
bmp_image read_bmp(const std::filesystem::path& path);

// FNV-1a of the pixels, for golden comparisons.
std::uint64_t pixel_hash(const bmp_image& image);

} // namespace kr_test
