// Decoded textures: a plain RGBA8 image, whatever GPU format it came from.
#pragma once

#include <cstdint>
#include <vector>

struct kr_texture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;         // the GPU format number it was decoded from
    std::vector<std::uint8_t> pixels; // width x height x 4 bytes: R, G, B, A, rows top down
};

inline void kr_texture_free(kr_texture* texture) {
    if (texture != nullptr) {
        *texture = kr_texture{};
    }
}
