/*
 * Builds test files holding texture objects. For each description, a 32-byte object goes into the
 * content section, the payload goes into the data section, and one command list per texture unit
 * goes into the command section. The object's pointers and word counts are then filled in. The
 * returned marks give tests the offset of each object, list, parameter word and payload so they
 * can patch the file afterwards. A description may reuse an earlier texture's whole object or only
 * its lists and payload; the index it names must refer to a texture earlier in the vector, because
 * marks are built in order.
 */
#include "tests/support/bch_texture_writer.h"

#include <algorithm>

namespace kr_test {

namespace {

constexpr std::uint32_t object_size = 32;
constexpr std::uint32_t texture_entry = 3;

// One command list of texture unit `k`; fills the list's marks.
std::uint32_t write_list(bch_builder& b, const bch_texture_desc& t, std::uint32_t k,
                         std::uint32_t payload, bch_texture_mark& mark) {
    const bch_texture_list_desc& d = t.lists[k];
    const bch_texture_unit& unit = bch_texture_units[k];
    pica_commands cmd;
    cmd.words = d.before;
    // The default packs width into the high half and height into the low half: 64x32 gives
    // 0x00400020.
    const std::uint32_t dimensions = d.dimensions.value_or(t.width << 16 | (t.height & 0xFFFF));
    std::size_t dimensions_word = 0;
    // A split writes the two halves as separate commands, each with its own mask, and the mark
    // points at the second one.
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
        // The address points to the payload's offset in the image, moved by address_shift.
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
    // The list is placed at an 8-byte boundary and then moved by d.misalign bytes, so a test can
    // ask for a list that starts off that boundary.
    b.reserve(bch_command, 0, 8);
    b.reserve(bch_command, d.misalign, 1);
    const std::uint32_t at = b.append(bch_command, bytes, 4);
    // Turns a word index returned by cmd.put into the byte offset of that word in the image.
    auto word_at = [at](std::size_t index) { return at + 4 * static_cast<std::uint32_t>(index); };
    mark.lists[k] = at;
    mark.list_words[k] = static_cast<std::uint32_t>(cmd.words.size());
    mark.dimensions[k] = word_at(dimensions_word);
    mark.format[k] = word_at(format_word);
    mark.address[k] = d.address ? word_at(address_word) : 0;
    mark.end[k] = d.end ? word_at(end_word) : 0;
    // An address_kind of 0 leaves the address word without a relocation.
    if (d.address && d.address_kind != 0) {
        bch_relocate_command_word(b.image, mark.address[k], d.address_kind);
    }
    return at;
}

} // namespace

std::uint32_t bch_texture_bits(std::uint32_t format) {
    // The number of bits per texel for each format index. An index past the table gives 0, so its
    // payload is empty.
    constexpr std::uint32_t bits[] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    return format < std::size(bits) ? bits[format] : 0;
}

std::uint32_t bch_texture_payload_size(std::uint32_t format, std::uint32_t width,
                                       std::uint32_t height) {
    // The product is taken in 64 bits before the division and then cut to 32 bits. At 4 bits per
    // texel, 3x3 gives 36 bits and so 4 bytes, the half byte being dropped.
    return static_cast<std::uint32_t>(std::uint64_t{width} * height * bch_texture_bits(format) / 8);
}

bch_texture_marks bch_add_textures(bch_image& image,
                                   const std::vector<bch_texture_desc>& textures) {
    bch_builder b(image);
    bch_texture_marks marks;
    std::vector<std::uint32_t> objects;
    std::vector<std::string> names;
    for (const bch_texture_desc& t : textures) {
        // Reuses the whole mark of an earlier texture, so the entry lists the same object a second
        // time under this description's name. at() throws if the index names a later or missing
        // texture.
        if (t.object_of) {
            marks.textures.push_back(marks.textures.at(*t.object_of));
            objects.push_back(marks.textures.back().object);
            names.push_back(t.name);
            continue;
        }
        bch_texture_mark mark;
        mark.object = b.reserve(bch_content, object_size);
        b.word(bch_content, mark.object + 0x18,
               t.format_word.value_or(t.format | t.mipmap_levels << 8));
        b.name(mark.object + 0x1C, t.object_name.value_or(t.name));
        if (t.lists_of) {
            // Shares the earlier texture's lists and payload, while this texture still gets an
            // object of its own.
            const bch_texture_mark& shared = marks.textures.at(*t.lists_of);
            mark.lists = shared.lists;
            mark.list_words = shared.list_words;
            mark.dimensions = shared.dimensions;
            mark.format = shared.format;
            mark.address = shared.address;
            mark.end = shared.end;
            mark.payload = shared.payload;
        } else {
            // Without a payload of its own, the texture gets zero bytes of the size its format and
            // dimensions call for.
            const byte_vec payload = t.payload.value_or(
                byte_vec(bch_texture_payload_size(t.format, t.width, t.height), 0));
            mark.payload = b.append(bch_data, payload, 16);
            for (std::uint32_t k = 0; k < 3; ++k) {
                write_list(b, t, k, mark.payload, mark);
            }
        }
        // Each of the three units takes 8 bytes of the object: a pointer to the list, followed by
        // the list's length in words.
        for (std::uint32_t k = 0; k < 3; ++k) {
            b.pointer(mark.object + 8 * k, 2, mark.lists[k]);
            b.word(bch_content, mark.object + 8 * k + 4, mark.list_words[k]);
        }
        marks.textures.push_back(mark);
        objects.push_back(mark.object);
        names.push_back(t.name);
    }
    const bch_entry_marks entry = b.entry(texture_entry, objects, names);
    marks.array = entry.array;
    marks.dictionary = entry.dictionary;
    return marks;
}

// Discards the marks, so a test that must patch offsets calls bch_add_textures itself.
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
    // Relocations are kept by word index, so the offset is expected to be 4-aligned.
    image.relocations.push_back({kind, offset / 4});
}

} // namespace kr_test
