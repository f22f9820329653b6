// The BCH container as every BCH reader sees it: header, five sections,
// relocation table, content index, name dictionaries, names and embedded GPU
// command lists. The model, material, texture and environment decoders build on
// it; none of them follows a pointer any other way than through the relocation
// table.
//
// All integers are little-endian; offsets count from the start of the file.
//
// Header, 56 bytes read
// | Offset | Size | Field                      | Rule                                     |
// |--------|------|----------------------------|------------------------------------------|
// | 0x00   | 4    | magic                      | "BCH" and a zero byte                    |
// | 0x04   | 1    | first compatibility byte   | 7                                        |
// | 0x05   | 1    | second compatibility byte  | 7                                        |
// | 0x06   | 2    | (not interpreted)          |                                          |
// | 0x08   | 20   | section offsets 0..4       | offset + length <= file size             |
// | 0x1C   | 20   | section lengths 0..4       | non-empty: starts at 56 or later,        |
// |        |      |                            | on a multiple of 4 (the string section   |
// |        |      |                            | excepted), overlapping no other section  |
// | 0x30   | 8    | (further header fields)    | read by the texture openers only         |
//
// Sections: 0 content, 1 string, 2 command, 3 data, 4 relocation.
//
// Relocation entry (u32): bits 25..31 kind, bits 0..24 location in the source section
// | Kind | Source  | Location unit | Target                        |
// |------|---------|---------------|-------------------------------|
// | 0    | content | words         | content                       |
// | 1    | content | bytes         | string                        |
// | 2, 3 | content | words         | command                       |
// | 36   | command | words         | data                          |
// | 37   | command | words         | data (mixed texture opener)   |
// | 38   | command | words         | data (vertex buffer)          |
// | 39   | command | words         | data (16-bit index list)      |
// | 40   | command | words         | data (8-bit index list)       |
// The pointer word lies wholly inside its source section and its value is at most
// the target section's length. At most 0x40000 entries; no two within 4 bytes.
//
// Content index: 15 entries of 12 bytes at the start of the content section
// | Offset | Size | Field                                    |
// |--------|------|------------------------------------------|
// | 0      | 4    | pointer to the object pointer array (0)  |
// | 4      | 4    | object count (all 15 together <= 0xFFFF) |
// | 8      | 4    | pointer to the name dictionary (0)       |
//
// Name dictionary: count + 1 nodes of 12 bytes; node 0 is the root, node i + 1
// names object i
// | Offset | Size | Field                         | Rule                     |
// |--------|------|-------------------------------|--------------------------|
// | 0      | 4    | reference bit                 | not read                 |
// | 4      | 2    | left child                    | <= count                 |
// | 6      | 2    | right child                   | <= count                 |
// | 8      | 4    | name pointer (1)              | valid name, root excepted|
//
// GPU command: parameter word, header word, extra parameters, padded to 8 bytes
// | Bits   | Header field                                                     |
// |--------|------------------------------------------------------------------|
// | 0..15  | register, below 0x400                                            |
// | 16..19 | byte-enable mask                                                 |
// | 20..30 | extra parameter count                                            |
// | 31     | consecutive: parameter j writes register + j (last <= 0x3FF)     |
#pragma once

#include "formats/bytes.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// The shared numbering of every BCH decoder's result codes.
enum kr_bch_code : int {
    kr_bch_ok = 0,
    kr_bch_invalid_argument = 1,
    kr_bch_truncated = 2,
    kr_bch_invalid = 3,
    kr_bch_unsupported = 4,
    kr_bch_limit = 5,
    kr_bch_no_memory = 6,
    kr_bch_not_found = 7,
};

enum kr_bch_section_id : int {
    kr_bch_section_content = 0,
    kr_bch_section_string = 1,
    kr_bch_section_command = 2,
    kr_bch_section_data = 3,
    kr_bch_section_relocation = 4,
};

inline constexpr std::size_t kr_bch_header_size = 56;
inline constexpr std::size_t kr_bch_content_index_size = 180;
inline constexpr std::uint32_t kr_bch_relocation_limit = 0x40000;
inline constexpr std::uint32_t kr_bch_object_limit = 0xFFFF;
inline constexpr std::uint32_t kr_bch_list_word_limit = 0x10000;
inline constexpr std::uint32_t kr_bch_file_word_limit = 0x40000;
inline constexpr std::size_t kr_bch_name_limit = 1024;
inline constexpr std::uint32_t kr_bch_register_count = 0x400;
inline constexpr std::uint32_t kr_bch_uniform_count = 96;
inline constexpr std::uint32_t kr_bch_fixed_attribute_count = 12;

// Content index entries.
enum kr_bch_entry_id : int {
    kr_bch_entry_models = 0,
    kr_bch_entry_materials = 1,
    kr_bch_entry_shaders = 2,
    kr_bch_entry_textures = 3,
    kr_bch_entry_luts = 4,
    kr_bch_entry_count = 15,
};

struct kr_bch_range {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct kr_bch_relocation {
    std::uint32_t offset = 0; // absolute file offset of the pointer word
    std::uint32_t kind = 0;
};

// An opened container. It borrows the file bytes.
struct kr_bch_container {
    kr_bytes file;
    std::array<kr_bch_range, 5> sections{};
    std::vector<kr_bch_relocation> relocations; // sorted by offset
    std::uint32_t command_words = 0;            // words of every command list run so far
};

// A set of accepted relocation kinds: bit k accepts kind k (kinds 0..40).
using kr_bch_kinds = std::uint64_t;
inline constexpr kr_bch_kinds kr_bch_kind(unsigned k) {
    return kr_bch_kinds{1} << k;
}
inline constexpr kr_bch_kinds kr_bch_model_kinds =
    kr_bch_kind(0) | kr_bch_kind(1) | kr_bch_kind(2) | kr_bch_kind(3) | kr_bch_kind(36) |
    kr_bch_kind(38) | kr_bch_kind(39) | kr_bch_kind(40);

// A name as the model records keep it: the whole text, NUL-terminated.
struct kr_bch_name {
    char text[kr_bch_name_limit + 1] = {};
    std::uint32_t length = 0;
    std::uint32_t present = 0;
};

// A validated content index entry.
struct kr_bch_entry {
    std::uint32_t array = 0;      // absolute offset of the object pointer array (when count > 0)
    std::uint32_t count = 0;      // objects
    std::uint32_t dictionary = 0; // absolute offset of the dictionary (when count > 0)
};

// The register file and captured side state after running one command list from
// an empty state.
struct kr_pica_command_state {
    std::array<std::uint32_t, kr_bch_register_count> values{};
    std::array<std::uint32_t, kr_bch_register_count> masks{};
    std::array<std::int32_t, kr_bch_register_count> locations{}; // -1: no last full write

    float uniform_678[3][4] = {};           // float uniforms 6, 7, 8 (x y z w)
    std::uint32_t uniform_678_complete = 0; // bit k: uniform 6 + k has all four components

    std::uint32_t primitive_writes = 0; // non-zero-mask writes to 0x25E

    float uniforms[kr_bch_uniform_count][4] = {}; // x y z w
    std::uint8_t uniform_finite[kr_bch_uniform_count] = {};

    std::uint32_t draw_primitive_value = 0;
    std::uint32_t draw_primitive_mask = 0;
    std::uint32_t draw_count = 0;
    std::int32_t draw_location = -1;

    std::uint32_t fixed[kr_bch_fixed_attribute_count][3] = {};
    std::uint32_t fixed_present = 0; // bit i: attribute i's three words arrived
    std::uint32_t fixed_index = 0;
    std::uint32_t fixed_word = 0;
    std::uint32_t fixed_index_written = 0;

    std::uint32_t uniform_index = 0;     // register the next uniform word fills
    std::uint32_t uniform_component = 0; // 0..3 for w, z, y, x
    std::uint32_t uniform_index_written = 0;
};

// Vertex-shader uniform state a command list left behind, as the skinned
// decoder keeps it for meshes, submeshes and materials.
struct kr_bch_uniform_state {
    float uniforms[kr_bch_uniform_count][4] = {}; // x y z w
    std::uint8_t finite[kr_bch_uniform_count] = {};
    std::uint16_t bool_known = 0; // register 0x2B0: value AND accumulated mask
    std::uint16_t bool_mask = 0;
};

// One GPU command's header word.
struct kr_pica_command {
    std::uint32_t reg = 0;         // bits 0..15
    std::uint32_t byte_enable = 0; // bits 16..19
    std::uint32_t extra = 0;       // bits 20..30: parameters after the first
    bool consecutive = false;      // bit 31: parameter j writes reg + j
    std::size_t length = 0;        // bytes, first parameter and header included, padded to 8
};

// 0xFF in every byte that a command's 4-bit byte-enable mask enables.
[[nodiscard]] constexpr std::uint32_t kr_pica_byte_mask(std::uint32_t byte_enable) {
    std::uint32_t m = 0;
    for (int k = 0; k < 4; ++k) {
        if (byte_enable & (1u << k)) {
            m |= 0xFFu << (8 * k);
        }
    }
    return m;
}

[[nodiscard]] constexpr kr_pica_command kr_pica_command_decode(std::uint32_t header) {
    kr_pica_command c;
    c.reg = header & 0xFFFF;
    c.byte_enable = (header >> 16) & 0xF;
    c.extra = (header >> 20) & 0x7FF;
    c.consecutive = (header >> 31) != 0;
    c.length = (std::size_t{c.extra} * 4 + 15) & ~std::size_t{7};
    return c;
}

// One parameter of a command list, as the register write it makes.
struct kr_pica_write {
    std::uint32_t reg = 0;
    std::uint32_t value = 0;
    std::uint32_t mask = 0; // kr_pica_byte_mask of the command's byte enables
    std::size_t word = 0;   // byte offset of the parameter word inside the list
    bool last = false;      // the list's very last parameter
};

// Visits every parameter of a command list in order. A command that runs past
// the list, names a register at or above 0x400 or whose consecutive run passes
// 0x3FF is invalid; a visit result other than kr_bch_ok ends the walk with it.
template <class Visit>
[[nodiscard]] int kr_pica_walk(kr_bytes list, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::uint32_t first = 0;
        std::uint32_t header = 0;
        if (!kr_load_u32le(list, pos, first) || !kr_load_u32le(list, pos + 4, header)) {
            return kr_bch_invalid;
        }
        const kr_pica_command cmd = kr_pica_command_decode(header);
        if (cmd.length > list.size() - pos || cmd.reg >= kr_bch_register_count ||
            (cmd.consecutive && cmd.reg + cmd.extra > kr_bch_register_count - 1)) {
            return kr_bch_invalid;
        }
        const bool last_command = pos + cmd.length == list.size();
        kr_pica_write w;
        w.mask = kr_pica_byte_mask(cmd.byte_enable);
        for (std::uint32_t j = 0; j <= cmd.extra; ++j) {
            w.word = j == 0 ? pos : pos + 4 + 4 * std::size_t{j};
            w.value = first;
            if (j != 0 && !kr_load_u32le(list, w.word, w.value)) {
                return kr_bch_invalid;
            }
            w.reg = cmd.consecutive ? cmd.reg + j : cmd.reg;
            w.last = last_command && j == cmd.extra;
            if (const int rc = visit(w); rc != kr_bch_ok) {
                return rc;
            }
        }
        pos += cmd.length;
    }
    return kr_bch_ok;
}

// Registers the command runner treats specially.
namespace kr_pica_reg {
inline constexpr std::uint32_t texture_config = 0x080;
inline constexpr std::uint32_t attribute_format_low = 0x201;
inline constexpr std::uint32_t attribute_format_high = 0x202;
inline constexpr std::uint32_t buffer0_offset = 0x203;
inline constexpr std::uint32_t buffer0_config_low = 0x204;
inline constexpr std::uint32_t buffer0_config_high = 0x205;
inline constexpr std::uint32_t buffer11_last = 0x226;
inline constexpr std::uint32_t index_buffer = 0x227;
inline constexpr std::uint32_t vertex_count = 0x228;
inline constexpr std::uint32_t draw_arrays = 0x22E;
inline constexpr std::uint32_t draw_elements = 0x22F;
inline constexpr std::uint32_t fixed_index = 0x232;
inline constexpr std::uint32_t fixed_data_first = 0x233;
inline constexpr std::uint32_t fixed_data_last = 0x235;
inline constexpr std::uint32_t input_count = 0x242;
inline constexpr std::uint32_t primitive_config = 0x25E;
inline constexpr std::uint32_t bool_uniforms = 0x2B0;
inline constexpr std::uint32_t input_permutation_low = 0x2BB;
inline constexpr std::uint32_t input_permutation_high = 0x2BC;
inline constexpr std::uint32_t float_uniform_index = 0x2C0;
inline constexpr std::uint32_t float_uniform_data_first = 0x2C1;
inline constexpr std::uint32_t float_uniform_data_last = 0x2C8;
} // namespace kr_pica_reg

// Finite and at most 1e12 in magnitude: the rule for every accepted float.
// Inline because the vertex loops test every element with it.
[[nodiscard]] inline bool kr_bch_bounded(float v) {
    return std::isfinite(v) && std::fabs(v) <= 1e12f;
}

// Reads a little-endian float; false when outside the bytes.
[[nodiscard]] inline bool kr_bch_load_float(kr_bytes b, std::size_t off, float& v) {
    std::uint32_t bits = 0;
    if (!kr_load_u32le(b, off, bits)) {
        return false;
    }
    v = std::bit_cast<float>(bits);
    return true;
}

// Validates the header and sections and reads the relocations, refusing kinds not
// in `kinds`. Sizes: above 64 MiB is a limit, below 56 bytes truncated.
[[nodiscard]] int kr_bch_container_open(kr_bytes file, kr_bch_kinds kinds, kr_bch_container& out);

// The two halves of kr_bch_container_open, for openers that check more of the
// header in between. The first validates size, magic, compatibility bytes and
// sections and reads no relocations; the second reads and sorts the relocations,
// refusing kinds not in `kinds` (allocation failure: kr_bch_no_memory).
[[nodiscard]] int kr_bch_container_open_sections(kr_bytes file, kr_bch_container& out);
[[nodiscard]] int kr_bch_container_read_relocations(kr_bch_container& c, kr_bch_kinds kinds);

// Absolute offset and end of a section.
[[nodiscard]] std::uint32_t kr_bch_container_section_end(const kr_bch_container& c, int section);

// The relocation at exactly this file offset, or null.
[[nodiscard]] const kr_bch_relocation* kr_bch_container_relocation_at(const kr_bch_container& c,
                                                                      std::size_t offset);

// Follows the pointer word at `word_offset` when a relocation into `target`
// covers it and at least `min_size` bytes remain in the target section.
[[nodiscard]] int kr_bch_container_pointer(const kr_bch_container& c, std::size_t word_offset,
                                           int target, std::size_t min_size, std::uint32_t& out);

// The same for a GPU register's parameter word, whose relocation must have
// exactly `kind`; the pointer goes into the data section.
[[nodiscard]] int kr_bch_container_raw_pointer(const kr_bch_container& c, std::int32_t location,
                                               std::uint32_t kind, std::size_t min_size,
                                               std::uint32_t& out);

// Where the NUL-terminated name the pointer word at `word_offset` points to lies:
// its absolute offset and its length without the NUL. The rules are those of
// kr_bch_container_name; nothing is copied.
[[nodiscard]] int kr_bch_container_name_extent(const kr_bch_container& c, std::size_t word_offset,
                                               std::uint32_t& offset, std::uint32_t& length);

// Reads the NUL-terminated name the pointer word at `word_offset` points to.
[[nodiscard]] int kr_bch_container_name(const kr_bch_container& c, std::size_t word_offset,
                                        kr_bch_name& out);

// Validates the content index (180 bytes, object total, every non-empty entry's
// array and dictionary) and returns its 15 entries.
[[nodiscard]] int kr_bch_container_index(const kr_bch_container& c,
                                         std::array<kr_bch_entry, kr_bch_entry_count>& out);

// The count of content index entry `e`; the caller has checked that the content
// section holds the whole index.
[[nodiscard]] int kr_bch_container_entry_count(const kr_bch_container& c, int e,
                                               std::uint32_t& count);

// Validates one content index entry the way kr_bch_container_index does, for
// openers that walk the index with rules of their own. An empty entry's pointer
// words need only resolve where they are relocated; with `empty_dictionary` a
// present dictionary pointer must also lead to a valid dictionary of no objects
// (its root node). For an empty entry `out` holds the offsets of the pointers
// that are present, 0 for the others.
[[nodiscard]] int kr_bch_container_entry(const kr_bch_container& c, int e, bool empty_dictionary,
                                         kr_bch_entry& out);

// File offset of the name pointer word of dictionary node `index` + 1 (object `index`).
[[nodiscard]] constexpr std::size_t kr_bch_dictionary_name_word(std::uint32_t dictionary,
                                                                std::uint32_t index) {
    return dictionary + 12 * (std::size_t{index} + 1) + 8;
}

// Validates a dictionary of `count` objects at absolute offset `dictionary`.
[[nodiscard]] int kr_bch_container_dictionary(const kr_bch_container& c, std::uint32_t dictionary,
                                              std::uint32_t count);

// The name of object `index` of a validated dictionary (node index + 1).
[[nodiscard]] int kr_bch_container_dictionary_name(const kr_bch_container& c,
                                                   std::uint32_t dictionary, std::uint32_t index,
                                                   kr_bch_name& out);

// Object `index` of a validated entry: the absolute offset its pointer resolves to,
// with `min_size` bytes available in the content section.
[[nodiscard]] int kr_bch_container_object(const kr_bch_container& c, const kr_bch_entry& entry,
                                          std::uint32_t index, std::size_t min_size,
                                          std::uint32_t& out);

// Runs the command list whose descriptor (pointer word, word count) is at
// `descriptor_offset`, from an empty state.
[[nodiscard]] int kr_bch_container_read_commands(kr_bch_container& c, std::size_t descriptor_offset,
                                                 kr_pica_command_state& state);

// The uniform state a command list left behind.
[[nodiscard]] kr_bch_uniform_state kr_bch_container_uniforms(const kr_pica_command_state& state);

// A 24-bit GPU float; false for the invalid exponent 127.
[[nodiscard]] bool kr_bch_float24(std::uint32_t bits, float& out);

// Two names are the same text.
[[nodiscard]] bool kr_bch_name_equal(const kr_bch_name& a, const kr_bch_name& b);
