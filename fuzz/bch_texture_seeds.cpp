// Writes generated BCH texture files as seeds for the texture openers' fuzz
// target: texture-only files in every format, textures next to a model, and the
// per-texture faults that do not fail a file.
// Usage: fuzz_seeds_bch_texture OUT_DIR [CORPUS_DIR]
#include "tests/support/bch_texture_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/texture_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace kr_test;
namespace fs = std::filesystem;

namespace {

// Builds a square texture whose payload encodes a seeded sample image in the given format's own
// layout.
bch_texture_desc picture(std::string name, std::uint32_t format, std::uint32_t side,
                         std::uint32_t seed) {
    bch_texture_desc t;
    t.name = std::move(name);
    t.format = format;
    t.width = t.height = side;
    t.payload = texture_payload(format, side, side, sample_image(side, side, seed));
    return t;
}

// Builds one 8 x 8 texture, a single tile, for each format from 0 through bch_etc1a4. Each texture
// uses its format number as its seed.
std::vector<bch_texture_desc> every_format() {
    std::vector<bch_texture_desc> textures;
    for (std::uint32_t f = 0; f <= bch_etc1a4; ++f) {
        textures.push_back(picture("format" + std::to_string(f), f, 8, f));
    }
    return textures;
}

// Textures whose problems become their status.
std::vector<bch_texture_desc> odd_textures() {
    bch_texture_desc npot = picture("npot", bch_etc1, 8, 1);
    // 24 is a multiple of 8 but not a power of two. The payload is reset, so no bytes go with this
    // texture.
    npot.width = 24;
    npot.payload.reset();
    bch_texture_desc wide = npot;
    wide.name = "wide";
    // 8192 is above the 4096 side limit.
    wide.width = 8192;
    wide.height = 8;
    bch_texture_desc levels = picture("levels", bch_etc1a4, 16, 2);
    // A 16-wide texture has at most 5 levels, since log2(16) + 1 = 5, so 14 exceeds that.
    levels.mipmap_levels = 14;
    bch_texture_desc other = picture("other", bch_etc1, 16, 3);
    pica_commands extra;
    extra.put(0x083, 0x2200);
    // Places an extra command ahead of the second command list's own commands.
    other.lists[1].before = extra.words;
    bch_texture_desc halves = picture("halves", bch_etc1, 16, 4);
    // Sets split dimensions and address mask 7 on every command list of this texture.
    for (bch_texture_list_desc& l : halves.lists) {
        l.split_dimensions = true;
        l.address_mask = 0x7;
    }
    return {npot, wide, levels, other, halves};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds_bch_texture OUT_DIR [CORPUS_DIR]\n");
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    // A single 64 x 64 ETC1 texture, which is 8 x 8 tiles.
    write_file(out / "etc1", bch_texture_file({picture("grass", bch_etc1, 64, 0)}));
    write_file(out / "every_format", bch_texture_file(every_format()));
    write_file(out / "odd_textures", bch_texture_file(odd_textures()));
    // A texture file with an empty texture list.
    write_file(out / "no_textures", bch_texture_file({}));

    bch_model_desc model;
    model.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    // A file that holds a one-triangle model, with an ETC1A4 texture and an RGB565 texture added
    // beside it.
    bch_image image = bch_plan({model});
    bch_add_textures(image, {picture("skin", bch_etc1a4, 16, 5), picture("eye", bch_rgb565, 8, 6)});
    write_file(out / "model", bch_bytes(image));
    std::printf("seeds written to %s\n", out.c_str());
    return 0;
}
