/*
 * Decodes a model's materials, skeleton, shaders and lookup-table sets from an opened container,
 * and reduces one decoded material to a single-texture preview. Each material record must carry
 * the same name as its dictionary node and point at a parameter object that the content index's
 * materials entry also lists. The record's command list gives the texture enables and sampler
 * words; a second command list in the parameter object gives the combiner and fragment registers.
 * The decoders take a content index already validated by kr_bch_container_index and read pointers
 * and names only through the container's relocation-checked helpers. kr_bch_material_preview works
 * only on what kr_bch_material_decode stored, and it checks that every register bit it interprets
 * was written before it tests any value.
 */
#include "formats/bch_material.h"

#include <algorithm>
#include <iterator>

namespace {

// Stride of one material record; the name pointer at 0x54 is its last field read.
constexpr std::size_t material_size = 88;
// Bytes the parameter object must have left in the content section before its fragment data is
// read: 0xC8 + 8 = 0xD0 = 208, which ends at the command-list descriptor.
constexpr std::size_t parameter_size = 208;
// 0xEC + 6 * 4 = 0x104 = 260: the end of the second group of six lookup-table name pointers.
constexpr std::size_t parameter_lut_names_size = 260;
// 0x104 + 4 = 0x108 = 264: the end of the further name pointer.
constexpr std::size_t parameter_further_name_size = 264;
constexpr std::size_t bone_size = 100;

// Sampler parameter register of texture units 0, 1 and 2, in unit order.
constexpr std::uint32_t sampler_registers[3] = {0x083, 0x093, 0x09B};
// First register of each of the six combiner stages; a stage's five registers follow one another,
// and read_parameters reads base + 0 to base + 4.
constexpr std::uint32_t stage_registers[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr std::uint32_t lut_input_first = 0x1D0;
constexpr std::uint32_t lut_index_register = 0x1C5;
constexpr std::uint32_t lut_data_first = 0x1C8;
constexpr std::uint32_t lut_data_last = 0x1CF;

// Keeps only the bits that a write actually covered, so a bit that was never written reads as 0
// and covers() can later tell known bits from unknown ones.
kr_bch_reg_pair pair(const kr_pica_command_state& s, std::uint32_t reg) {
    return {s.values[reg] & s.masks[reg], s.masks[reg]};
}

// A name that may be left out: no relocation means absent.
int optional_name(const kr_bch_container& c, std::size_t word, kr_bch_name& out) {
    out = kr_bch_name{};
    if (kr_bch_container_relocation_at(c, word) == nullptr) {
        return kr_bch_ok;
    }
    return kr_bch_container_name(c, word, out);
}

// Lookup-table reference names are only hints for the lighting code: anything
// unreadable leaves the record empty.
void hint_name(const kr_bch_container& c, std::size_t word, kr_bch_name& out) {
    if (kr_bch_container_name(c, word, out) != kr_bch_ok) {
        out = kr_bch_name{};
    }
}

// Reads n consecutive floats 4 bytes apart. On failure out is left partly filled, so callers treat
// the whole record as rejected.
bool read_floats(const kr_bch_container& c, std::size_t off, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        if (!kr_bch_load_float(c.file, off + 4 * static_cast<std::size_t>(i), out[i]) ||
            !kr_bch_bounded(out[i])) {
            return false;
        }
    }
    return true;
}

// Linear scan over the entry's object pointers. An object that fails to resolve is skipped rather
// than reported, so the only effect of a failure is a false result.
bool listed(const kr_bch_container& c, const kr_bch_entry& entry, std::uint32_t object) {
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t listed_object = 0;
        if (kr_bch_container_object(c, entry, i, 0, listed_object) == kr_bch_ok &&
            listed_object == object) {
            return true;
        }
    }
    return false;
}

// Reads the parameter object at p. The caller has checked that 208 bytes remain in the content
// section, and that check keeps the unchecked f[] reads of the colours (ending at 0x6C) and the
// mode bytes (ending at 0xA8) inside the file.
int read_parameters(kr_bch_container& c, std::uint32_t p, bool skinned, kr_bch_material& m) {
    const kr_bytes f = c.file;
    for (int t = 0; t < 3; ++t) {
        // Three coordinators of 24 bytes from 0x0C: a raw word and then five floats. For example,
        // unit 2 starts at p + 0x3C.
        const std::size_t at = p + 0x0C + 24 * static_cast<std::size_t>(t);
        kr_bch_texture_coordinator& tc = m.coordinators[t];
        float v[5] = {};
        if (!kr_load_u32le(f, at, tc.raw) || !read_floats(c, at + 4, v, 5)) {
            return kr_bch_invalid;
        }
        tc.scale_u = v[0];
        tc.scale_v = v[1];
        tc.rotation = v[2];
        tc.translate_u = v[3];
        tc.translate_v = v[4];
    }

    kr_pica_command_state s;
    if (const int rc = kr_bch_container_read_commands(c, p + 0xC8, s); rc != kr_bch_ok) {
        return rc;
    }
    // A draw inside a material's command list is not a form this decoder handles.
    if (s.draw_count != 0) {
        return kr_bch_unsupported;
    }
    if (skinned) {
        m.uniforms = kr_bch_container_uniforms(s);
        // Cannot wrap: p was resolved into the content section with at least 4 bytes remaining.
        // The optional names are read only when the object is long enough to hold their pointer
        // words.
        const std::uint32_t remaining = kr_bch_container_section_end(c, kr_bch_section_content) - p;
        if (remaining >= parameter_further_name_size) {
            hint_name(c, p + 0x104, m.further_name);
        }
        if (remaining >= parameter_lut_names_size) {
            for (int k = 0; k < 6; ++k) {
                hint_name(c, p + 0xD4 + 4 * static_cast<std::size_t>(k), m.lut_first_names[k]);
                hint_name(c, p + 0xEC + 4 * static_cast<std::size_t>(k), m.lut_second_names[k]);
            }
        }
        // Three raw commands of 8 bytes (value, then header) at 0xA8. Only those that write one of
        // the three registers from 0x1D0 are kept.
        for (int w = 0; w < 3; ++w) {
            std::uint32_t value = 0;
            std::uint32_t header = 0;
            const std::size_t at = p + 0xA8 + 8 * static_cast<std::size_t>(w);
            if (!kr_load_u32le(f, at, value) || !kr_load_u32le(f, at + 4, header)) {
                return kr_bch_invalid;
            }
            const std::uint32_t reg = header & 0xFFFF;
            // Bits 16..30 equal to 15 mean all four bytes are enabled and there are no extra
            // parameters. For example, header 0x000F01D1 stores its value as input 1 and sets bit
            // 1 of lut_input_mask.
            if (reg >= lut_input_first && reg < lut_input_first + 3 &&
                ((header >> 16) & 0x7FFF) == 15) {
                m.lut_inputs[reg - lut_input_first] = value;
                m.lut_input_mask |= 1u << (reg - lut_input_first);
            }
        }
    }

    m.face_culling = pair(s, 0x040);
    m.colour_operation = pair(s, 0x100);
    m.blend_function = pair(s, 0x101);
    m.alpha_test = pair(s, 0x104);
    m.depth_colour_mask = pair(s, 0x107);
    m.combiner_buffer = pair(s, 0x0E0);
    m.combiner_buffer_colour = pair(s, 0x0FD);
    for (int stage = 0; stage < 6; ++stage) {
        for (std::uint32_t k = 0; k < 5; ++k) {
            m.stages[stage].regs[k] = pair(s, stage_registers[stage] + k);
        }
    }

    std::uint16_t flags = 0;
    std::uint8_t byte = 0;
    std::uint16_t light_set = 0;
    std::uint16_t fog = 0;
    if (!kr_load_u16le(f, p + 0x04, flags) || !kr_load_u8(f, p + 0x06, byte) ||
        !kr_load_u16le(f, p + 0x54, light_set) || !kr_load_u16le(f, p + 0x56, fog)) {
        return kr_bch_invalid;
    }
    m.parameter_flags = flags;
    m.parameter_byte = byte;
    m.light_set = light_set;
    m.fog = fog;
    for (int k = 0; k < 5; ++k) {
        for (int ch = 0; ch < 4; ++ch) {
            m.colours[k][ch] = f[p + 0x58 + 4 * static_cast<std::size_t>(k) + ch];
        }
    }
    // Bit j of nonzero_words is set when word j of the six at 0x8C is not zero.
    for (int j = 0; j < 6; ++j) {
        std::uint32_t word = 0;
        if (!kr_load_u32le(f, p + 0x8C + 4 * static_cast<std::size_t>(j), word)) {
            return kr_bch_invalid;
        }
        if (word != 0) {
            m.nonzero_words |= 1u << j;
        }
    }
    for (int k = 0; k < 3; ++k) {
        m.mode_bytes[k] = f[p + 0xA5 + k];
    }
    if (!read_floats(c, p + 0x88, &m.parameter_float, 1)) {
        return kr_bch_invalid;
    }
    // Set only after every read has succeeded; the preview refuses a material whose has_fragment
    // is 0.
    m.has_fragment = 1;
    return kr_bch_ok;
}

// Decodes material record i at `at`. The record's own name must equal dictionary node i + 1, and
// its parameter pointer must be one of the objects that the materials entry lists.
int read_material(kr_bch_container& c, const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                  std::uint32_t at, std::uint32_t dictionary, std::uint32_t i, bool skinned,
                  kr_bch_material& m) {
    kr_bch_name expected;
    if (const int rc = kr_bch_container_dictionary_name(c, dictionary, i, expected);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_name(c, at + 0x54, m.name); rc != kr_bch_ok) {
        return rc;
    }
    if (!kr_bch_name_equal(m.name, expected)) {
        return kr_bch_invalid;
    }

    std::uint32_t parameters = 0;
    if (const int rc = kr_bch_container_pointer(c, at, kr_bch_section_content, 4, parameters);
        rc != kr_bch_ok) {
        return rc;
    }
    if (!listed(c, index[kr_bch_entry_materials], parameters)) {
        return kr_bch_invalid;
    }

    kr_pica_command_state s;
    if (const int rc = kr_bch_container_read_commands(c, at + 0x10, s); rc != kr_bch_ok) {
        return rc;
    }
    // Every bit of the texture enable register must have been written, because unit_enabled and
    // other_units read it without checking its mask.
    if (s.masks[kr_pica_reg::texture_config] != 0xFFFFFFFF) {
        return kr_bch_invalid;
    }
    if (s.draw_count != 0) {
        return kr_bch_unsupported;
    }
    m.texture_config = s.values[kr_pica_reg::texture_config];
    for (int t = 0; t < 3; ++t) {
        // Texture names at 0x48, 0x4C and 0x50 may each be absent; an absent one stays empty with
        // present = 0.
        if (const int rc =
                optional_name(c, at + 0x48 + 4 * static_cast<std::size_t>(t), m.textures[t]);
            rc != kr_bch_ok) {
            return rc;
        }
        m.samplers[t] = pair(s, sampler_registers[t]);
    }

    // Fragment data is read only when the parameter object is long enough and its command-list
    // descriptor is relocated with kind 2 (content to command). Otherwise the material is returned
    // with only its record fields, and has_fragment is not set here.
    const kr_bch_relocation* fragment = kr_bch_container_relocation_at(c, parameters + 0xC8);
    const std::uint32_t remaining =
        kr_bch_container_section_end(c, kr_bch_section_content) - parameters;
    if (remaining >= parameter_size && fragment != nullptr && fragment->kind == 2) {
        return read_parameters(c, parameters, skinned, m);
    }
    return kr_bch_ok;
}

// A model's object table (`count` records of `size` bytes) and its dictionary,
// whose pointers stand at `at` and `at + 8`.
int table_and_dictionary(const kr_bch_container& c, std::size_t at, std::uint32_t count,
                         std::size_t size, std::uint32_t& table, std::uint32_t& dictionary) {
    // The table needs count * size bytes and the dictionary needs 12 bytes for the root plus 12
    // per object, computed in size_t.
    if (const int rc = kr_bch_container_pointer(c, at, kr_bch_section_content, count * size, table);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_pointer(c, at + 8, kr_bch_section_content,
                                                (std::size_t{count} + 1) * 12, dictionary);
        rc != kr_bch_ok) {
        return rc;
    }
    return kr_bch_container_dictionary(c, dictionary, count);
}

} // namespace

int kr_bch_material_decode(kr_bch_container& c,
                           const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                           std::uint32_t model, bool skinned, std::vector<kr_bch_material>& out) {
    out.clear();
    std::uint32_t count = 0;
    // The material count lies at 0x38, right after the table pointer at 0x34 and before the
    // dictionary pointer at 0x3C.
    if (!kr_load_u32le(c.file, model + 0x38, count)) {
        return kr_bch_invalid;
    }
    // A model without materials is refused with the same code as one with too many.
    if (count == 0 || count > kr_bch_material_limit) {
        return kr_bch_limit;
    }
    std::uint32_t table = 0;
    std::uint32_t dictionary = 0;
    if (const int rc =
            table_and_dictionary(c, model + 0x34, count, material_size, table, dictionary);
        rc != kr_bch_ok) {
        return rc;
    }
    // On any failure out is cleared, so a caller gets either every material or none.
    out.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const int rc =
                read_material(c, index, table + static_cast<std::uint32_t>(i * material_size),
                              dictionary, i, skinned, out[i]);
            rc != kr_bch_ok) {
            out.clear();
            return rc;
        }
    }
    return kr_bch_ok;
}

// Reads `count` bone records of 100 bytes through the pointers at model + 0x70 and model + 0x78. A
// count of 0 still requires both pointers to resolve and the dictionary to be valid, and then
// yields no bones.
int kr_bch_material_skeleton(const kr_bch_container& c, std::uint32_t model, std::uint32_t count,
                             std::vector<kr_bch_bone>& out) {
    out.clear();
    if (count > kr_bch_bone_limit) {
        return kr_bch_limit;
    }
    std::uint32_t table = 0;
    std::uint32_t dictionary = 0;
    if (const int rc = table_and_dictionary(c, model + 0x70, count, bone_size, table, dictionary);
        rc != kr_bch_ok) {
        return rc;
    }
    out.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = table + i * bone_size;
        kr_bch_bone& b = out[i];
        std::uint16_t parent = 0;
        std::uint16_t reserved = 0;
        if (!kr_load_u32le(c.file, at, b.flags) || !kr_load_u16le(c.file, at + 4, parent) ||
            !kr_load_u16le(c.file, at + 6, reserved)) {
            out.clear();
            return kr_bch_invalid;
        }
        // The raw 0xFFFF becomes -1, which marks a root. Any other parent must be an earlier bone,
        // so bone 0 is always a root, parents come before their children and the hierarchy cannot
        // loop.
        b.parent = static_cast<std::int16_t>(parent);
        const bool parent_ok = b.parent == -1 || (b.parent >= 0 && std::uint32_t(b.parent) < i);
        kr_bch_name expected;
        int rc = kr_bch_invalid;
        // Scale, rotation and translation are three floats each, and the inverse bind is twelve
        // floats ending at 0x5C, where the name pointer lies. Every one must be bounded.
        if (parent_ok && reserved == 0 && read_floats(c, at + 0x08, b.scale, 3) &&
            read_floats(c, at + 0x14, b.rotation, 3) &&
            read_floats(c, at + 0x20, b.translation, 3) &&
            read_floats(c, at + 0x2C, b.inverse_bind, 12)) {
            rc = kr_bch_container_name(c, at + 0x5C, b.name);
            if (rc == kr_bch_ok) {
                rc = kr_bch_container_dictionary_name(c, dictionary, i, expected);
            }
            if (rc == kr_bch_ok && !kr_bch_name_equal(b.name, expected)) {
                rc = kr_bch_invalid;
            }
        }
        if (rc != kr_bch_ok) {
            out.clear();
            return rc;
        }
    }
    return kr_bch_ok;
}

// Each shader object is at least 8 bytes: a pointer at 0 into the content section with `size`
// bytes available there, and its size at 4. Any bad object empties the result but still returns
// kr_bch_ok, so the list is all or nothing.
int kr_bch_material_shaders(const kr_bch_container& c,
                            const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                            std::vector<kr_bch_shader>& out) {
    out.clear();
    const kr_bch_entry& entry = index[kr_bch_entry_shaders];
    out.resize(entry.count);
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        kr_bch_shader& s = out[i];
        std::uint32_t object = 0;
        bool ok = kr_bch_container_object(c, entry, i, 8, object) == kr_bch_ok &&
                  kr_load_u32le(c.file, object + 4, s.size) &&
                  kr_bch_container_pointer(c, object, kr_bch_section_content, s.size, s.offset) ==
                      kr_bch_ok &&
                  kr_bch_container_dictionary_name(c, entry.dictionary, i, s.name) == kr_bch_ok;
        if (!ok) {
            out.clear();
            return kr_bch_ok;
        }
    }
    return kr_bch_ok;
}

namespace {

// Fills one table from its PICA commands; false on any malformed command or an
// entry written past the table's end.
bool walk_lut(kr_bytes words, kr_bch_lut& lut) {
    // Unlike kr_pica_walk, this walk requires every command to enable all four bytes, does not
    // limit register numbers, and ignores a tail shorter than 8 bytes.
    std::uint32_t position = 0;
    std::size_t pos = 0;
    while (words.size() - pos >= 8) {
        std::uint32_t first = 0;
        std::uint32_t header = 0;
        if (!kr_load_u32le(words, pos, first) || !kr_load_u32le(words, pos + 4, header)) {
            return false;
        }
        const kr_pica_command cmd = kr_pica_command_decode(header);
        if (cmd.byte_enable != 0xF || cmd.length > words.size() - pos) {
            return false;
        }
        for (std::uint32_t j = 0; j <= cmd.extra; ++j) {
            std::uint32_t value = first;
            if (j != 0 && !kr_load_u32le(words, pos + 4 + 4 * std::size_t{j}, value)) {
                return false;
            }
            const std::uint32_t r = cmd.consecutive ? cmd.reg + j : cmd.reg;
            // Register 0x1C5 sets the write position from its low 8 bits. Each data write stores
            // 24 bits there and moves on by one: after an index write of 0x105, the next data
            // write fills entry 5 and the one after it fills entry 6.
            if (r == lut_index_register) {
                position = value & 0xFF;
            } else if (r >= lut_data_first && r <= lut_data_last) {
                if (position >= kr_bch_lut_entries) {
                    return false;
                }
                lut.entries[position++] = value & 0xFFFFFF;
            }
        }
        pos += cmd.length;
    }
    return true;
}

// Fills out in set order and then table order. It re-reads the same table counts that
// kr_bch_material_luts summed to size out, so `next` never passes out's end.
bool read_luts(const kr_bch_container& c, const kr_bch_entry& entry, std::vector<kr_bch_lut>& out) {
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t object = 0;
        std::uint32_t descriptors = 0;
        std::uint32_t tables = 0;
        kr_bch_name set_name;
        kr_bch_name listed_name;
        // A set object is 12 bytes: a descriptor pointer at 0, the table count at 4 and the set
        // name at 8, which must match dictionary node i + 1.
        if (kr_bch_container_object(c, entry, i, 12, object) != kr_bch_ok ||
            !kr_load_u32le(c.file, object + 4, tables) ||
            kr_bch_container_name(c, object + 8, set_name) != kr_bch_ok ||
            kr_bch_container_dictionary_name(c, entry.dictionary, i, listed_name) != kr_bch_ok ||
            !kr_bch_name_equal(set_name, listed_name)) {
            return false;
        }
        // A set without tables needs no descriptor pointer.
        if (tables == 0) {
            continue;
        }
        if (kr_bch_container_pointer(c, object, kr_bch_section_content, std::size_t{tables} * 16,
                                     descriptors) != kr_bch_ok) {
            return false;
        }
        for (std::uint32_t t = 0; t < tables; ++t) {
            // Each descriptor is 16 bytes: flags, a command pointer, a word count from 1 to the
            // limit, and the table name.
            const std::size_t d = descriptors + 16 * std::size_t{t};
            kr_bch_lut& lut = out[next++];
            lut.set_name = set_name;
            std::uint32_t words = 0;
            std::uint32_t commands = 0;
            if (!kr_load_u32le(c.file, d, lut.flags) || !kr_load_u32le(c.file, d + 8, words) ||
                words == 0 || words > kr_bch_lut_word_limit ||
                kr_bch_container_name(c, d + 12, lut.table_name) != kr_bch_ok ||
                kr_bch_container_pointer(c, d + 4, kr_bch_section_command, std::size_t{words} * 4,
                                         commands) != kr_bch_ok) {
                return false;
            }
            const kr_bch_relocation* r = kr_bch_container_relocation_at(c, d + 4);
            // The pointer must come from a content-to-command relocation of kind 2. The other
            // command kinds (3) are refused here even though kr_bch_container_pointer would accept
            // them.
            if (r == nullptr || r->kind != 2) {
                return false;
            }
            if (!walk_lut(c.file.subspan(commands, std::size_t{words} * 4), lut)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

int kr_bch_material_luts(const kr_bch_container& c,
                         const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                         std::vector<kr_bch_lut>& out) {
    out.clear();
    const kr_bch_entry& entry = index[kr_bch_entry_luts];
    // The first pass sums the table counts. The subtraction keeps total from overflowing its
    // limit, and each set is also capped on its own.
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t object = 0;
        std::uint32_t tables = 0;
        if (kr_bch_container_object(c, entry, i, 12, object) != kr_bch_ok ||
            !kr_load_u32le(c.file, object + 4, tables) || tables > kr_bch_lut_set_limit ||
            tables > kr_bch_lut_total_limit - total) {
            // Problems in either pass show only as an empty result; the return value is kr_bch_ok
            // every time.
            return kr_bch_ok;
        }
        total += tables;
    }
    if (total == 0) {
        return kr_bch_ok;
    }
    out.resize(total);
    if (!read_luts(c, entry, out)) {
        out.clear();
    }
    return kr_bch_ok;
}

namespace {

// Indexed by kr_bch_material_result code. The static_assert keeps the array exactly one entry
// longer than the last code.
constexpr const char* material_messages[] = {
    "success",
    "invalid BCH material argument",
    "BCH material lacks fragment parameter metadata",
    "required BCH material register bits are unknown",
    "unsupported BCH TEV stage 0 or texture unit",
    "unsupported BCH texture coordinator",
    "unsupported BCH texture sampler",
    "unsupported BCH blend or fragment operation",
};
static_assert(std::size(material_messages) == kr_bch_material_unsupported_fragment + 1);

// A field of a register word: `width` bits from bit `shift` up.
struct bit_field {
    std::uint32_t shift = 0;
    std::uint32_t width = 0;

    // Shifts in 64 bits so that a width of 32 does not shift a 32-bit value by 32. For example,
    // {8, 3} gives mask 0x700, and applied to 0x1234 it yields 2.
    [[nodiscard]] constexpr std::uint32_t mask() const {
        return static_cast<std::uint32_t>(((std::uint64_t{1} << width) - 1) << shift);
    }
    [[nodiscard]] constexpr std::uint32_t operator()(std::uint32_t word) const {
        return (word & mask()) >> shift;
    }
};

// A whole register: all 32 bits written.
constexpr std::uint32_t complete_mask = 0xFFFFFFFF;
constexpr std::uint32_t texture_units = 3;

// Sampler parameters (0x083, 0x093, 0x09B).
namespace sampler_field {
constexpr bit_field mag_filter{1, 1};
constexpr bit_field min_filter{2, 1};
constexpr bit_field wrap_t{8, 3};
constexpr bit_field wrap_s{12, 3};
constexpr bit_field texture_type{28, 3};
} // namespace sampler_field

// Wrap codes: 0 clamp to edge, 1 clamp to border, 2 repeat, 3 mirrored repeat.
constexpr std::uint32_t wrap_border = 1;
constexpr std::uint32_t wrap_last = 3;

namespace cull_field {
constexpr bit_field mode{0, 2};
} // namespace cull_field

namespace colour_operation_field {
constexpr bit_field fragment_mode{0, 2}; // 0: the default fragment pipeline
constexpr bit_field blend_mode{8, 2};    // 1: blending rather than logic operations
} // namespace colour_operation_field

namespace blend_field {
constexpr bit_field equations{0, 16};
constexpr bit_field factors[4] = {{16, 4}, {20, 4}, {24, 4}, {28, 4}};
} // namespace blend_field

namespace alpha_test_field {
constexpr bit_field enable{0, 1};
constexpr bit_field compare{4, 3};
constexpr bit_field reference{8, 8};
} // namespace alpha_test_field

namespace depth_field {
constexpr bit_field test{0, 1};
constexpr bit_field compare{4, 3};
constexpr bit_field colour_mask{8, 4};
constexpr bit_field write{12, 1};
} // namespace depth_field

// Combiner stage registers, in kr_bch_combiner_stage::regs order.
enum stage_register : int {
    stage_source = 0,
    stage_operand = 1,
    stage_combine = 2,
    stage_constant = 3,
    stage_scale = 4,
};

namespace stage_field {
constexpr bit_field colour_source[3] = {{0, 4}, {4, 4}, {8, 4}};
constexpr bit_field alpha_source[3] = {{16, 4}, {20, 4}, {24, 4}};
constexpr bit_field colour_operand[3] = {{0, 4}, {4, 4}, {8, 4}};
constexpr bit_field alpha_operand[3] = {{12, 4}, {16, 4}, {20, 4}};
constexpr bit_field colour_operation{0, 16};
constexpr bit_field alpha_operation{16, 16};
} // namespace stage_field

enum source_code : std::uint32_t {
    source_primary = 0,
    source_fragment_primary = 1,
    source_texture0 = 3, // units 0..2 are 3..5
};

enum combine_op : std::uint32_t {
    op_replace = 0,
    op_modulate = 1,
};

namespace coordinator_field {
constexpr bit_field mode{16, 8}; // mode byte 2: non-zero projects the coordinate
} // namespace coordinator_field

enum blend_factor : std::uint32_t {
    factor_zero = 0,
    factor_one = 1,
    factor_src_alpha = 6,
    factor_one_minus_src_alpha = 7,
    factor_last = 9,
};

// The bits of each fragment register that the fragment state reads.
constexpr std::uint32_t cull_known = cull_field::mode.mask();
constexpr std::uint32_t colour_operation_known =
    colour_operation_field::fragment_mode.mask() | colour_operation_field::blend_mode.mask();
constexpr std::uint32_t alpha_test_known = alpha_test_field::enable.mask() |
                                           alpha_test_field::compare.mask() |
                                           alpha_test_field::reference.mask();
constexpr std::uint32_t depth_known = depth_field::test.mask() | depth_field::compare.mask() |
                                      depth_field::colour_mask.mask() | depth_field::write.mask();
static_assert(cull_known == 0x3 && colour_operation_known == 0x303);
static_assert(alpha_test_known == 0xFF71 && depth_known == 0x1F71);

// True when every bit of `bits` has been written.
bool covers(const kr_bch_reg_pair& r, std::uint32_t bits) {
    return (r.mask & bits) == bits;
}

// Every fragment-register bit `fragment` reads was written. Both material
// descriptions rely on it before looking at any value.
bool fragment_bits_known(const kr_bch_material& m) {
    // The blend register must be wholly known because its 16 equation bits and four 4-bit factors
    // together span all 32 bits.
    return covers(m.face_culling, cull_known) &&
           covers(m.colour_operation, colour_operation_known) &&
           covers(m.blend_function, complete_mask) && covers(m.alpha_test, alpha_test_known) &&
           covers(m.depth_colour_mask, depth_known);
}

struct sampler_mode {
    std::uint32_t wrap_s = 0;
    std::uint32_t wrap_t = 0;
    std::uint32_t mag_filter = 0;
    std::uint32_t min_filter = 0;
};

// One sampled unit's sampler register; a kr_bch_material_result.
int sampler(const kr_bch_reg_pair& r, sampler_mode& out) {
    if (!covers(r, complete_mask)) {
        return kr_bch_material_unknown_bits;
    }
    // The fields are filled before they are checked, so on an unsupported result out still holds
    // the decoded values.
    out.wrap_s = sampler_field::wrap_s(r.value);
    out.wrap_t = sampler_field::wrap_t(r.value);
    out.mag_filter = sampler_field::mag_filter(r.value);
    out.min_filter = sampler_field::min_filter(r.value);
    // Codes 4..7 are the wraps' top bits set; other texture types need cube or
    // shadow sampling.
    if (out.wrap_s == wrap_border || out.wrap_t == wrap_border || out.wrap_s > wrap_last ||
        out.wrap_t > wrap_last || sampler_field::texture_type(r.value) != 0) {
        return kr_bch_material_unsupported_sampler;
    }
    return kr_bch_material_ok;
}

// Exact comparisons: anything but the untransformed coordinate needs a matrix.
bool identity(const kr_bch_texture_coordinator& c) {
    return c.scale_u == 1 && c.scale_v == 1 && c.rotation == 0 && c.translate_u == 0 &&
           c.translate_v == 0;
}

// Factors 0 and 1 must equal factors 2 and 3, and then the pair selects a kind. For example, blend
// word 0x76760000 gives factors 6, 7, 6, 7, which is the alpha kind.
std::uint32_t blend_kind(const std::uint8_t (&f)[4]) {
    if (f[0] != f[2] || f[1] != f[3]) {
        return kr_bch_blend_factors;
    }
    if (f[0] == factor_one) {
        return f[1] == factor_zero ? kr_bch_blend_replace : kr_bch_blend_factors;
    }
    if (f[0] == factor_src_alpha && f[1] == factor_one_minus_src_alpha) {
        return kr_bch_blend_alpha;
    }
    if (f[0] == factor_src_alpha && f[1] == factor_one) {
        return kr_bch_blend_additive;
    }
    return kr_bch_blend_factors;
}

// The fragment state from known fragment registers (fragment_bits_known); 1, or 0
// when it needs logic operations, another blend equation or an unknown factor.
[[nodiscard]] int fragment(const kr_bch_material& m, kr_bch_fragment& out) {
    const std::uint32_t op = m.colour_operation.value;
    const std::uint32_t blend = m.blend_function.value;
    if (colour_operation_field::fragment_mode(op) != 0 ||
        colour_operation_field::blend_mode(op) != 1 || blend_field::equations(blend) != 0) {
        return 0;
    }
    // A factor code above 9 ends the call with 0, leaving the blend factors before it already
    // written into out.
    for (int k = 0; k < 4; ++k) {
        const std::uint32_t code = blend_field::factors[k](blend);
        if (code > factor_last) {
            return 0;
        }
        out.blend_factors[k] = static_cast<std::uint8_t>(code);
    }
    out.blend = blend_kind(out.blend_factors);
    const std::uint32_t alpha = m.alpha_test.value;
    out.alpha_test = alpha_test_field::enable(alpha);
    out.alpha_compare = alpha_test_field::compare(alpha);
    out.alpha_reference = alpha_test_field::reference(alpha);
    const std::uint32_t depth = m.depth_colour_mask.value;
    out.depth_test = depth_field::test(depth);
    out.depth_compare = depth_field::compare(depth);
    out.depth_write = depth_field::write(depth);
    out.colour_mask = depth_field::colour_mask(depth);
    out.cull = cull_field::mode(m.face_culling.value);
    return 1;
}

// Source codes 0 and 1 both count as the vertex colour.
bool vertex_colour(std::uint32_t source) {
    return source == source_primary || source == source_fragment_primary;
}

// Bit `unit` of the texture enable register.
bool unit_enabled(const kr_bch_material& m, std::uint32_t unit) {
    return bit_field{unit, 1}(m.texture_config) != 0;
}

// Stage 0 samples one enabled, named unit as argument 0 and at most modulates it
// by the vertex colour in argument 1; the unit it samples.
bool stage0_supported(const kr_bch_material& m, std::uint32_t& unit, std::uint32_t& colour_op,
                      std::uint32_t& alpha_op) {
    using namespace stage_field;
    const kr_bch_combiner_stage& s = m.stages[0];
    const std::uint32_t source = s.regs[stage_source].value;
    const std::uint32_t operand = s.regs[stage_operand].value;
    const std::uint32_t combine = s.regs[stage_combine].value;
    // Argument 0 must be a texture source, 3 to 5, for both colour and alpha. For example, source
    // 0x00030003 samples unit 0 for both and takes the vertex colour as argument 1.
    const std::uint32_t texture = colour_source[0](source);
    if (texture < source_texture0 || texture >= source_texture0 + texture_units ||
        alpha_source[0](source) != texture) {
        return false;
    }
    // Only replace (0) or modulate (1) is accepted; modulate additionally requires argument 1 to
    // be a vertex colour.
    colour_op = colour_operation(combine);
    alpha_op = alpha_operation(combine);
    if (colour_op > op_modulate || alpha_op > op_modulate) {
        return false;
    }
    if ((colour_op == op_modulate && !vertex_colour(colour_source[1](source))) ||
        (alpha_op == op_modulate && !vertex_colour(alpha_source[1](source)))) {
        return false;
    }
    // Operand 0 of arguments 0 and 1 (the plain value), and a scale register of 0.
    for (int j = 0; j < 2; ++j) {
        if (colour_operand[j](operand) != 0 || alpha_operand[j](operand) != 0) {
            return false;
        }
    }
    if (s.regs[stage_scale].value != 0) {
        return false;
    }
    unit = texture - source_texture0;
    return unit_enabled(m, unit) && m.textures[unit].present != 0;
}

} // namespace

int kr_bch_material_preview(const kr_bch_material* material, kr_bch_preview* out) {
    // out is reset before any check, so every failing result leaves a default preview behind.
    if (out != nullptr) {
        *out = kr_bch_preview{};
    }
    if (material == nullptr || out == nullptr) {
        return kr_bch_material_invalid_argument;
    }
    const kr_bch_material& m = *material;
    if (m.has_fragment == 0) {
        return kr_bch_material_no_fragment;
    }
    // Stage 0's constant is never an argument of the accepted stages.
    for (int r : {stage_source, stage_operand, stage_combine, stage_scale}) {
        if (!covers(m.stages[0].regs[r], complete_mask)) {
            return kr_bch_material_unknown_bits;
        }
    }
    if (!fragment_bits_known(m)) {
        return kr_bch_material_unknown_bits;
    }
    std::uint32_t unit = 0;
    std::uint32_t colour_op = 0;
    std::uint32_t alpha_op = 0;
    if (!stage0_supported(m, unit, colour_op, alpha_op)) {
        return kr_bch_material_unsupported_stage;
    }
    const kr_bch_texture_coordinator& coordinator = m.coordinators[unit];
    // A non-zero mode byte 2 (bits 16..23 of the raw word) or any transform other than the
    // identity is refused.
    if (coordinator_field::mode(coordinator.raw) != 0 || !identity(coordinator)) {
        return kr_bch_material_unsupported_coordinator;
    }
    sampler_mode mode;
    if (const int rc = sampler(m.samplers[unit], mode); rc != kr_bch_material_ok) {
        return rc;
    }
    kr_bch_fragment f;
    if (!fragment(m, f)) {
        return kr_bch_material_unsupported_fragment;
    }

    kr_bch_preview& p = *out;
    p.unit = unit;
    p.colour_op = colour_op;
    p.alpha_op = alpha_op;
    p.wrap_s = mode.wrap_s;
    p.wrap_t = mode.wrap_t;
    p.mag_filter = mode.mag_filter;
    p.min_filter = mode.min_filter;
    p.alpha_test = f.alpha_test;
    p.alpha_compare = f.alpha_compare;
    p.alpha_reference = f.alpha_reference;
    p.depth_test = f.depth_test;
    p.depth_compare = f.depth_compare;
    p.depth_write = f.depth_write;
    p.colour_mask = f.colour_mask;
    p.cull = f.cull;
    p.blend = f.blend;
    std::copy(std::begin(f.blend_factors), std::end(f.blend_factors), p.blend_factors);
    // The enabled units among 0 to 2 other than the sampled one. For example, texture_config bits
    // 0b101 with unit 0 give other_units 0b100.
    const std::uint32_t enabled = m.texture_config & ((1u << texture_units) - 1);
    p.other_units = enabled & ~(1u << unit);
    return kr_bch_material_ok;
}

const char* kr_bch_material_result_string(int result) {
    // Negative and too-large codes both get the generic text.
    if (result < 0 || result >= static_cast<int>(std::size(material_messages))) {
        return "unknown BCH material result";
    }
    return material_messages[result];
}
