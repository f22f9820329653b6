// Opens the input with both BCH texture openers and decodes every texture. A
// failed open must leave the slot null; an opened file must list records that
// keep the openers' promises, and decoding a texture must give its status or an
// image of its size. Whatever the plain opener accepts, the mixed one accepts
// with the same records, any texture decodable by the first being decodable by
// the second.
#include "formats/bch_texture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Decoded pixels allowed per input, so that one input cannot run for long.
constexpr std::uint64_t pixel_budget = std::uint64_t{1} << 24;

bool inside(const char* p, std::uint32_t length, const std::uint8_t* data, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(data);
    return p >= begin && p <= begin + size && length <= static_cast<std::size_t>(begin + size - p);
}

void check(const kr_bch_texture_info& t, bool mixed, const std::uint8_t* data, std::size_t size) {
    require(inside(t.name, t.name_length, data, size));
    require(inside(t.dictionary_name, t.dictionary_name_length, data, size));
    require(t.name_length <= kr_bch_name_limit && t.name_length == t.dictionary_name_length);
    require(std::memcmp(t.name, t.dictionary_name, t.name_length) == 0);
    require(t.object_offset % 4 == 0 && std::size_t{t.object_offset} + 32 <= size);
    require(t.status == kr_bch_ok || t.status == kr_bch_invalid || t.status == kr_bch_unsupported ||
            t.status == kr_bch_limit);
    require((t.status == kr_bch_invalid) == (t.width == 0 || t.height == 0));
    if (t.payload_size != 0) {
        require(std::uint64_t{t.payload_offset} + t.payload_size <= size);
        require(t.payload_size ==
                std::uint64_t{t.width} * t.height * kr_texture_bits_per_pixel(t.format) / 8);
    }
    if (t.status == kr_bch_ok) {
        require(t.width >= 8 && t.width <= kr_texture_side_limit && (t.width & (t.width - 1)) == 0);
        require(t.height >= 8 && t.height <= kr_texture_side_limit &&
                (t.height & (t.height - 1)) == 0);
        require(t.mipmap_levels >= 1 && t.mipmap_levels <= kr_bch_texture_mipmap_limit);
        require(t.format < kr_texture_format_count &&
                t.format_word == (t.format | t.mipmap_levels << 8));
        require(mixed || t.format == 12 || t.format == 13);
        require(t.payload_size != 0);
    }
}

kr_bch* open(const std::uint8_t* data, std::size_t size, bool mixed) {
    int placeholder = 0;
    auto* bch = reinterpret_cast<kr_bch*>(&placeholder);
    const int rc = mixed ? kr_bch_open_mixed(data, size, &bch) : kr_bch_open(data, size, &bch);
    require(rc >= kr_bch_ok && rc <= kr_bch_no_memory);
    require((rc == kr_bch_ok) == (bch != nullptr));
    return bch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kr_bch* plain = open(data, size, false);
    kr_bch* mixed = open(data, size, true);
    require(plain == nullptr || mixed != nullptr);
    if (plain != nullptr) {
        require(kr_bch_texture_count(plain) == kr_bch_texture_count(mixed));
        for (std::uint32_t i = 0; i < kr_bch_texture_count(plain); ++i) {
            const kr_bch_texture_info* p = kr_bch_texture(plain, i);
            const kr_bch_texture_info* m = kr_bch_texture(mixed, i);
            require(p->object_offset == m->object_offset && p->width == m->width &&
                    p->height == m->height && p->format == m->format &&
                    p->payload_offset == m->payload_offset);
            require(p->status != kr_bch_ok || m->status == kr_bch_ok);
        }
    }
    std::uint64_t budget = pixel_budget;
    for (kr_bch* bch : {plain, mixed}) {
        if (bch == nullptr) {
            continue;
        }
        const std::uint32_t count = kr_bch_texture_count(bch);
        require(kr_bch_texture(bch, count) == nullptr);
        kr_texture decoded;
        require(kr_bch_decode_texture(bch, count, &decoded) == kr_bch_not_found);
        for (std::uint32_t i = 0; i < count; ++i) {
            const kr_bch_texture_info* t = kr_bch_texture(bch, i);
            require(t != nullptr);
            check(*t, bch == mixed, data, size);
            const std::uint64_t pixels = std::uint64_t{t->width} * t->height;
            if (t->status == kr_bch_ok && pixels > budget) {
                continue;
            }
            const int rc = kr_bch_decode_texture(bch, i, &decoded);
            if (t->status != kr_bch_ok) {
                require(rc == static_cast<int>(t->status) && decoded.pixels.empty());
                continue;
            }
            budget -= pixels;
            // The texture decoder may still refuse a block (an invalid ETC1 one).
            require(rc == kr_bch_ok || rc == kr_bch_unsupported || rc == kr_bch_no_memory);
            require(rc != kr_bch_ok || (decoded.width == t->width && decoded.height == t->height &&
                                        decoded.pixels.size() == pixels * 4));
            require(rc == kr_bch_ok || decoded.pixels.empty());
            kr_texture_free(&decoded);
        }
    }
    kr_bch_close(plain);
    kr_bch_close(mixed);
    return 0;
}
