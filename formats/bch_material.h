// The parts of a BCH model besides its geometry: materials, skeleton, embedded
// vertex-shader programs and fragment-lighting lookup tables. They are decoded in
// the same pass as the geometry (formats/bch_model.h) and fail the model with its
// result codes, except the shader and lookup-table lists, which are best effort.
//
// Material (model object 0x34 table, 0x38 count 1..1024, 0x3C dictionary), 88 bytes
// | Offset | Size | Field                                  | Rule                          |
// |--------|------|----------------------------------------|-------------------------------|
// | 0x00   | 4    | parameter object pointer (0)           | 4 bytes, listed in content    |
// |        |      |                                        | entry 1 (materials)           |
// | 0x04   | 12   | (not read)                             |                               |
// | 0x10   | 8    | material command list (ptr, words)     | 0x080 fully written, no draw  |
// | 0x18   | 48   | (not read)                             |                               |
// | 0x48   | 12   | texture name pointers (1), optional    | slots 0, 1, 2                 |
// | 0x54   | 4    | material name pointer (1)              | equals the dictionary name    |
//
// Material parameter object, read when 208 bytes of the content section remain
// from its start and the word at 0xC8 carries relocation kind 2
// | Offset | Size | Field                                                            |
// |--------|------|------------------------------------------------------------------|
// | 0x04   | 2    | parameter flags                                                  |
// | 0x06   | 1    | parameter byte                                                   |
// | 0x0C   | 72   | three texture coordinators: u32 raw, then 5 bounded floats       |
// | 0x54   | 2    | light set index                                                  |
// | 0x56   | 2    | fog index                                                        |
// | 0x58   | 20   | five RGBA8 colours                                               |
// | 0x88   | 4    | float, bounded                                                   |
// | 0x8C   | 24   | six words; only whether each is non-zero is kept                 |
// | 0xA5   | 3    | three mode bytes                                                 |
// | 0xA8   | 24   | three embedded register writes (value, header); skinned only     |
// | 0xC8   | 8    | fragment command list (pointer kind 2, words); no draw           |
// | 0xD4   | 24   | six optional first lookup-table names (1); skinned, 260 bytes    |
// | 0xEC   | 24   | six optional second lookup-table names (1); same condition       |
// | 0x104  | 4    | one further optional name (1); skinned, 264 bytes                |
//
// Bone (model object 0x70 table, 0x74 count <= 1024, 0x78 dictionary), 100 bytes
// | Offset | Size | Field                                   | Rule                        |
// |--------|------|-----------------------------------------|-----------------------------|
// | 0x00   | 4    | flags                                   |                             |
// | 0x04   | 2    | parent (i16)                            | -1, or below the own index  |
// | 0x06   | 2    | (reserved)                              | 0                           |
// | 0x08   | 12   | scale                                   | bounded                     |
// | 0x14   | 12   | rotation (Euler angles)                 | bounded                     |
// | 0x20   | 12   | translation                             | bounded                     |
// | 0x2C   | 48   | inverse bind transform (3 x 4, rows)    | bounded                     |
// | 0x5C   | 4    | name pointer (1)                        | equals the dictionary name  |
// | 0x60   | 4    | (not read)                              |                             |
//
// Shader object (content entry 2), 8 bytes: program pointer (0), size.
// Lookup-table set (content entry 4), 12 bytes: descriptor table pointer (0),
// table count (<= 64 per set, <= 1024 in all), set name pointer (1). Descriptor,
// 16 bytes: flags, command pointer (2), command words (1..4096), table name (1).
#pragma once

#include "formats/bch_container.h"

#include <array>
#include <cstdint>
#include <vector>

inline constexpr std::uint32_t kr_bch_material_limit = 1024;
inline constexpr std::uint32_t kr_bch_bone_limit = 1024;
inline constexpr std::uint32_t kr_bch_lut_set_limit = 64;
inline constexpr std::uint32_t kr_bch_lut_total_limit = 1024;
inline constexpr std::uint32_t kr_bch_lut_word_limit = 4096;
inline constexpr std::uint32_t kr_bch_lut_entries = 256;

// A register as a material keeps it: the written bits and which bits were written.
struct kr_bch_reg_pair {
    std::uint32_t value = 0; // value AND mask
    std::uint32_t mask = 0;
};

struct kr_bch_texture_coordinator {
    std::uint32_t raw = 0; // mapping, reference camera and further mode bytes
    float scale_u = 0;
    float scale_v = 0;
    float rotation = 0;
    float translate_u = 0;
    float translate_v = 0;
};

// A combiner stage's source, operand, combine, constant and scale registers.
struct kr_bch_combiner_stage {
    kr_bch_reg_pair regs[5];
};

struct kr_bch_material {
    kr_bch_name name;
    kr_bch_name textures[3];
    std::uint32_t texture_config = 0; // register 0x080
    kr_bch_reg_pair samplers[3];      // 0x083, 0x093, 0x09B
    std::uint32_t has_fragment = 0;
    kr_bch_texture_coordinator coordinators[3];
    kr_bch_reg_pair face_culling;           // 0x040
    kr_bch_reg_pair colour_operation;       // 0x100
    kr_bch_reg_pair blend_function;         // 0x101
    kr_bch_reg_pair alpha_test;             // 0x104
    kr_bch_reg_pair depth_colour_mask;      // 0x107
    kr_bch_reg_pair combiner_buffer;        // 0x0E0
    kr_bch_reg_pair combiner_buffer_colour; // 0x0FD
    kr_bch_combiner_stage stages[6];
    std::uint32_t parameter_flags = 0;
    std::uint32_t parameter_byte = 0;
    std::uint32_t light_set = 0;
    std::uint32_t fog = 0;
    std::uint32_t nonzero_words = 0; // bit j: word j at 0x8C is non-zero
    std::uint8_t mode_bytes[3] = {};
    std::uint8_t colours[5][4] = {}; // RGBA8, file order
    float parameter_float = 0;
    // Skinned decoder only.
    kr_bch_name further_name;
    kr_bch_uniform_state uniforms;    // the fragment list's
    std::uint32_t lut_inputs[3] = {}; // registers 0x1D0..0x1D2 from the embedded writes
    std::uint32_t lut_input_mask = 0;
    kr_bch_name lut_first_names[6];
    kr_bch_name lut_second_names[6];
};

struct kr_bch_bone {
    kr_bch_name name;
    std::uint32_t flags = 0;
    std::int32_t parent = -1;
    float scale[3] = {};
    float rotation[3] = {};
    float translation[3] = {};
    float inverse_bind[12] = {}; // 3 x 4, row-major
};

struct kr_bch_shader {
    kr_bch_name name;
    std::uint32_t offset = 0; // absolute file offset of the program bytes
    std::uint32_t size = 0;
};

struct kr_bch_lut {
    kr_bch_name set_name;
    kr_bch_name table_name;
    std::uint32_t flags = 0;
    std::uint32_t entries[kr_bch_lut_entries] = {}; // low 24 bits of each written value
};

// Decodes the material table of the model object at absolute offset `model`.
[[nodiscard]] int kr_bch_material_decode(kr_bch_container& c,
                                         const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                                         std::uint32_t model, bool skinned,
                                         std::vector<kr_bch_material>& out);

// Decodes `count` bones of the model object at `model`.
[[nodiscard]] int kr_bch_material_skeleton(const kr_bch_container& c, std::uint32_t model,
                                           std::uint32_t count, std::vector<kr_bch_bone>& out);

// Best effort: a format failure leaves the list empty and returns success; only a
// failed allocation is reported (6).
[[nodiscard]] int kr_bch_material_shaders(const kr_bch_container& c,
                                          const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                                          std::vector<kr_bch_shader>& out);
[[nodiscard]] int kr_bch_material_luts(const kr_bch_container& c,
                                       const std::array<kr_bch_entry, kr_bch_entry_count>& index,
                                       std::vector<kr_bch_lut>& out);
