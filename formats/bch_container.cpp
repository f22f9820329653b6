/*
 * Validates a BCH container held in memory and resolves the section-relative offsets stored in it.
 * Opening checks the header and reads five section ranges from the tables at 0x08 and 0x1C. It
 * then decodes the relocation table into a list sorted by word offset; kr_bch_container_open runs
 * both steps and empties its output on any failure. Pointer reads go through that list: a word is
 * followed only when a relocation aimed at the requested section sits exactly on it. Index
 * entries, dictionaries, names and objects build on those pointers. Command lists are replayed
 * into a kr_pica_command_state, charged against a word budget the container accumulates.
 */
#include "formats/bch_container.h"

#include "formats/limits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t bch_magic = 0x00484342; // "BCH\0"
constexpr std::uint8_t bch_compatibility = 7;

// The relocated word lies in source, at location times unit bytes from its start, and its value is
// an offset into target. Kind 0 at location 10 names content byte 40, while kind 1 at location 10
// names content byte 10 and points into the string section.
struct kind_rule {
    int source;
    std::uint32_t unit; // bytes per location step
    int target;
};

// Source section, location unit and target section of each kind the system knows.
constexpr bool kind_known(std::uint32_t kind, kind_rule& rule) {
    switch (kind) {
    case 0:
        rule = {kr_bch_section_content, 4, kr_bch_section_content};
        return true;
    case 1:
        rule = {kr_bch_section_content, 1, kr_bch_section_string};
        return true;
    case 2:
    case 3:
        rule = {kr_bch_section_content, 4, kr_bch_section_command};
        return true;
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
        rule = {kr_bch_section_command, 4, kr_bch_section_data};
        return true;
    default:
        return false;
    }
}

// -1 is never a section index, so an unknown kind matches no target in kr_bch_container_pointer.
int target_of(std::uint32_t kind) {
    kind_rule rule{};
    return kind_known(kind, rule) ? rule.target : -1;
}

bool read_u32(const kr_bch_container& c, std::size_t off, std::uint32_t& v) {
    return kr_load_u32le(c.file, off, v);
}

// Offsets come from the table at 0x08 and lengths from the one at 0x1C, four bytes per section.
// Every range must first lie inside the file. Only then are alignment, placement after the header
// and overlap checked.
int check_sections(kr_bytes file, kr_bch_container& c) {
    for (int s = 0; s < 5; ++s) {
        std::uint32_t off = 0;
        std::uint32_t len = 0;
        if (!kr_load_u32le(file, 0x08 + 4 * s, off) || !kr_load_u32le(file, 0x1C + 4 * s, len)) {
            return kr_bch_truncated;
        }
        if (!kr_range_ok(file.size(), off, len)) {
            return kr_bch_truncated;
        }
        c.sections[s] = {off, len};
    }
    for (int s = 0; s < 5; ++s) {
        const kr_bch_range r = c.sections[s];
        // Alignment holds for empty sections too; only placement after the header
        // and overlap concern the bytes a section covers.
        if (s != kr_bch_section_string && r.offset % 4 != 0) {
            return kr_bch_invalid;
        }
        if (r.length == 0) {
            continue;
        }
        if (r.offset < kr_bch_header_size) {
            return kr_bch_invalid;
        }
        for (int t = 0; t < s; ++t) {
            const kr_bch_range o = c.sections[t];
            // Half-open ranges overlap when each starts before the other ends: [0x40, 0x50) and
            // [0x4C, 0x60) collide.
            if (o.length != 0 && r.offset < o.offset + o.length && o.offset < r.offset + r.length) {
                return kr_bch_invalid;
            }
        }
    }
    return kr_bch_ok;
}

int read_relocations(kr_bch_container& c, kr_bch_kinds kinds) {
    const kr_bch_range table = c.sections[kr_bch_section_relocation];
    if (table.length % 4 != 0) {
        return kr_bch_invalid;
    }
    const std::uint32_t count = table.length / 4;
    if (count > kr_bch_relocation_limit) {
        return kr_bch_limit;
    }
    c.relocations.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t entry = 0;
        if (!read_u32(c, table.offset + 4 * i, entry)) {
            return kr_bch_truncated;
        }
        // Each entry packs a 7-bit kind into its top bits and a 25-bit location below it.
        const std::uint32_t kind = entry >> 25;
        const std::uint32_t location = entry & 0x1FFFFFF;
        kind_rule rule{};
        // A kind must be at most 40, enabled in the caller's kinds mask and described by
        // kind_known. The bound is tested first, so kr_bch_kind only sees kinds up to 40.
        if (kind > 40 || (kinds & kr_bch_kind(kind)) == 0 || !kind_known(kind, rule)) {
            return kr_bch_unsupported;
        }
        const kr_bch_range source = c.sections[rule.source];
        const std::uint64_t at = std::uint64_t{location} * rule.unit;
        // All four bytes of the relocated word must lie inside the source section.
        if (!kr_range_ok(source.length, at, 4)) {
            return kr_bch_invalid;
        }
        const std::uint32_t word_offset = source.offset + static_cast<std::uint32_t>(at);
        std::uint32_t value = 0;
        if (!read_u32(c, word_offset, value)) {
            return kr_bch_truncated;
        }
        // The value may equal the target length, pointing just past its end; resolve later decides
        // how many bytes must follow.
        if (value > c.sections[rule.target].length) {
            return kr_bch_invalid;
        }
        c.relocations.push_back({word_offset, kind});
    }
    std::sort(
        c.relocations.begin(), c.relocations.end(),
        [](const kr_bch_relocation& a, const kr_bch_relocation& b) { return a.offset < b.offset; });
    // Once sorted, neighbours closer than 4 bytes would share bytes of a patched word, so
    // duplicates and overlaps such as 0x100 and 0x102 are rejected. This also makes each offset
    // unique for kr_bch_container_relocation_at.
    for (std::size_t i = 1; i < c.relocations.size(); ++i) {
        if (c.relocations[i].offset - c.relocations[i - 1].offset < 4) {
            return kr_bch_invalid;
        }
    }
    return kr_bch_ok;
}

// No register has a location afterwards, and every uniform, all zero, counts as finite.
void reset(kr_pica_command_state& s) {
    s = kr_pica_command_state{};
    s.locations.fill(-1);
    std::memset(s.uniform_finite, 1, sizeof s.uniform_finite);
}

int write_register(kr_pica_command_state& s, std::uint32_t reg, std::uint32_t value,
                   std::uint32_t mask, std::int32_t location) {
    namespace r = kr_pica_reg;
    // A write with no mask bits changes nothing and is accepted before any of the rules below,
    // whatever the register.
    if (mask == 0) {
        return kr_bch_ok;
    }
    const bool full = mask == 0xFFFFFFFF;
    if (reg == r::draw_arrays) {
        return kr_bch_unsupported;
    }
    if (s.draw_count != 0 && (reg == r::index_buffer || reg == r::vertex_count)) {
        return kr_bch_unsupported;
    }
    const bool needs_full = reg == r::draw_elements ||
                            (reg >= r::fixed_index && reg <= r::fixed_data_last) ||
                            (reg >= r::float_uniform_index && reg <= r::float_uniform_data_last);
    if (needs_full && !full) {
        return kr_bch_unsupported;
    }

    // Only one indexed draw is allowed per list. All 32 bits of vertex count must have been
    // written, possibly over several partial writes, and the last index buffer write must have
    // been full-word, since a partial one clears its location. The primitive configuration in
    // effect at the draw is kept.
    if (reg == r::draw_elements) {
        if (value != 1 || s.draw_count != 0) {
            return kr_bch_unsupported;
        }
        if (s.masks[r::vertex_count] != 0xFFFFFFFF || s.locations[r::index_buffer] < 0) {
            return kr_bch_invalid;
        }
        s.draw_primitive_value = s.values[r::primitive_config];
        s.draw_primitive_mask = s.masks[r::primitive_config];
        s.draw_count = 1;
        s.draw_location = location;
    } else if (reg == r::fixed_index) {
        if ((value & 0xF) >= kr_bch_fixed_attribute_count) {
            return kr_bch_unsupported;
        }
        s.fixed_index = value & 0xF;
        s.fixed_word = 0;
        s.fixed_index_written = 1;
    } else if (reg >= r::fixed_data_first && reg <= r::fixed_data_last) {
        if (!s.fixed_index_written || s.fixed_index >= kr_bch_fixed_attribute_count) {
            return kr_bch_unsupported;
        }
        s.fixed[s.fixed_index][s.fixed_word] = value;
        // Three data words fill one fixed attribute, then the index moves on. With index 2, the
        // third word sets bit 2 of fixed_present and selects attribute 3. Writing past the last
        // attribute fails on the next data word.
        if (++s.fixed_word == 3) {
            s.fixed_present |= 1u << s.fixed_index;
            s.fixed_word = 0;
            ++s.fixed_index;
        }
    } else if (reg == r::float_uniform_index) {
        // Bit 31 of the index write must be set, and its low 8 bits pick the uniform.
        if ((value & 0x80000000u) == 0) {
            return kr_bch_unsupported;
        }
        if ((value & 0xFF) >= kr_bch_uniform_count) {
            return kr_bch_invalid;
        }
        s.uniform_index = value & 0xFF;
        s.uniform_component = 0;
        s.uniform_index_written = 1;
    } else if (reg >= r::float_uniform_data_first && reg <= r::float_uniform_data_last) {
        if (!s.uniform_index_written || s.uniform_index >= kr_bch_uniform_count) {
            return kr_bch_invalid;
        }
        const std::uint32_t u = s.uniform_index;
        const std::uint32_t component = 3 - s.uniform_component; // words arrive w, z, y, x
        const float f = std::bit_cast<float>(value);
        // Uniforms 6 to 8 must pass kr_bch_bounded and are also copied into uniform_678.
        if (u >= 6 && u <= 8) {
            if (!kr_bch_bounded(f)) {
                return kr_bch_invalid;
            }
            s.uniform_678[u - 6][component] = f;
        }
        s.uniforms[u][component] = f;
        // The finite flag is recomputed from all four components on every word, so a partly
        // written uniform reflects its current mix of new and old values.
        s.uniform_finite[u] = std::isfinite(s.uniforms[u][0]) && std::isfinite(s.uniforms[u][1]) &&
                              std::isfinite(s.uniforms[u][2]) && std::isfinite(s.uniforms[u][3]);
        // Four words complete a uniform and advance the index. With index 6, words a, b, c, d give
        // uniforms[6] = (d, c, b, a) and leave index 7.
        if (++s.uniform_component == 4) {
            if (u >= 6 && u <= 8) {
                s.uniform_678_complete |= 1u << (u - 6);
            }
            s.uniform_component = 0;
            ++s.uniform_index;
        }
    } else if (reg == r::primitive_config) {
        ++s.primitive_writes;
    }

    // Only masked bits change: an old value 0x12345678 written with 0xAABBCCDD under mask
    // 0x0000FFFF becomes 0x1234CCDD. Masks accumulate, and a location is kept only for a full-word
    // write, so a later partial write makes raw pointer lookups through this register fail.
    s.values[reg] = (value & mask) | (s.values[reg] & ~mask);
    s.masks[reg] |= mask;
    s.locations[reg] = full ? location : -1;
    return kr_bch_ok;
}

} // namespace

kr_bch_uniform_state kr_bch_container_uniforms(const kr_pica_command_state& s) {
    kr_bch_uniform_state u;
    std::memcpy(u.uniforms, s.uniforms, sizeof u.uniforms);
    std::memcpy(u.finite, s.uniform_finite, sizeof u.finite);
    // Keeps the bits that were both written and set: value 0b1010 under mask 0b0011 gives
    // bool_known 0b0010 and bool_mask 0b0011.
    u.bool_known = static_cast<std::uint16_t>(s.values[kr_pica_reg::bool_uniforms] &
                                              s.masks[kr_pica_reg::bool_uniforms]);
    u.bool_mask = static_cast<std::uint16_t>(s.masks[kr_pica_reg::bool_uniforms]);
    return u;
}

// Bit 23 is the sign, bits 16 to 22 a 7-bit exponent biased by 63, and the low 16 bits the
// mantissa; exponent 127 is refused. Exponent 0 scales the mantissa by 2^-78, continuing the step
// size of exponent 1. For example, 0x3F0000 decodes to 1.0 and 0xBF8000 to -1.5.
bool kr_bch_float24(std::uint32_t bits, float& out) {
    const std::uint32_t exponent = (bits >> 16) & 0x7F;
    const std::uint32_t mantissa = bits & 0xFFFF;
    if (exponent == 127) {
        return false;
    }
    double v = 0.0;
    if (exponent == 0) {
        v = std::ldexp(static_cast<double>(mantissa), -16 - 62);
    } else {
        v = std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -16),
                       static_cast<int>(exponent) - 63);
    }
    out = static_cast<float>((bits & 0x800000) ? -v : v);
    return true;
}

bool kr_bch_name_equal(const kr_bch_name& a, const kr_bch_name& b) {
    return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

int kr_bch_container_open_sections(kr_bytes file, kr_bch_container& out) {
    // The output is cleared first so that every failure leaves an empty container.
    out = kr_bch_container{};
    if (file.data() == nullptr) {
        return kr_bch_invalid_argument;
    }
    if (file.size() > kr_file_limit) {
        return kr_bch_limit;
    }
    if (file.size() < kr_bch_header_size) {
        return kr_bch_truncated;
    }
    std::uint32_t magic = 0;
    if (!kr_load_u32le(file, 0, magic) || magic != bch_magic) {
        return kr_bch_invalid;
    }
    if (file[4] != bch_compatibility || file[5] != bch_compatibility) {
        return kr_bch_unsupported;
    }
    kr_bch_container c;
    c.file = file;
    if (const int rc = check_sections(file, c); rc != kr_bch_ok) {
        return rc;
    }
    out = c;
    return kr_bch_ok;
}

int kr_bch_container_read_relocations(kr_bch_container& c, kr_bch_kinds kinds) {
    c.relocations.clear();
    int rc = kr_bch_ok;
    try {
        rc = read_relocations(c, kinds);
    } catch (const std::bad_alloc&) {
        rc = kr_bch_no_memory;
    }
    // On any failure, allocation failure included, the relocation list is left empty rather than
    // partly filled.
    if (rc != kr_bch_ok) {
        c.relocations = {};
    }
    return rc;
}

// Runs both opening steps in order; out receives the container only when both succeed and is reset
// on either failure.
int kr_bch_container_open(kr_bytes file, kr_bch_kinds kinds, kr_bch_container& out) {
    kr_bch_container c;
    if (const int rc = kr_bch_container_open_sections(file, c); rc != kr_bch_ok) {
        out = kr_bch_container{};
        return rc;
    }
    if (const int rc = kr_bch_container_read_relocations(c, kinds); rc != kr_bch_ok) {
        out = kr_bch_container{};
        return rc;
    }
    out = std::move(c);
    return kr_bch_ok;
}

std::uint32_t kr_bch_container_section_end(const kr_bch_container& c, int section) {
    return c.sections[section].offset + c.sections[section].length;
}

const kr_bch_relocation* kr_bch_container_relocation_at(const kr_bch_container& c,
                                                        std::size_t offset) {
    // Binary search relies on the offset order that read_relocations sorted into. Only an exact
    // offset counts, so a word lying inside another relocated word is not found.
    const auto it = std::lower_bound(
        c.relocations.begin(), c.relocations.end(), offset,
        [](const kr_bch_relocation& r, std::size_t off) { return r.offset < off; });
    if (it == c.relocations.end() || it->offset != offset) {
        return nullptr;
    }
    return &*it;
}

namespace {

int resolve(const kr_bch_container& c, std::size_t word_offset, int target, std::size_t min_size,
            std::uint32_t& out) {
    std::uint32_t value = 0;
    if (!read_u32(c, word_offset, value)) {
        return kr_bch_invalid;
    }
    const kr_bch_range t = c.sections[target];
    // Written as a subtraction so the sum cannot overflow. With a target length of 0x100, value
    // 0xF0 leaves 0x10 bytes and fails a min_size of 0x20. The result is an absolute file offset.
    if (value > t.length || min_size > t.length - value) {
        return kr_bch_invalid;
    }
    out = t.offset + value;
    return kr_bch_ok;
}

} // namespace

int kr_bch_container_pointer(const kr_bch_container& c, std::size_t word_offset, int target,
                             std::size_t min_size, std::uint32_t& out) {
    const kr_bch_relocation* r = kr_bch_container_relocation_at(c, word_offset);
    // A word whose value happens to be in range is still refused unless a relocation of a kind
    // aimed at target sits exactly on it.
    if (r == nullptr || target_of(r->kind) != target) {
        return kr_bch_invalid;
    }
    return resolve(c, word_offset, target, min_size, out);
}

int kr_bch_container_raw_pointer(const kr_bch_container& c, std::int32_t location,
                                 std::uint32_t kind, std::size_t min_size, std::uint32_t& out) {
    // A negative location marks a register whose last write was partial or never made.
    if (location < 0) {
        return kr_bch_invalid;
    }
    const kr_bch_relocation* r =
        kr_bch_container_relocation_at(c, static_cast<std::size_t>(location));
    // Besides matching the exact kind, only kinds that kind_known aims at the data section, 36 to
    // 40, can resolve here.
    if (r == nullptr || r->kind != kind || target_of(kind) != kr_bch_section_data) {
        return kr_bch_invalid;
    }
    return resolve(c, static_cast<std::size_t>(location), kr_bch_section_data, min_size, out);
}

int kr_bch_container_name_extent(const kr_bch_container& c, std::size_t word_offset,
                                 std::uint32_t& offset, std::uint32_t& length) {
    offset = 0;
    length = 0;
    std::uint32_t at = 0;
    if (const int rc = kr_bch_container_pointer(c, word_offset, kr_bch_section_string, 0, at);
        rc != kr_bch_ok) {
        return rc;
    }
    const std::uint32_t end = kr_bch_container_section_end(c, kr_bch_section_string);
    // The terminator must appear within both the rest of the string section and kr_bch_name_limit
    // + 1 bytes, so a name is at most kr_bch_name_limit bytes long. A pointer equal to the section
    // end gives a zero window and fails.
    const std::size_t window = std::min<std::size_t>(end - at, kr_bch_name_limit + 1);
    const void* nul = std::memchr(c.file.data() + at, 0, window);
    if (nul == nullptr) {
        return kr_bch_invalid;
    }
    offset = at;
    length =
        static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - (c.file.data() + at));
    return kr_bch_ok;
}

int kr_bch_container_name(const kr_bch_container& c, std::size_t word_offset, kr_bch_name& out) {
    out = kr_bch_name{};
    std::uint32_t at = 0;
    std::uint32_t length = 0;
    if (const int rc = kr_bch_container_name_extent(c, word_offset, at, length); rc != kr_bch_ok) {
        return rc;
    }
    std::memcpy(out.text, c.file.data() + at, length);
    out.text[length] = '\0';
    out.length = length;
    out.present = 1;
    return kr_bch_ok;
}

int kr_bch_container_dictionary(const kr_bch_container& c, std::uint32_t dictionary,
                                std::uint32_t count) {
    // A dictionary holds count + 1 nodes of 12 bytes, node 0 being the unnamed root. Count 3 needs
    // 48 bytes, which must end by the end of the content section.
    const std::uint64_t size = (std::uint64_t{count} + 1) * 12;
    if (!kr_range_ok(kr_bch_container_section_end(c, kr_bch_section_content), dictionary, size)) {
        return kr_bch_invalid;
    }
    kr_bch_name name;
    for (std::uint32_t n = 0; n <= count; ++n) {
        const std::size_t node = dictionary + 12 * std::size_t{n};
        std::uint16_t left = 0;
        std::uint16_t right = 0;
        if (!kr_load_u16le(c.file, node + 4, left) || !kr_load_u16le(c.file, node + 6, right)) {
            return kr_bch_invalid;
        }
        // Child links at node bytes 4 and 6 are node indices, so neither may exceed count. Every
        // node but the root must name a string through a relocated word at byte 8.
        if (left > count || right > count) {
            return kr_bch_invalid;
        }
        if (n != 0) {
            if (const int rc = kr_bch_container_name(c, node + 8, name); rc != kr_bch_ok) {
                return rc;
            }
        }
    }
    return kr_bch_ok;
}

int kr_bch_container_dictionary_name(const kr_bch_container& c, std::uint32_t dictionary,
                                     std::uint32_t index, kr_bch_name& out) {
    return kr_bch_container_name(c, kr_bch_dictionary_name_word(dictionary, index), out);
}

int kr_bch_container_entry_count(const kr_bch_container& c, int e, std::uint32_t& count) {
    count = 0;
    if (e < 0 || e >= kr_bch_entry_count) {
        return kr_bch_invalid;
    }
    const kr_bch_range content = c.sections[kr_bch_section_content];
    // The index holds one 12-byte record per entry at the start of the content section, with the
    // object count at byte 4.
    if (content.length < kr_bch_content_index_size ||
        !read_u32(c, content.offset + 12 * static_cast<std::size_t>(e) + 4, count)) {
        return kr_bch_invalid;
    }
    return kr_bch_ok;
}

int kr_bch_container_entry(const kr_bch_container& c, int e, bool empty_dictionary,
                           kr_bch_entry& out) {
    out = kr_bch_entry{};
    kr_bch_entry entry;
    if (const int rc = kr_bch_container_entry_count(c, e, entry.count); rc != kr_bch_ok) {
        return rc;
    }
    const std::size_t at = c.sections[kr_bch_section_content].offset + 12 * std::size_t(e);
    if (entry.count == 0) {
        // Empty entries may leave their pointers out; one that is there must resolve.
        if (kr_bch_container_relocation_at(c, at) != nullptr) {
            if (const int rc =
                    kr_bch_container_pointer(c, at, kr_bch_section_content, 0, entry.array);
                rc != kr_bch_ok) {
                return rc;
            }
        }
        if (kr_bch_container_relocation_at(c, at + 8) != nullptr) {
            if (const int rc = kr_bch_container_pointer(c, at + 8, kr_bch_section_content, 0,
                                                        entry.dictionary);
                rc != kr_bch_ok) {
                return rc;
            }
            // A zero-count dictionary is checked only on request, so kr_bch_container_index
            // accepts an empty entry whose dictionary pointer merely resolves.
            if (empty_dictionary) {
                if (const int rc = kr_bch_container_dictionary(c, entry.dictionary, 0);
                    rc != kr_bch_ok) {
                    return rc;
                }
            }
        }
        out = entry;
        return kr_bch_ok;
    }
    // A non-empty entry needs an array of count words in the content section, each itself
    // relocated into content, plus a dictionary with exactly count named nodes.
    if (const int rc = kr_bch_container_pointer(c, at, kr_bch_section_content,
                                                std::size_t{entry.count} * 4, entry.array);
        rc != kr_bch_ok) {
        return rc;
    }
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t object = 0;
        if (const int rc = kr_bch_container_pointer(c, entry.array + 4 * std::size_t{i},
                                                    kr_bch_section_content, 0, object);
            rc != kr_bch_ok) {
            return rc;
        }
    }
    if (const int rc =
            kr_bch_container_pointer(c, at + 8, kr_bch_section_content, 0, entry.dictionary);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_dictionary(c, entry.dictionary, entry.count);
        rc != kr_bch_ok) {
        return rc;
    }
    out = entry;
    return kr_bch_ok;
}

int kr_bch_container_index(const kr_bch_container& c,
                           std::array<kr_bch_entry, kr_bch_entry_count>& out) {
    out = {};
    const kr_bch_range content = c.sections[kr_bch_section_content];
    if (content.length < kr_bch_content_index_size) {
        return kr_bch_invalid;
    }
    // The object total is a limit: it is checked before any entry is followed.
    std::uint32_t total = 0;
    for (int e = 0; e < kr_bch_entry_count; ++e) {
        std::uint32_t count = 0;
        if (const int rc = kr_bch_container_entry_count(c, e, count); rc != kr_bch_ok) {
            return rc;
        }
        // total never exceeds kr_bch_object_limit, so subtracting first avoids overflowing the
        // sum.
        if (count > kr_bch_object_limit - total) {
            return kr_bch_limit;
        }
        total += count;
    }
    for (int e = 0; e < kr_bch_entry_count; ++e) {
        kr_bch_entry entry;
        if (const int rc = kr_bch_container_entry(c, e, false, entry); rc != kr_bch_ok) {
            return rc;
        }
        // The model decoders know an empty entry by its zero offsets.
        out[e] = entry.count == 0 ? kr_bch_entry{} : entry;
    }
    return kr_bch_ok;
}

int kr_bch_container_object(const kr_bch_container& c, const kr_bch_entry& entry,
                            std::uint32_t index, std::size_t min_size, std::uint32_t& out) {
    if (index >= entry.count) {
        return kr_bch_invalid;
    }
    return kr_bch_container_pointer(c, entry.array + 4 * std::size_t{index}, kr_bch_section_content,
                                    min_size, out);
}

int kr_bch_container_read_commands(kr_bch_container& c, std::size_t descriptor_offset,
                                   kr_pica_command_state& state) {
    // The state is reset before any check, so a failure before the walk leaves it empty.
    reset(state);
    std::uint32_t words = 0;
    // The descriptor holds a command-section pointer at byte 0 and a word count at byte 4.
    if (!read_u32(c, descriptor_offset + 4, words)) {
        return kr_bch_invalid;
    }
    if (words == 0) {
        return kr_bch_invalid;
    }
    // The word budget is shared by all lists of this container. It is charged before the list
    // pointer is checked, so a list that then fails still uses up its words.
    if (words > kr_bch_list_word_limit || words > kr_bch_file_word_limit - c.command_words) {
        return kr_bch_limit;
    }
    c.command_words += words;
    std::uint32_t start = 0;
    if (const int rc = kr_bch_container_pointer(c, descriptor_offset, kr_bch_section_command,
                                                std::size_t{words} * 4, start);
        rc != kr_bch_ok) {
        return rc;
    }
    // The command section start is aligned, but the relocated value added to it need not be a
    // multiple of 4.
    if (start % 4 != 0) {
        return kr_bch_invalid;
    }
    const kr_bytes list = c.file.subspan(start, std::size_t{words} * 4);
    return kr_pica_walk(list, [&](const kr_pica_write& w) {
        // Each write's location is start plus w.word, the value that kr_bch_container_raw_pointer
        // later looks up among the relocation offsets.
        return write_register(state, w.reg, w.value, w.mask,
                              static_cast<std::int32_t>(start + w.word));
    });
}
