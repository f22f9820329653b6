// Feeds arbitrary payloads to the texture decoder, with the texture's shape taken
// from a 6-byte header (texture_seeds.cpp writes the same header):
//
//   Offset  Size  Meaning
//   0       1     format number (14 and up are refused)
//   1       2     width, u16 & 0x1FFF (0 and past the 4096 limit reachable)
//   3       2     height, likewise
//   5       1     padding: 0xFF means padded = visible (odd sizes reachable);
//                 otherwise visible rounded up to 8, plus 8 x low nibble across
//                 and 8 x high nibble down
//   6       ...   payload
//
// Besides memory errors it stops on any broken promise: a failure leaves the
// record empty; a success gives width x height pixels; a payload cut to its exact
// size decodes whenever the shape is valid (ETC blocks aside); the visible image is
// the top-left corner of the same payload decoded at its full padded size; and an
// ETC1A4 block decodes to its ETC1 colour block plus alpha.
#include "formats/etc1.h"
#include "formats/texture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t header_size = 6;

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::uint32_t padded(std::uint32_t visible, std::uint32_t extra_tiles, bool raw) {
    return raw ? visible : (visible + 7) / 8 * 8 + 8 * extra_tiles;
}

void check_decode(const std::uint8_t* payload, std::size_t size, std::uint32_t format,
                  std::uint32_t w, std::uint32_t h, std::uint32_t pw, std::uint32_t ph) {
    kr_texture t;
    t.width = 1;
    t.pixels.assign(4, 9);
    const int rc = kr_texture_decode_payload(payload, size, w, h, pw, ph, format, &t);
    require(rc >= kr_texture_ok && rc < kr_texture_no_memory);
    if (rc != kr_texture_ok) {
        require(t.pixels.empty() && t.width == 0 && t.height == 0);
        const bool shape_ok = w > 0 && h > 0 && pw <= kr_texture_side_limit &&
                              ph <= kr_texture_side_limit && w <= pw && h <= ph && pw % 8 == 0 &&
                              ph % 8 == 0 && format < kr_texture_format_count;
        const std::uint64_t required =
            static_cast<std::uint64_t>(kr_texture_bits_per_pixel(format)) * pw * ph / 8;
        // Only ETC blocks can refuse an exactly sized payload of a valid shape.
        require(!(shape_ok && size == required && format < kr_texture_etc1));
        return;
    }
    require(t.width == w && t.height == h && t.format == format);
    require(t.pixels.size() == static_cast<std::size_t>(w) * h * 4);

    kr_texture full;
    require(kr_texture_decode_payload(payload, size, pw, ph, pw, ph, format, &full) ==
            kr_texture_ok);
    for (std::uint32_t y = 0; y < h; ++y) {
        require(std::memcmp(&t.pixels[static_cast<std::size_t>(y) * w * 4],
                            &full.pixels[static_cast<std::size_t>(y) * pw * 4], w * 4) == 0);
    }
}

void check_block(const std::uint8_t* data, std::size_t size) {
    std::uint8_t plain[64];
    std::uint8_t alpha[64];
    const int rc = kr_etc1_decode_block(data, size, 1, alpha, sizeof alpha);
    if (size < 16) {
        require(rc == kr_etc1_short_block);
        return;
    }
    require(kr_etc1_decode_block(data + 8, size - 8, 0, plain, sizeof plain) == rc);
    if (rc != kr_etc1_ok) {
        require(rc == kr_etc1_invalid_differential);
        return;
    }
    for (int i = 0; i < 16; ++i) {
        require(std::memcmp(&plain[i * 4], &alpha[i * 4], 3) == 0 && plain[i * 4 + 3] == 255);
        require(alpha[i * 4 + 3] % 17 == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header_size) {
        return 0;
    }
    const std::uint32_t format = data[0];
    const std::uint32_t w = (data[1] | data[2] << 8) & 0x1FFF;
    const std::uint32_t h = (data[3] | data[4] << 8) & 0x1FFF;
    const bool raw = data[5] == 0xFF;
    const std::uint32_t pw = padded(w, data[5] & 15, raw);
    const std::uint32_t ph = padded(h, data[5] >> 4, raw);
    const std::uint8_t* payload = data + header_size;
    const std::size_t payload_size = size - header_size;

    check_decode(payload, payload_size, format, w, h, pw, ph);
    // Cut to the exact size, so that most inputs get past the size check.
    const std::uint64_t required =
        static_cast<std::uint64_t>(kr_texture_bits_per_pixel(format)) * pw * ph / 8;
    if (required > 0 && required < payload_size) {
        check_decode(payload, static_cast<std::size_t>(required), format, w, h, pw, ph);
    }
    check_block(payload, payload_size);
    return 0;
}
