// Writes generated texture payloads, each behind the fuzz target's 6-byte shape
// header (format, width, height, padding; see texture_fuzz.cpp), as seeds.
// Usage: fuzz_seeds_texture OUT_DIR [CORPUS_DIR]
#include "tests/support/temp_dir.h"
#include "tests/support/texture_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace kr_test;
namespace fs = std::filesystem;

namespace {

// Padded sides are the visible ones rounded up to 8 plus `extra` tiles each way.
byte_vec seed(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t extra,
              std::uint32_t image_seed) {
    const std::uint32_t pw = (width + 7) / 8 * 8 + 8 * extra;
    const std::uint32_t ph = (height + 7) / 8 * 8 + 8 * extra;
    byte_vec out;
    put_u8(out, static_cast<std::uint8_t>(format));
    put_u16(out, static_cast<std::uint16_t>(width));
    put_u16(out, static_cast<std::uint16_t>(height));
    put_u8(out, static_cast<std::uint8_t>(extra | extra << 4));
    put_bytes(out, texture_payload(format, pw, ph, sample_image(width, height, image_seed)));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds_texture OUT_DIR [CORPUS_DIR]\n");
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    for (std::uint32_t format = 0; format < 14; ++format) {
        write_file(out / ("format_" + std::to_string(format)), seed(format, 13, 6, 0, format));
    }
    write_file(out / "rgb565_padded", seed(3, 5, 3, 1, 20));
    write_file(out / "etc1a4_padded", seed(13, 9, 12, 1, 21));

    // One ETC1 tile whose first block has an out-of-range differential colour.
    etc1_block_desc bad;
    bad.differential = true;
    bad.colour0 = {31, 0, 0};
    bad.delta = {1, 0, 0};
    byte_vec invalid = seed(12, 8, 8, 0, 22);
    const auto block = etc1_block(bad);
    std::copy(block.begin(), block.end(), invalid.begin() + 6);
    write_file(out / "etc1_invalid_block", invalid);
    std::printf("seeds written to %s\n", out.c_str());
    return 0;
}
