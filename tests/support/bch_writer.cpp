/*
 * Builds BCH test images in memory and lays them out as bytes. bch_builder grows the image's
 * sections by aligned reservations and appends, keeps one copy of each string, and pairs every
 * pointer word it writes with a relocation record. bch_plan reserves a 180-byte table of 12-byte
 * entry slots at content offset 0, then writes models (materials, bones, node visibility, meshes
 * with vertex and index buffers and command lists), shaders and LUT sets. Every offset depends on
 * the order of these appends, and entry 3 is left for textures. bch_bytes turns the image into a
 * file; the remaining functions find or drop relocations, patch words and build preset meshes and
 * materials.
 */
#include "tests/support/bch_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

namespace kr_test {

// Encodes one command as the first parameter, then a header word, then the remaining parameters.
// params must hold at least one value. Returns the index of the first parameter word, so a caller
// can later overwrite or relocate it. Example: put(0x201, {a, b}, 0xF, true) appends a,
// 0x801F0201, b and a zero pad word.
std::size_t pica_commands::put(std::uint32_t reg, const std::vector<std::uint32_t>& params,
                               std::uint32_t byte_mask, bool consecutive) {
    const std::size_t first = words.size();
    const auto extra = static_cast<std::uint32_t>(params.size() - 1);
    words.push_back(params[0]);
    // The header keeps only the low four mask bits at bit 16, puts the count of parameters beyond
    // the first at bit 20, and sets bit 31 for consecutive writes.
    words.push_back(reg | (byte_mask & 0xF) << 16 | extra << 20 | (consecutive ? 1u << 31 : 0));
    for (std::size_t j = 1; j < params.size(); ++j) {
        words.push_back(params[j]);
    }
    // Pads each command to a whole number of 8-byte pairs, so the next command starts on an even
    // word.
    if (words.size() % 2 != 0) {
        words.push_back(0);
    }
    return first;
}

// Selects uniform index `first` through 0x2C0, then sends every vector in a single 0x2C1 write, w
// first and x last. Three vectors give 12 parameters, which put pads to 14 words.
void pica_commands::uniforms(std::uint32_t first, const std::vector<std::array<float, 4>>& values) {
    put(0x2C0, 0x80000000u | first);
    std::vector<std::uint32_t> data;
    for (const auto& v : values) {
        for (int k = 3; k >= 0; --k) {
            data.push_back(std::bit_cast<std::uint32_t>(v[k]));
        }
    }
    put(0x2C1, data);
}

// Packs a float into 24 bits: sign at bit 23, a 7-bit exponent biased by 63 at bit 16, and 16
// truncated mantissa bits. Example: 1.0 has frexp 0.5 and exp 1, so e is 63 and the result is
// 0x3F0000; 3.0 has 0.75 and exp 2, giving 0x408000. Both zeros return 0.
std::uint32_t float24_bits(float v) {
    if (v == 0) {
        return 0;
    }
    const std::uint32_t sign = std::signbit(v) ? 0x800000 : 0;
    int exp = 0;
    const double frac = std::frexp(std::fabs(static_cast<double>(v)), &exp); // [0.5, 1)
    const int e = exp - 1 + 63;
    const auto mantissa = static_cast<std::uint32_t>((frac * 2 - 1) * 65536.0);
    return sign | static_cast<std::uint32_t>(e) << 16 | (mantissa & 0xFFFF);
}

namespace {

// Byte sizes of the fixed content records; all field offsets used below are relative to the start
// of these records.
constexpr std::uint32_t model_size = 152;
constexpr std::uint32_t mesh_size = 56;
constexpr std::uint32_t submesh_size = 52;
constexpr std::uint32_t material_size = 88;
constexpr std::uint32_t parameter_size = 264;
constexpr std::uint32_t bone_size = 100;

// f32 takes 4 bytes, s16 takes 2, and every other type takes 1.
std::uint32_t element_size(bch_type t) {
    return t == bch_type::f32 ? 4 : t == bch_type::s16 ? 2 : 1;
}

// Rounds v up to a multiple of a, which must be nonzero; align(5, 4) is 8.
std::uint32_t align(std::uint32_t v, std::uint32_t a) {
    return (v + a - 1) / a * a;
}

void put_f32(byte_vec& out, float v) {
    put_u32(out, std::bit_cast<std::uint32_t>(v));
}

} // namespace

bch_builder::bch_builder(bch_image& target) : image(target) {}

// Pads the section with zeros up to the alignment, then adds n zero bytes and returns where they
// start. Because the section is resized, references to its bytes taken before the call may become
// invalid.
std::uint32_t bch_builder::reserve(int section, std::size_t n, std::uint32_t alignment) {
    byte_vec& s = image.sections[section];
    s.resize(align(static_cast<std::uint32_t>(s.size()), alignment));
    const auto at = static_cast<std::uint32_t>(s.size());
    s.resize(s.size() + n);
    return at;
}

std::uint32_t bch_builder::append(int section, const byte_vec& bytes, std::uint32_t alignment) {
    const std::uint32_t at = reserve(section, bytes.size(), alignment);
    std::copy(bytes.begin(), bytes.end(), image.sections[section].begin() + at);
    return at;
}

// Returns the earlier offset when the text was already stored, so equal names share one string.
// New text is appended zero-terminated with no alignment.
std::uint32_t bch_builder::string(const std::string& text) {
    if (auto it = strings_.find(text); it != strings_.end()) {
        return it->second;
    }
    byte_vec& s = image.sections[bch_string];
    const auto at = static_cast<std::uint32_t>(s.size());
    put_text(s, text);
    put_u8(s, 0);
    strings_[text] = at;
    return at;
}

void bch_builder::word(int section, std::uint32_t at, std::uint32_t value) {
    bch_patch(image, section, at, value);
}

// Writes the content word and records a relocation for it. Kind 1 stores the byte offset; every
// other kind stores a word index, so a pointer at 0x40 with kind 0 records location 0x10.
void bch_builder::pointer(std::uint32_t at, std::uint32_t kind, std::uint32_t value) {
    word(bch_content, at, value);
    image.relocations.push_back({kind, kind == 1 ? at : at / 4});
}

// String pointers use relocation kind 1, which keeps a byte offset.
void bch_builder::name(std::uint32_t at, const std::string& text) {
    pointer(at, 1, string(text));
}

// Appends the words to the command section on an 8-byte boundary. The descriptor then gets the
// list's offset, relocated as kind 2, and the word count at +4.
std::uint32_t bch_builder::list(std::uint32_t descriptor, const std::vector<std::uint32_t>& words) {
    byte_vec bytes;
    for (std::uint32_t w : words) {
        put_u32(bytes, w);
    }
    const std::uint32_t at = append(bch_command, bytes, 8);
    pointer(descriptor, 2, at);
    word(bch_content, descriptor + 4, static_cast<std::uint32_t>(words.size()));
    return at;
}

// Records a relocation of the given kind for one word inside a command list; list_at is always a
// multiple of 8, so list_at / 4 + index is that word's index in the command section.
void bch_builder::data_pointer(std::uint32_t list_at, std::size_t index, std::uint32_t kind) {
    image.relocations.push_back({kind, static_cast<std::uint32_t>(list_at / 4 + index)});
}

// Reserves names.size() + 1 nodes of 12 bytes each. Node 0 has no name. Node n stores n in both
// halves of its +4 word and a pointer to names[n - 1] at +8; the word at +0 stays zero. For two
// names this takes 36 bytes, and node 1's +4 word is 0x00010001.
std::uint32_t bch_builder::dictionary(const std::vector<std::string>& names) {
    const std::uint32_t at = reserve(bch_content, 12 * (names.size() + 1));
    for (std::uint32_t n = 0; n <= names.size(); ++n) {
        const std::uint32_t node = at + 12 * n;
        const std::uint32_t child = n;
        word(bch_content, node + 4, child | child << 16);
        if (n != 0) {
            name(node + 8, names[n - 1]);
        }
    }
    return at;
}

// Slot e lies at 12 * e: +0 holds the array pointer, +4 the count and +8 the dictionary pointer.
// With no objects only the count 0 is written, the pointers stay zero and the marks stay 0.
bch_entry_marks bch_builder::entry(int e, const std::vector<std::uint32_t>& objects,
                                   const std::vector<std::string>& names) {
    const std::uint32_t slot = 12 * static_cast<std::uint32_t>(e);
    word(bch_content, slot + 4, static_cast<std::uint32_t>(objects.size()));
    bch_entry_marks marks;
    if (objects.empty()) {
        return marks;
    }
    marks.array = reserve(bch_content, 4 * objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        pointer(marks.array + 4 * static_cast<std::uint32_t>(i), 0, objects[i]);
    }
    marks.dictionary = dictionary(names);
    pointer(slot, 0, marks.array);
    pointer(slot + 8, 0, marks.dictionary);
    return marks;
}

namespace {

// Integer types go through a conversion to the signed type first, so negative values wrap: -1
// written as s8 becomes 0xFF.
void put_element(byte_vec& out, bch_type type, float v) {
    switch (type) {
    case bch_type::s8:
        put_u8(out, static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
        break;
    case bch_type::u8:
        put_u8(out, static_cast<std::uint8_t>(v));
        break;
    case bch_type::s16:
        put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
        break;
    case bch_type::f32:
        put_f32(out, v);
        break;
    }
}

// An explicit vertex_count wins. Otherwise the count is the largest index plus one, which is 1
// when there are no indices at all.
std::uint32_t mesh_vertex_count(const bch_mesh_desc& mesh) {
    std::uint32_t largest = 0;
    for (const auto& s : mesh.submeshes) {
        for (std::uint32_t i : s.indices) {
            largest = std::max(largest, i);
        }
    }
    return mesh.vertex_count != 0 ? mesh.vertex_count : largest + 1;
}

// The mesh's attribute command list; records where the buffer offset word is.
pica_commands attribute_list(const bch_mesh_desc& mesh, std::uint32_t stride,
                             std::size_t& buffer_word) {
    pica_commands cmd;
    // Uniforms 6 to 8 hold the offset, the scales of inputs 0-3, and the scales of inputs 4-6 with
    // weight_scale in w. Inputs above 6 leave every scale unchanged.
    std::array<float, 4> scale7{1, 1, 1, 1};
    std::array<float, 4> scale8{1, 1, 1, mesh.weight_scale};
    for (const auto& a : mesh.attributes) {
        if (a.input <= 3) {
            scale7[a.input] = a.scale;
        } else if (a.input <= 6) {
            scale8[a.input - 4] = a.scale;
        }
    }
    cmd.uniforms(6, {{mesh.offset[0], mesh.offset[1], mesh.offset[2], 0}, scale7, scale8});

    const auto components = static_cast<std::uint32_t>(mesh.attributes.size());
    const auto attributes = components + static_cast<std::uint32_t>(mesh.fixed.size());
    // Bits 60-63 hold the attribute count minus one. Each component attribute gets a nibble, its
    // type number ORed with (size - 1) << 2, so size 3 contributes 8. Each fixed attribute f sets
    // bit 48 + f instead.
    std::uint64_t format = std::uint64_t{attributes - 1} << 60;
    std::uint64_t permutation = 0;
    std::uint64_t list = 0;
    for (std::uint32_t f = 0; f < components; ++f) {
        const bch_attribute& a = mesh.attributes[f];
        format |= std::uint64_t{static_cast<std::uint32_t>(a.type) | (a.size - 1) << 2} << (4 * f);
        permutation |= std::uint64_t{a.input} << (4 * f);
        // Component f loads attribute f, so buffer order matches the order of mesh.attributes.
        list |= std::uint64_t{f} << (4 * f);
    }
    for (std::uint32_t k = 0; k < mesh.fixed.size(); ++k) {
        const std::uint32_t f = components + k;
        format |= std::uint64_t{1} << (48 + f);
        permutation |= std::uint64_t{mesh.fixed[k].input} << (4 * f);
    }
    cmd.put(0x201, {static_cast<std::uint32_t>(format), static_cast<std::uint32_t>(format >> 32)},
            0xF, true);
    // The 0x203 parameter is a placeholder; write_mesh fills it with the vertex buffer offset and
    // relocates it.
    buffer_word = cmd.put(0x203, 0);
    // The second word carries the high list bits, the stride at bit 16 and the component count at
    // bit 28. One component with stride 12 gives 0x100C0000.
    cmd.put(0x204,
            {static_cast<std::uint32_t>(list),
             static_cast<std::uint32_t>(list >> 32) | stride << 16 | components << 28},
            0xF, true);
    cmd.put(0x242, attributes - 1);
    cmd.put(
        0x2BB,
        {static_cast<std::uint32_t>(permutation), static_cast<std::uint32_t>(permutation >> 32)},
        0xF, true);
    for (std::uint32_t k = 0; k < mesh.fixed.size(); ++k) {
        const bch_fixed& fx = mesh.fixed[k];
        if (!fx.record) {
            continue;
        }
        // Four 24-bit values fill three words, w first: word 0 holds w and z's top byte, word 1
        // holds z's low 16 bits and y's top 16, and word 2 holds y's low byte and x.
        const std::uint32_t x = float24_bits(fx.value[0]);
        const std::uint32_t y = float24_bits(fx.value[1]);
        const std::uint32_t z = float24_bits(fx.value[2]);
        const std::uint32_t w = float24_bits(fx.value[3]);
        // 0x232 selects the fixed attribute's index, which follows all the component attributes.
        cmd.put(0x232, components + k);
        cmd.put(0x233, {w << 8 | z >> 16, (z & 0xFFFF) << 16 | y >> 8, (y & 0xFF) << 24 | x});
    }
    cmd.words.insert(cmd.words.end(), mesh.extra_attribute_words.begin(),
                     mesh.extra_attribute_words.end());
    return cmd;
}

// Sums element bytes, rounds up to the widest element, then adds the padding. Example: f32 by 3
// plus u8 by 4 packs to 16 and stays 16; s16 by 1 plus u8 by 3 packs to 5 and becomes 6.
std::uint32_t stride_of(const bch_mesh_desc& mesh) {
    std::uint32_t packed = 0;
    std::uint32_t widest = 1;
    for (const auto& a : mesh.attributes) {
        packed += element_size(a.type) * a.size;
        widest = std::max(widest, element_size(a.type));
    }
    return align(packed, widest) + mesh.stride_padding;
}

void write_mesh(bch_builder& b, const bch_mesh_desc& mesh, std::uint32_t at,
                bch_model_marks& marks) {
    bch_patch(b.image, bch_content, at, mesh.material); // flags stay 0
    // The node goes in the low half and the priority in the high half.
    bch_patch(b.image, bch_content, at + 4, mesh.node | mesh.priority << 16);
    for (int k = 0; k < 3; ++k) {
        bch_patch(b.image, bch_content, at + 0x20 + 4 * k,
                  std::bit_cast<std::uint32_t>(mesh.centre[k]));
    }

    const std::uint32_t stride = stride_of(mesh);
    const std::uint32_t vertices = mesh_vertex_count(mesh);
    // Interleaves the attributes per vertex. Attribute values are flat per vertex, read at v *
    // size + e, and missing values are written as 0. The resize pads each vertex to the full
    // stride.
    byte_vec buffer;
    for (std::uint32_t v = 0; v < vertices; ++v) {
        const std::size_t start = buffer.size();
        for (const auto& a : mesh.attributes) {
            for (std::uint32_t e = 0; e < a.size; ++e) {
                const std::size_t i = std::size_t{v} * a.size + e;
                put_element(buffer, a.type, i < a.values.size() ? a.values[i] : 0.0f);
            }
        }
        buffer.resize(start + stride);
    }
    const std::uint32_t buffer_at = b.append(bch_data, buffer);
    marks.vertex_buffers.push_back(buffer_at);

    std::size_t buffer_word = 0;
    const pica_commands attrs = attribute_list(mesh, stride, buffer_word);
    std::vector<std::uint32_t> words = attrs.words;
    // Puts the buffer's data offset into the placeholder before the list is stored; kind 38 then
    // relocates that word.
    words[buffer_word] = buffer_at;
    const std::uint32_t list_at = b.list(at + 0x08, words);
    b.data_pointer(list_at, buffer_word, 38);
    marks.attribute_lists.push_back(list_at);

    // Without extra words the second list gets a single 0x2B0 write with mask 0, so the list is
    // never empty.
    std::vector<std::uint32_t> extra = mesh.extra_list_words;
    if (extra.empty()) {
        pica_commands none;
        none.put(0x2B0, 0, 0);
        extra = none.words;
    }
    b.list(at + 0x18, extra);

    const auto count = static_cast<std::uint32_t>(mesh.submeshes.size());
    // The submesh table is reserved before any index data, so its records are contiguous.
    const std::uint32_t table = b.reserve(bch_content, std::size_t{count} * submesh_size);
    b.pointer(at + 0x10, 0, table);
    bch_patch(b.image, bch_content, at + 0x14, count);
    marks.submeshes.emplace_back();
    marks.index_lists.emplace_back();
    marks.index_buffers.emplace_back();
    for (std::uint32_t i = 0; i < count; ++i) {
        const bch_submesh_desc& s = mesh.submeshes[i];
        const std::uint32_t sat = table + i * submesh_size;
        marks.submeshes.back().push_back(sat);
        // The skinning mode goes in the low half and the bone count in the high half. Bone indices
        // follow at +4 as little-endian 16-bit values.
        bch_patch(b.image, bch_content, sat,
                  s.skinning_mode | static_cast<std::uint32_t>(s.bones.size()) << 16);
        for (std::size_t k = 0; k < s.bones.size(); ++k) {
            byte_vec& c = b.image.sections[bch_content];
            c[sat + 4 + 2 * k] = static_cast<std::uint8_t>(s.bones[k]);
            c[sat + 5 + 2 * k] = static_cast<std::uint8_t>(s.bones[k] >> 8);
        }
        byte_vec idx;
        for (std::uint32_t v : s.indices) {
            // index_size 2 stores 16-bit indices; any other size stores only the low byte of each
            // index.
            if (s.index_size == 2) {
                put_u16(idx, static_cast<std::uint16_t>(v));
            } else {
                put_u8(idx, static_cast<std::uint8_t>(v));
            }
        }
        const std::uint32_t idx_at = b.append(bch_data, idx);
        marks.index_buffers.back().push_back(idx_at);
        pica_commands cmd;
        // The optional primitive write comes first. The index write's parameter is relocated as
        // kind 39 for 16-bit indices and kind 40 for 8-bit ones, and the draw write 0x22F comes
        // last when requested.
        if (s.primitive) {
            cmd.put(0x25E, *s.primitive);
        }
        const std::size_t index_word = cmd.put(0x227, idx_at);
        cmd.put(0x228, static_cast<std::uint32_t>(s.indices.size()));
        if (s.draw) {
            cmd.put(0x22F, 1);
        }
        const std::uint32_t ilist = b.list(sat + 0x2C, cmd.words);
        b.data_pointer(ilist, index_word, s.index_size == 2 ? 39 : 40);
        marks.index_lists.back().push_back(ilist);
    }
}

// Fills a 264-byte parameter block. Texture coordinators sit at 0x0C in 24-byte steps, each a raw
// word followed by five floats. Five 4-byte colours sit at 0x58 and three embedded word pairs at
// 0xA8. The fragment list holds all full-register writes first and then the masked ones, and falls
// back to a single 0x040 write when both are empty. LUT and further names are written only when
// nonempty, so an empty name leaves a zero pointer with no relocation. Returns the block's content
// offset.
std::uint32_t write_parameters(bch_builder& b, const bch_material_desc& m) {
    const std::uint32_t p = b.reserve(bch_content, parameter_size);
    byte_vec& c = b.image.sections[bch_content];
    // Stores a little-endian 16-bit value directly into the content bytes.
    auto u16 = [&](std::uint32_t at, std::uint16_t v) {
        c[at] = static_cast<std::uint8_t>(v);
        c[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    u16(p + 0x04, m.parameter_flags);
    c[p + 0x06] = m.parameter_byte;
    for (std::uint32_t t = 0; t < 3; ++t) {
        const std::uint32_t at = p + 0x0C + 24 * t;
        bch_patch(b.image, bch_content, at, m.coordinator_raw[t]);
        for (std::uint32_t k = 0; k < 5; ++k) {
            bch_patch(b.image, bch_content, at + 4 + 4 * k,
                      std::bit_cast<std::uint32_t>(m.coordinators[t][k]));
        }
    }
    u16(p + 0x54, m.light_set);
    u16(p + 0x56, m.fog);
    for (std::uint32_t k = 0; k < 5; ++k) {
        for (std::uint32_t ch = 0; ch < 4; ++ch) {
            c[p + 0x58 + 4 * k + ch] = m.colours[k][ch];
        }
    }
    bch_patch(b.image, bch_content, p + 0x88, std::bit_cast<std::uint32_t>(m.parameter_float));
    for (std::uint32_t j = 0; j < 6; ++j) {
        bch_patch(b.image, bch_content, p + 0x8C + 4 * j, m.words[j]);
    }
    for (std::uint32_t k = 0; k < 3; ++k) {
        c[p + 0xA5 + k] = m.mode_bytes[k];
        bch_patch(b.image, bch_content, p + 0xA8 + 8 * k, m.embedded[k].first);
        bch_patch(b.image, bch_content, p + 0xAC + 8 * k, m.embedded[k].second);
    }
    pica_commands frag;
    for (const auto& [reg, value] : m.fragment_registers) {
        frag.put(reg, value);
    }
    for (const bch_register_write& w : m.fragment_writes) {
        frag.put(w.reg, w.value, w.byte_mask);
    }
    if (frag.words.empty()) {
        frag.put(0x040, 0);
    }
    b.list(p + 0xC8, frag.words);
    for (std::uint32_t k = 0; k < 6; ++k) {
        if (!m.lut_first[k].empty()) {
            b.name(p + 0xD4 + 4 * k, m.lut_first[k]);
        }
        if (!m.lut_second[k].empty()) {
            b.name(p + 0xEC + 4 * k, m.lut_second[k]);
        }
    }
    if (!m.further_name.empty()) {
        b.name(p + 0x104, m.further_name);
    }
    return p;
}

// Reserves the whole material table before any parameter block, so records stay contiguous and
// each block lands after it. The offsets collected in `listed` are the parameter blocks, not the
// material records, and these become the objects of entry 1.
void write_materials(bch_builder& b, const bch_model_desc& model, std::uint32_t at,
                     bch_model_marks& marks, std::vector<std::uint32_t>& listed,
                     std::vector<std::string>& listed_names) {
    const auto count = static_cast<std::uint32_t>(model.materials.size());
    const std::uint32_t table = b.reserve(bch_content, std::size_t{count} * material_size);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bch_material_desc& m = model.materials[i];
        const std::uint32_t mat = table + i * material_size;
        names.push_back(m.name);
        marks.materials.push_back(mat);
        // A material without fragment data still points at 8 zero bytes, while its mark records 0.
        std::uint32_t p = 0;
        if (m.fragment) {
            p = write_parameters(b, m);
            marks.parameters.push_back(p);
        } else {
            p = b.reserve(bch_content, 8);
            marks.parameters.push_back(0);
        }
        b.pointer(mat, 0, p);
        listed.push_back(p);
        listed_names.push_back(m.name);
        pica_commands cmd;
        // The texture config and each nonzero sampler (units 0-2 at 0x083, 0x093 and 0x09B) are
        // written, followed by any extra words. An empty result becomes one 0x040 write with mask
        // 0.
        if (m.texture_config_written) {
            cmd.put(0x080, m.texture_config);
        }
        const std::uint32_t samplers[3] = {0x083, 0x093, 0x09B};
        for (int t = 0; t < 3; ++t) {
            if (m.samplers[t] != 0) {
                cmd.put(samplers[t], m.samplers[t]);
            }
        }
        cmd.words.insert(cmd.words.end(), m.extra_list_words.begin(), m.extra_list_words.end());
        if (cmd.words.empty()) {
            cmd.put(0x040, 0, 0);
        }
        b.list(mat + 0x10, cmd.words);
        for (std::uint32_t t = 0; t < 3; ++t) {
            if (!m.textures[t].empty()) {
                b.name(mat + 0x48 + 4 * t, m.textures[t]);
            }
        }
        b.name(mat + 0x54, m.name);
    }
    b.pointer(at + 0x34, 0, table);
    bch_patch(b.image, bch_content, at + 0x38, count);
    b.pointer(at + 0x3C, 0, b.dictionary(names));
}

// The bone count is always written at 0x74. With zero bones no table or dictionary exists and both
// pointers stay 0.
void write_bones(bch_builder& b, const bch_model_desc& model, std::uint32_t at,
                 bch_model_marks& marks) {
    const auto count = static_cast<std::uint32_t>(model.bones.size());
    bch_patch(b.image, bch_content, at + 0x74, count);
    if (count == 0) {
        return;
    }
    const std::uint32_t table = b.reserve(bch_content, std::size_t{count} * bone_size);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bch_bone_desc& bone = model.bones[i];
        const std::uint32_t bat = table + i * bone_size;
        marks.bones.push_back(bat);
        names.push_back(bone.name);
        bch_patch(b.image, bch_content, bat, bone.flags);
        // The parent is truncated to 16 bits, and the upper half of the word stays 0.
        bch_patch(b.image, bch_content, bat + 4, static_cast<std::uint16_t>(bone.parent));
        auto floats = [&](std::uint32_t off, const float* v, int n) {
            for (int k = 0; k < n; ++k) {
                bch_patch(b.image, bch_content, bat + off + 4 * k,
                          std::bit_cast<std::uint32_t>(v[k]));
            }
        };
        floats(0x08, bone.scale.data(), 3);
        floats(0x14, bone.rotation.data(), 3);
        floats(0x20, bone.translation.data(), 3);
        floats(0x2C, bone.inverse_bind.data(), 12);
        b.name(bat + 0x5C, bone.name);
    }
    b.pointer(at + 0x70, 0, table);
    b.pointer(at + 0x78, 0, b.dictionary(names));
}

// Writes a 152-byte model record with flags and scaling in the first two bytes and an identity 3x4
// matrix from +4. After the record come materials, bones, a node visibility bitmap, the name, the
// node dictionary and the meshes, in that order.
std::uint32_t write_model(bch_builder& b, const bch_model_desc& model, bch_model_marks& marks,
                          std::vector<std::uint32_t>& materials,
                          std::vector<std::string>& material_names) {
    const std::uint32_t at = b.reserve(bch_content, model_size);
    marks.model = at;
    byte_vec& c = b.image.sections[bch_content];
    c[at] = model.flags;
    c[at + 1] = model.scaling;
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (std::uint32_t k = 0; k < 12; ++k) {
        bch_patch(b.image, bch_content, at + 4 + 4 * k, std::bit_cast<std::uint32_t>(identity[k]));
    }
    write_materials(b, model, at, marks, materials, material_names);
    write_bones(b, model, at, marks);

    const auto nodes = static_cast<std::uint32_t>(model.nodes.size());
    // Bit n is set when node n is visible, and nodes beyond `hidden` count as visible. Ten nodes
    // with only node 3 hidden give the bytes 0xF7 and 0x03.
    byte_vec bitmap((nodes + 7) / 8, 0);
    for (std::uint32_t n = 0; n < nodes; ++n) {
        if (n >= model.hidden.size() || !model.hidden[n]) {
            bitmap[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
        }
    }
    b.pointer(at + 0x7C, 0, b.append(bch_content, bitmap));
    // The node count is stored twice, at 0x80 and at 0x88.
    bch_patch(b.image, bch_content, at + 0x80, nodes);
    b.name(at + 0x84, model.name);
    bch_patch(b.image, bch_content, at + 0x88, nodes);
    b.pointer(at + 0x8C, 0, b.dictionary(model.nodes));

    const auto meshes = static_cast<std::uint32_t>(model.meshes.size());
    const std::uint32_t table = b.reserve(bch_content, std::size_t{meshes} * mesh_size);
    b.pointer(at + 0x40, 0, table);
    bch_patch(b.image, bch_content, at + 0x44, meshes);
    for (std::uint32_t i = 0; i < meshes; ++i) {
        marks.meshes.push_back(table + i * mesh_size);
        write_mesh(b, model.meshes[i], table + i * mesh_size, marks);
    }
    return at;
}

// Each shader object holds a pointer to its program bytes and their size; together they form entry
// 2.
void write_shaders(bch_builder& b, const bch_extras& extras) {
    std::vector<std::uint32_t> objects;
    std::vector<std::string> names;
    for (const auto& s : extras.shaders) {
        const std::uint32_t obj = b.reserve(bch_content, 8);
        const std::uint32_t program = b.append(bch_content, s.program);
        b.pointer(obj, 0, program);
        bch_patch(b.image, bch_content, obj + 4, static_cast<std::uint32_t>(s.program.size()));
        objects.push_back(obj);
        names.push_back(s.name);
        b.image.marks.shader_objects.push_back(obj);
    }
    b.entry(2, objects, names);
}

// Each LUT object holds a descriptor pointer, a table count and a name. Each 16-byte descriptor
// holds flags, a list descriptor at +4 and a name at +12. Its list selects index 0 through 0x1C5
// and sends the entries through 0x1C8 when there are any. A set with no tables keeps a zero
// pointer. The sets form entry 4.
void write_luts(bch_builder& b, const bch_extras& extras) {
    std::vector<std::uint32_t> objects;
    std::vector<std::string> names;
    for (const auto& set : extras.lut_sets) {
        const std::uint32_t obj = b.reserve(bch_content, 12);
        const auto tables = static_cast<std::uint32_t>(set.tables.size());
        bch_patch(b.image, bch_content, obj + 4, tables);
        b.name(obj + 8, set.name);
        if (tables != 0) {
            const std::uint32_t desc = b.reserve(bch_content, std::size_t{tables} * 16);
            b.pointer(obj, 0, desc);
            for (std::uint32_t t = 0; t < tables; ++t) {
                const bch_lut_table_desc& table = set.tables[t];
                const std::uint32_t d = desc + 16 * t;
                bch_patch(b.image, bch_content, d, table.flags);
                pica_commands cmd;
                cmd.put(0x1C5, 0);
                if (!table.entries.empty()) {
                    cmd.put(0x1C8, table.entries);
                }
                b.image.marks.lut_lists.push_back(b.list(d + 4, cmd.words));
                b.name(d + 12, table.name);
            }
        }
        objects.push_back(obj);
        names.push_back(set.name);
        b.image.marks.lut_sets.push_back(obj);
    }
    b.entry(4, objects, names);
}

} // namespace

bch_image bch_plan(const std::vector<bch_model_desc>& models, const bch_extras& extras) {
    bch_image image;
    bch_builder b(image);
    // The first 180 content bytes are the entry slots that entry() and texture code fill later;
    // everything else is placed after them.
    b.reserve(bch_content, 180);
    std::vector<std::uint32_t> objects;
    std::vector<std::string> names;
    std::vector<std::uint32_t> materials;
    std::vector<std::string> material_names;
    for (const auto& model : models) {
        b.image.marks.models.emplace_back();
        objects.push_back(
            write_model(b, model, b.image.marks.models.back(), materials, material_names));
        names.push_back(model.name);
    }
    b.entry(0, objects, names);
    b.entry(1, materials, material_names);
    write_shaders(b, extras);
    write_luts(b, extras);
    return image;
}

// The header takes 56 bytes, which holds the magic, two compatibility bytes, a zero half, five
// offsets, five lengths and 8 zero bytes. Section 4 is the relocation table at 4 bytes per record.
// section must be 0 to 4, since the loop returns only on a match. Example: 200 content bytes start
// at 64, and an empty command section then starts at align(264, 4), which is 264.
std::uint32_t bch_section_offset(const bch_image& image, int section) {
    auto length = [&](int s) {
        return static_cast<std::uint32_t>(s < 4 ? image.sections[s].size()
                                                : image.relocations.size() * 4);
    };
    // Non-empty sections start on 16 bytes, empty ones on 4 (and take no room).
    std::uint32_t at = 56;
    for (int s = 0;; ++s) {
        const std::uint32_t start = align(at, length(s) != 0 ? 16 : 4);
        if (s == section) {
            return start;
        }
        at = start + length(s);
    }
}

byte_vec bch_bytes(const bch_image& image) {
    byte_vec out;
    put_u32(out, image.magic);
    put_u8(out, image.compatibility[0]);
    put_u8(out, image.compatibility[1]);
    put_u16(out, 0);
    std::array<std::uint32_t, 5> offsets{};
    std::array<std::uint32_t, 5> lengths{};
    for (int s = 0; s < 5; ++s) {
        // Overrides change only the values in the header; the bytes below are still laid at the
        // computed offsets.
        offsets[s] = image.offset_override[s].value_or(bch_section_offset(image, s));
        const auto natural = static_cast<std::uint32_t>(s < 4 ? image.sections[s].size()
                                                              : image.relocations.size() * 4);
        lengths[s] = image.length_override[s].value_or(natural);
    }
    for (std::uint32_t v : offsets) {
        put_u32(out, v);
    }
    for (std::uint32_t v : lengths) {
        put_u32(out, v);
    }
    put_zeros(out, 8);
    for (int s = 0; s < 5; ++s) {
        const std::uint32_t at = bch_section_offset(image, s);
        // Pads with zeros up to the section's start.
        out.resize(at, 0);
        if (s < 4) {
            put_bytes(out, image.sections[s]);
        } else {
            for (const bch_relocation& r : image.relocations) {
                // Each relocation record is its kind shifted to bit 25 ORed with its location.
                put_u32(out, r.kind << 25 | r.location);
            }
        }
    }
    return out;
}

byte_vec bch_build(const std::vector<bch_model_desc>& models, const bch_extras& extras) {
    return bch_bytes(bch_plan(models, extras));
}

// Kinds 0-3 point into content and all others into the command section; kind 1 locations are byte
// offsets, and all others are word indices. Returns the first match. The pointer becomes invalid
// once the relocation vector changes.
bch_relocation* bch_find_relocation(bch_image& image, int section, std::uint32_t offset) {
    for (bch_relocation& r : image.relocations) {
        const bool content = r.kind <= 3;
        const int source = content ? bch_content : bch_command;
        const std::uint32_t at = r.kind == 1 ? r.location : r.location * 4;
        if (source == section && at == offset) {
            return &r;
        }
    }
    return nullptr;
}

bool bch_drop_relocation(bch_image& image, int section, std::uint32_t offset) {
    bch_relocation* r = bch_find_relocation(image, section, offset);
    if (r == nullptr) {
        return false;
    }
    // Converts the found pointer back to an index so that exactly that record is erased.
    image.relocations.erase(image.relocations.begin() + (r - image.relocations.data()));
    return true;
}

void bch_patch(bch_image& image, int section, std::uint32_t offset, std::uint32_t value) {
    byte_vec& s = image.sections[section];
    // Patching past the end grows the section with zeros, so a word can be written before its
    // space was reserved.
    if (s.size() < offset + 4) {
        s.resize(offset + 4, 0);
    }
    patch_u32(s, offset, value);
}

// Flattens the positions into one attribute as x, y, z per vertex and fixes the vertex count to
// the number of positions, even when the indices use fewer.
bch_mesh_desc bch_triangle_mesh(const std::vector<std::array<float, 3>>& positions,
                                const std::vector<std::uint32_t>& indices) {
    bch_mesh_desc mesh;
    bch_attribute pos;
    for (const auto& p : positions) {
        pos.values.insert(pos.values.end(), p.begin(), p.end());
    }
    mesh.attributes.push_back(pos);
    mesh.vertex_count = static_cast<std::uint32_t>(positions.size());
    bch_submesh_desc sub;
    sub.indices = indices;
    mesh.submeshes.push_back(sub);
    return mesh;
}

// Puts texture 0's name, texture config 1 and sampler 0x2200 on unit 0, plus coordinators {1, 1,
// 0, 0, 0}, into the material. The fixed register list is followed by five stage blocks, each
// setting its first register to 0x000F000F and the next four to 0.
bch_material_desc bch_preview_material(std::string name, std::string texture) {
    bch_material_desc m;
    m.name = std::move(name);
    m.textures[0] = std::move(texture);
    m.texture_config = 0x1;
    m.samplers = {0x2200, 0, 0};
    for (auto& c : m.coordinators) {
        c = {1, 1, 0, 0, 0};
    }
    m.fragment_registers = {{0x040, 0},          {0x100, 0xE40100},   {0x101, 0x01010000},
                            {0x104, 0x10},       {0x107, 0x1F41},     {0x0E0, 0},
                            {0x0FD, 0},          {0x0C0, 0x00030003}, {0x0C1, 0},
                            {0x0C2, 0x00010001}, {0x0C3, 0},          {0x0C4, 0}};
    for (std::uint32_t stage : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u}) {
        m.fragment_registers.emplace_back(stage, 0x000F000Fu);
        for (std::uint32_t k = 1; k < 5; ++k) {
            m.fragment_registers.emplace_back(stage + k, 0u);
        }
    }
    return m;
}

// Removes every earlier write of reg from both lists, then appends a full write for mask 0xF or a
// masked write for other nonzero masks. Mask 0 therefore just removes the register. The new write
// goes last, and write_parameters emits full writes before masked ones.
void bch_set_fragment_register(bch_material_desc& m, std::uint32_t reg, std::uint32_t value,
                               std::uint32_t byte_mask) {
    std::erase_if(m.fragment_registers, [&](const auto& w) { return w.first == reg; });
    std::erase_if(m.fragment_writes, [&](const bch_register_write& w) { return w.reg == reg; });
    if (byte_mask == 0xF) {
        m.fragment_registers.emplace_back(reg, value);
    } else if (byte_mask != 0) {
        m.fragment_writes.push_back({reg, value, byte_mask});
    }
}

} // namespace kr_test
