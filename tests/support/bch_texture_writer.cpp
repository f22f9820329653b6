#include "tests/support/bch_texture_writer.h"

#include <algorithm>

namespace kr_test {

namespace {

constexpr std::uint32_t object_size = 32;
constexpr std::uint32_t texture_entry = 3;

std::uint32_t align(std::uint32_t v, std::uint32_t a) {
    return (v + a - 1) / a * a;
}

// Zeroed bytes at the end of a section, starting on `alignment`.
std::uint32_t reserve(bch_image& image, int section, std::size_t n, std::uint32_t alignment = 4) {
    byte_vec& s = image.sections[section];
    s.resize(align(static_cast<std::uint32_t>(s.size()), alignment));
    const auto at = static_cast<std::uint32_t>(s.size());
    s.resize(s.size() + n);
    return at;
}

std::uint32_t append(bch_image& image, int section, const byte_vec& bytes,
                     std::uint32_t alignment) {
    const std::uint32_t at = reserve(image, section, bytes.size(), alignment);
    std::copy(bytes.begin(), bytes.end(), image.sections[section].begin() + at);
    return at;
}

std::uint32_t string(bch_image& image, const std::string& text) {
    byte_vec& s = image.sections[bch_string];
    const auto at = static_cast<std::uint32_t>(s.size());
    put_text(s, text);
    put_u8(s, 0);
    return at;
}

// A pointer word in the content section and its relocation.
void pointer(bch_image& image, std::uint32_t at, std::uint32_t kind, std::uint32_t value) {
    bch_patch(image, bch_content, at, value);
    image.relocations.push_back({kind, kind == 1 ? at : at / 4});
}

void name(bch_image& image, std::uint32_t at, const std::string& text) {
    pointer(image, at, 1, string(image, text));
}

// One command list of texture unit `k`; fills the list's marks.
std::uint32_t write_list(bch_image& image, const bch_texture_desc& t, std::uint32_t k,
                         std::uint32_t payload, bch_texture_mark& mark) {
    const bch_texture_list_desc& d = t.lists[k];
    const bch_texture_unit& unit = bch_texture_units[k];
    pica_commands cmd;
    cmd.words = d.before;
    const std::uint32_t dimensions = d.dimensions.value_or(t.width << 16 | (t.height & 0xFFFF));
    std::size_t dimensions_word = 0;
    if (d.split_dimensions) {
        cmd.put(unit.dimensions, dimensions & 0xFFFF, 0x3);
        dimensions_word = cmd.put(unit.dimensions, dimensions & 0xFFFF0000, 0xC);
    } else {
        dimensions_word = cmd.put(unit.dimensions, dimensions, d.dimensions_mask);
    }
    const std::size_t format_word =
        cmd.put(unit.format, d.format.value_or(t.format), d.format_mask);
    std::size_t address_word = 0;
    if (d.address) {
        address_word = cmd.put(unit.address, payload + d.address_shift, d.address_mask);
    }
    std::size_t end_word = 0;
    if (d.end) {
        end_word = cmd.put(bch_texture_end_register, d.end_value, d.end_mask);
    }
    cmd.words.insert(cmd.words.end(), d.after.begin(), d.after.end());

    byte_vec bytes;
    for (std::uint32_t w : cmd.words) {
        put_u32(bytes, w);
    }
    reserve(image, bch_command, 0, 8);
    image.sections[bch_command].resize(image.sections[bch_command].size() + d.misalign);
    const std::uint32_t at = append(image, bch_command, bytes, 4);
    auto word_at = [at](std::size_t index) { return at + 4 * static_cast<std::uint32_t>(index); };
    mark.lists[k] = at;
    mark.list_words[k] = static_cast<std::uint32_t>(cmd.words.size());
    mark.dimensions[k] = word_at(dimensions_word);
    mark.format[k] = word_at(format_word);
    mark.address[k] = d.address ? word_at(address_word) : 0;
    mark.end[k] = d.end ? word_at(end_word) : 0;
    if (d.address && d.address_kind != 0) {
        bch_relocate_command_word(image, mark.address[k], d.address_kind);
    }
    return at;
}

} // namespace

std::uint32_t bch_texture_bits(std::uint32_t format) {
    constexpr std::uint32_t bits[] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    return format < std::size(bits) ? bits[format] : 0;
}

std::uint32_t bch_texture_payload_size(std::uint32_t format, std::uint32_t width,
                                       std::uint32_t height) {
    return static_cast<std::uint32_t>(std::uint64_t{width} * height * bch_texture_bits(format) / 8);
}

bch_texture_marks bch_add_textures(bch_image& image,
                                   const std::vector<bch_texture_desc>& textures) {
    bch_texture_marks marks;
    const auto count = static_cast<std::uint32_t>(textures.size());
    const std::uint32_t slot = 12 * texture_entry;
    bch_patch(image, bch_content, slot + 4, count);
    if (count == 0) {
        return marks;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const bch_texture_desc& t = textures[i];
        if (t.object_of) {
            marks.textures.push_back(marks.textures.at(*t.object_of));
            continue;
        }
        bch_texture_mark mark;
        mark.object = reserve(image, bch_content, object_size);
        bch_patch(image, bch_content, mark.object + 0x18,
                  t.format_word.value_or(t.format | t.mipmap_levels << 8));
        name(image, mark.object + 0x1C, t.object_name.value_or(t.name));
        if (t.lists_of) {
            const bch_texture_mark& shared = marks.textures.at(*t.lists_of);
            mark.lists = shared.lists;
            mark.list_words = shared.list_words;
            mark.dimensions = shared.dimensions;
            mark.format = shared.format;
            mark.address = shared.address;
            mark.end = shared.end;
            mark.payload = shared.payload;
        } else {
            const byte_vec payload = t.payload.value_or(
                byte_vec(bch_texture_payload_size(t.format, t.width, t.height), 0));
            mark.payload = append(image, bch_data, payload, 16);
            for (std::uint32_t k = 0; k < 3; ++k) {
                write_list(image, t, k, mark.payload, mark);
            }
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            pointer(image, mark.object + 8 * k, 2, mark.lists[k]);
            bch_patch(image, bch_content, mark.object + 8 * k + 4, mark.list_words[k]);
        }
        marks.textures.push_back(mark);
    }
    marks.array = reserve(image, bch_content, 4 * std::size_t{count});
    for (std::uint32_t i = 0; i < count; ++i) {
        pointer(image, marks.array + 4 * i, 0, marks.textures[i].object);
    }
    marks.dictionary = reserve(image, bch_content, 12 * (std::size_t{count} + 1));
    for (std::uint32_t n = 0; n <= count; ++n) {
        const std::uint32_t node = marks.dictionary + 12 * n;
        bch_patch(image, bch_content, node + 4, n | n << 16);
        if (n != 0) {
            name(image, node + 8, textures[n - 1].name);
        }
    }
    pointer(image, slot, 0, marks.array);
    pointer(image, slot + 8, 0, marks.dictionary);
    return marks;
}

byte_vec bch_texture_file(const std::vector<bch_texture_desc>& textures) {
    bch_image image = bch_plan({});
    bch_add_textures(image, textures);
    return bch_bytes(image);
}

void bch_set_header_words(byte_vec& file, std::uint32_t at_30, std::uint32_t at_34) {
    patch_u32(file, 0x30, at_30);
    patch_u32(file, 0x34, at_34);
}

void bch_relocate_command_word(bch_image& image, std::uint32_t offset, std::uint32_t kind) {
    image.relocations.push_back({kind, offset / 4});
}

} // namespace kr_test
