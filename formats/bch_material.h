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
//
// Material preview: the register bits kr_bch_material_preview reads. A bit counts
// as known only when the register's accumulated write mask covers it.
// | Register       | Bits          | Field                                 | Rule            |
// |----------------|---------------|---------------------------------------|-----------------|
// | 0x080          | 0, 1, 2       | texture unit 0..2 enabled             | value only      |
// | 0x083, 0x093,  | 1             | magnification filter                  | whole mask      |
// | 0x09B (unit    | 2             | minification filter                   | known           |
// | 0, 1, 2)       | 8..10         | wrap t                                | 0, 2, 3         |
// |                | 12..14        | wrap s                                | 0, 2, 3         |
// |                | 28..30        | texture type                          | 0 (2D)          |
// | 0x040          | 0..1          | culling mode                          | known           |
// | 0x100          | 0..1          | fragment mode                         | known, 0        |
// |                | 8..9          | blend mode                            | known, 1 (blend)|
// | 0x101          | 0..15         | colour and alpha blend equations      | whole mask      |
// |                |               |                                       | known, 0 (add)  |
// |                | 16..19, 20..23| source, destination colour factor     | 0..9            |
// |                | 24..27, 28..31| source, destination alpha factor      | 0..9            |
// | 0x104          | 0, 4..6, 8..15| alpha test, compare code, reference   | known           |
// | 0x107          | 0, 4..6       | depth test, compare code              | known           |
// |                | 8..11, 12     | colour write mask (R G B A), depth    | known           |
// |                |               | write                                 |                 |
//
// Combiner stage k (registers 0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8, then + 1..4)
// | Register | Bits                   | Field                                           |
// |----------|------------------------|-------------------------------------------------|
// | + 0      | 0..3, 4..7, 8..11      | colour source of arguments 0, 1, 2              |
// | source   | 16..19, 20..23, 24..27 | alpha source of arguments 0, 1, 2               |
// | + 1      | 0..3, 4..7, 8..11      | colour operand of arguments 0, 1, 2             |
// | operand  | 12..15, 16..19, 20..23 | alpha operand of arguments 0, 1, 2              |
// | + 2      | 0..15, 16..31          | colour operation, alpha operation               |
// | + 3      | 0..31                  | constant colour (R in bits 0..7)                |
// | + 4      | 0..1, 16..17           | colour scale, alpha scale                       |
// Source codes: 0 primary colour, 1 fragment primary, 2 fragment secondary, 3..6
// textures 0..3, 13 previous buffer, 14 constant, 15 previous. Operations: 0
// replace, 1 modulate, others beyond the preview.
//
// The preview takes stage 0 sampling one enabled, named texture unit as argument 0
// (colour and alpha alike), replaced, or modulated by argument 1 taken from the
// primary or fragment primary colour, with operands 0 for arguments 0 and 1 and
// scale 0 (x1); the unit's coordinator must be untransformed (mode byte 2, bits
// 16..23 of its raw word, 0; scale 1, 1; rotation and translations 0).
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

// Results of kr_bch_material_preview.
enum kr_bch_material_result : int {
    kr_bch_material_ok = 0,
    kr_bch_material_invalid_argument = 1,
    kr_bch_material_no_fragment = 2,
    kr_bch_material_unknown_bits = 3,
    kr_bch_material_unsupported_stage = 4,
    kr_bch_material_unsupported_coordinator = 5,
    kr_bch_material_unsupported_sampler = 6,
    kr_bch_material_unsupported_fragment = 7,
};

// The `blend` classification of the four blend factors.
enum kr_bch_blend : std::uint32_t {
    kr_bch_blend_replace = 0,  // (one, zero) for colour and alpha
    kr_bch_blend_alpha = 1,    // (source alpha, one minus source alpha) for both
    kr_bch_blend_additive = 2, // (source alpha, one) for both
    kr_bch_blend_factors = 3,  // anything else: use blend_factors
};

// The fragment operations a material asks for, in the GPU's codes.
struct kr_bch_fragment {
    std::uint32_t alpha_test = 0;      // 0x104 bit 0
    std::uint32_t alpha_compare = 0;   // 0x104 bits 4..6
    std::uint32_t alpha_reference = 0; // 0x104 bits 8..15
    std::uint32_t depth_test = 0;      // 0x107 bit 0
    std::uint32_t depth_compare = 0;   // 0x107 bits 4..6
    std::uint32_t depth_write = 0;     // 0x107 bit 12
    std::uint32_t colour_mask = 0;     // 0x107 bits 8..11: R, G, B, A write enables
    std::uint32_t cull = 0;            // 0x040 bits 0..1
    std::uint32_t blend = 0;           // kr_bch_blend
    // Source colour, destination colour, source alpha, destination alpha (0..9).
    std::uint8_t blend_factors[4] = {};
};

// The simple textured mode: one texture unit, untransformed, replaced or modulated
// by the vertex colour in combiner stage 0, then the fragment operations.
struct kr_bch_preview {
    std::uint32_t unit = 0;       // 0..2
    std::uint32_t colour_op = 0;  // 0 replace, 1 modulate
    std::uint32_t alpha_op = 0;   // 0 replace, 1 modulate
    std::uint32_t wrap_s = 0;     // sampler bits 12..14: 0 clamp to edge, 2 repeat, 3 mirror
    std::uint32_t wrap_t = 0;     // sampler bits 8..10
    std::uint32_t mag_filter = 0; // sampler bit 1: 0 nearest, 1 linear
    std::uint32_t min_filter = 0; // sampler bit 2
    std::uint32_t alpha_test = 0;
    std::uint32_t alpha_compare = 0;
    std::uint32_t alpha_reference = 0;
    std::uint32_t depth_test = 0;
    std::uint32_t depth_compare = 0;
    std::uint32_t depth_write = 0;
    std::uint32_t colour_mask = 0;
    std::uint32_t cull = 0;
    std::uint32_t blend = 0;
    std::uint8_t blend_factors[4] = {};
    std::uint32_t other_units = 0; // enabled texture units besides `unit`, bit k for unit k
};

// Fills `out` with the preview state of `material`, or refuses a state it does not
// fully know or support. `out` is cleared first, so a refusal leaves it zero.
[[nodiscard]] int kr_bch_material_preview(const kr_bch_material* material, kr_bch_preview* out);

// The message of a kr_bch_material_result.
[[nodiscard]] const char* kr_bch_material_result_string(int result);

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
