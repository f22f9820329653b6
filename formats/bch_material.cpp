#include "formats/bch_material.h"

#include <algorithm>

namespace {

constexpr std::size_t material_size = 88;
constexpr std::size_t parameter_size = 208;
constexpr std::size_t parameter_lut_names_size = 260;
constexpr std::size_t parameter_further_name_size = 264;
constexpr std::size_t bone_size = 100;

constexpr std::uint32_t sampler_registers[3] = {0x083, 0x093, 0x09B};
constexpr std::uint32_t stage_registers[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr std::uint32_t lut_input_first = 0x1D0;
constexpr std::uint32_t lut_index_register = 0x1C5;
constexpr std::uint32_t lut_data_first = 0x1C8;
constexpr std::uint32_t lut_data_last = 0x1CF;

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

bool read_floats(const kr_bch_container& c, std::size_t off, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        if (!kr_bch_load_float(c.file, off + 4 * static_cast<std::size_t>(i), out[i]) ||
            !kr_bch_bounded(out[i])) {
            return false;
        }
    }
    return true;
}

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

int read_parameters(kr_bch_container& c, std::uint32_t p, bool skinned, kr_bch_material& m) {
    const kr_bytes f = c.file;
    for (int t = 0; t < 3; ++t) {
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
    if (s.draw_count != 0) {
        return kr_bch_unsupported;
    }
    if (skinned) {
        m.uniforms = kr_bch_container_uniforms(s);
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
        for (int w = 0; w < 3; ++w) {
            std::uint32_t value = 0;
            std::uint32_t header = 0;
            const std::size_t at = p + 0xA8 + 8 * static_cast<std::size_t>(w);
            if (!kr_load_u32le(f, at, value) || !kr_load_u32le(f, at + 4, header)) {
                return kr_bch_invalid;
            }
            const std::uint32_t reg = header & 0xFFFF;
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
    m.has_fragment = 1;
    return kr_bch_ok;
}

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
    if (s.masks[kr_pica_reg::texture_config] != 0xFFFFFFFF) {
        return kr_bch_invalid;
    }
    if (s.draw_count != 0) {
        return kr_bch_unsupported;
    }
    m.texture_config = s.values[kr_pica_reg::texture_config];
    for (int t = 0; t < 3; ++t) {
        if (const int rc =
                optional_name(c, at + 0x48 + 4 * static_cast<std::size_t>(t), m.textures[t]);
            rc != kr_bch_ok) {
            return rc;
        }
        m.samplers[t] = pair(s, sampler_registers[t]);
    }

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
    if (!kr_load_u32le(c.file, model + 0x38, count)) {
        return kr_bch_invalid;
    }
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
        b.parent = static_cast<std::int16_t>(parent);
        const bool parent_ok = b.parent == -1 || (b.parent >= 0 && std::uint32_t(b.parent) < i);
        kr_bch_name expected;
        int rc = kr_bch_invalid;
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

bool read_luts(const kr_bch_container& c, const kr_bch_entry& entry, std::vector<kr_bch_lut>& out) {
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t object = 0;
        std::uint32_t descriptors = 0;
        std::uint32_t tables = 0;
        kr_bch_name set_name;
        kr_bch_name listed_name;
        if (kr_bch_container_object(c, entry, i, 12, object) != kr_bch_ok ||
            !kr_load_u32le(c.file, object + 4, tables) ||
            kr_bch_container_name(c, object + 8, set_name) != kr_bch_ok ||
            kr_bch_container_dictionary_name(c, entry.dictionary, i, listed_name) != kr_bch_ok ||
            !kr_bch_name_equal(set_name, listed_name)) {
            return false;
        }
        if (tables == 0) {
            continue;
        }
        if (kr_bch_container_pointer(c, object, kr_bch_section_content, std::size_t{tables} * 16,
                                     descriptors) != kr_bch_ok) {
            return false;
        }
        for (std::uint32_t t = 0; t < tables; ++t) {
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
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t object = 0;
        std::uint32_t tables = 0;
        if (kr_bch_container_object(c, entry, i, 12, object) != kr_bch_ok ||
            !kr_load_u32le(c.file, object + 4, tables) || tables > kr_bch_lut_set_limit ||
            tables > kr_bch_lut_total_limit - total) {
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
