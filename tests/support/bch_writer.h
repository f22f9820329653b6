// BCH model files built from a small description.
//
// bch_plan turns models into an image: the four data-carrying sections, the
// relocation list and marks that say where each object landed. Tests that need
// a broken file change the image (drop or retype a relocation, patch a field at a
// mark, override a header field) before bch_bytes lays it out.
#pragma once

#include "tests/support/bytes_out.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kr_test {

// GPU command lists: each command is its first parameter, a header and the extra
// parameters, padded to 8 bytes.
struct pica_commands {
    std::vector<std::uint32_t> words;

    // Appends one command and returns the word index of its first parameter.
    std::size_t put(std::uint32_t reg, const std::vector<std::uint32_t>& params,
                    std::uint32_t byte_mask = 0xF, bool consecutive = false);
    std::size_t put(std::uint32_t reg, std::uint32_t value, std::uint32_t byte_mask = 0xF) {
        return put(reg, std::vector<std::uint32_t>{value}, byte_mask);
    }
    // Float uniforms from register `first` on, each as x y z w (sent w first).
    void uniforms(std::uint32_t first, const std::vector<std::array<float, 4>>& values);
};

// Word index of parameter j of the command whose first parameter is at `first`.
constexpr std::size_t pica_param(std::size_t first, std::size_t j) {
    return j == 0 ? first : first + 1 + j;
}

// A 24-bit GPU float (sign, 7-bit exponent biased by 63, 16-bit mantissa),
// truncating the mantissa.
std::uint32_t float24_bits(float v);

enum class bch_type : std::uint32_t { s8 = 0, u8 = 1, s16 = 2, f32 = 3 };

// Vertex program input registers.
enum bch_input : std::uint32_t {
    bch_position = 0,
    bch_normal = 1,
    bch_tangent = 2,
    bch_colour = 3,
    bch_texcoord0 = 4,
    bch_texcoord1 = 5,
    bch_texcoord2 = 6,
    bch_bone_index = 7,
    bch_bone_weight = 8,
};

// One component of vertex buffer 0.
struct bch_attribute {
    std::uint32_t input = bch_position;
    bch_type type = bch_type::f32;
    std::uint32_t size = 3;    // elements per vertex, 1..4
    float scale = 1;           // the input's scale uniform (bone indices ignore it)
    std::vector<float> values; // raw stored values, size per vertex
};

// A fixed (constant) attribute.
struct bch_fixed {
    std::uint32_t input = bch_colour;
    std::array<float, 4> value{};
    bool record = true; // false: declared fixed, but its three words never written
};

struct bch_submesh_desc {
    std::vector<std::uint32_t> indices;
    std::uint32_t index_size = 2; // 1 or 2 bytes
    std::uint32_t skinning_mode = 0;
    std::vector<std::uint16_t> bones;
    bool draw = true;
    std::optional<std::uint32_t> primitive; // written to 0x25E before the draw
};

inline bch_submesh_desc bch_submesh(std::vector<std::uint32_t> indices,
                                    std::uint32_t index_size = 2) {
    bch_submesh_desc s;
    s.indices = std::move(indices);
    s.index_size = index_size;
    return s;
}

struct bch_mesh_desc {
    std::uint32_t material = 0;
    std::uint32_t node = 0;
    std::uint32_t priority = 0;
    std::array<float, 3> centre{};
    std::array<float, 3> offset{}; // uniform 6, added to positions
    float weight_scale = 1;        // uniform 8.w
    std::vector<bch_attribute> attributes;
    std::vector<bch_fixed> fixed;
    std::uint32_t stride_padding = 0;
    std::uint32_t vertex_count = 0; // vertices stored; 0: the largest index + 1
    std::vector<bch_submesh_desc> submeshes;
    std::vector<std::uint32_t> extra_attribute_words; // appended to the attribute list
    std::vector<std::uint32_t> extra_list_words;      // the second attribute list's commands
};

// One register write with its byte-enable mask (bit k enables byte k).
struct bch_register_write {
    std::uint32_t reg = 0;
    std::uint32_t value = 0;
    std::uint32_t byte_mask = 0xF;
};

struct bch_material_desc {
    std::string name = "material";
    std::array<std::string, 3> textures; // empty: no texture in that slot
    std::uint32_t texture_config = 0x1;
    bool texture_config_written = true;
    std::vector<std::uint32_t> extra_list_words; // appended to the material command list
    std::array<std::uint32_t, 3> samplers{};
    bool fragment = true; // writes a parameter object that carries fragment metadata
    std::array<std::uint32_t, 3> coordinator_raw{};
    std::array<std::array<float, 5>, 3> coordinators{};
    std::uint16_t parameter_flags = 0;
    std::uint8_t parameter_byte = 0;
    std::uint16_t light_set = 0;
    std::uint16_t fog = 0;
    std::array<std::array<std::uint8_t, 4>, 5> colours{};
    float parameter_float = 0;
    std::array<std::uint32_t, 6> words{};
    std::array<std::uint8_t, 3> mode_bytes{};
    std::array<std::pair<std::uint32_t, std::uint32_t>, 3> embedded{}; // (value, header)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fragment_registers{{0x100, 0xE40000}};
    std::vector<bch_register_write> fragment_writes; // after fragment_registers
    std::array<std::string, 6> lut_first;
    std::array<std::string, 6> lut_second;
    std::string further_name;
};

struct bch_bone_desc {
    std::string name = "bone";
    std::uint32_t flags = 0;
    std::int16_t parent = -1;
    std::array<float, 3> scale{1, 1, 1};
    std::array<float, 3> rotation{};
    std::array<float, 3> translation{};
    std::array<float, 12> inverse_bind{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

struct bch_shader_desc {
    std::string name = "shader";
    byte_vec program;
};

struct bch_lut_table_desc {
    std::string name = "table";
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> entries; // written from position 0
};

struct bch_lut_set_desc {
    std::string name = "lut_set";
    std::vector<bch_lut_table_desc> tables;
};

struct bch_model_desc {
    std::string name = "model";
    std::uint8_t flags = 0;
    std::uint8_t scaling = 0;
    std::vector<std::string> nodes{"node"}; // mesh names come from here
    std::vector<bool> hidden;               // node i is hidden when hidden[i]
    std::vector<bch_mesh_desc> meshes;
    std::vector<bch_material_desc> materials{bch_material_desc{}};
    std::vector<bch_bone_desc> bones;
};

// Everything a file holds besides its models.
struct bch_extras {
    std::vector<bch_shader_desc> shaders;
    std::vector<bch_lut_set_desc> lut_sets;
};

enum bch_section : int { bch_content = 0, bch_string = 1, bch_command = 2, bch_data = 3 };

struct bch_relocation {
    std::uint32_t kind = 0;
    std::uint32_t location = 0; // in the kind's unit (bytes for kind 1, words otherwise)
};

// Where things landed, as offsets inside their sections.
struct bch_model_marks {
    std::uint32_t model = 0;                               // content
    std::vector<std::uint32_t> meshes;                     // content
    std::vector<std::vector<std::uint32_t>> submeshes;     // content, per mesh
    std::vector<std::uint32_t> materials;                  // content
    std::vector<std::uint32_t> parameters;                 // content, 0 when absent
    std::vector<std::uint32_t> bones;                      // content
    std::vector<std::uint32_t> attribute_lists;            // command, per mesh
    std::vector<std::vector<std::uint32_t>> index_lists;   // command
    std::vector<std::uint32_t> vertex_buffers;             // data
    std::vector<std::vector<std::uint32_t>> index_buffers; // data
};

struct bch_marks {
    std::vector<bch_model_marks> models;
    std::vector<std::uint32_t> shader_objects; // content
    std::vector<std::uint32_t> lut_sets;       // content
    std::vector<std::uint32_t> lut_lists;      // command, one per table
};

struct bch_image {
    std::uint32_t magic = 0x00484342;
    std::array<std::uint8_t, 2> compatibility{7, 7};
    std::array<byte_vec, 4> sections;
    std::vector<bch_relocation> relocations;
    std::array<std::optional<std::uint32_t>, 5> offset_override;
    std::array<std::optional<std::uint32_t>, 5> length_override;
    bch_marks marks;
};

// Where an index entry's object array and dictionary landed (content offsets).
struct bch_entry_marks {
    std::uint32_t array = 0;
    std::uint32_t dictionary = 0;
};

// Appends objects to the sections of an image: the building blocks every BCH
// writer shares. Offsets are inside their sections.
class bch_builder {
  public:
    explicit bch_builder(bch_image& target);

    bch_image& image;

    // Zeroed bytes at the end of a section, starting on `alignment`.
    std::uint32_t reserve(int section, std::size_t n, std::uint32_t alignment = 4);
    std::uint32_t append(int section, const byte_vec& bytes, std::uint32_t alignment = 4);
    // A NUL-terminated string; each text is written once per builder.
    std::uint32_t string(const std::string& text);
    void word(int section, std::uint32_t at, std::uint32_t value);
    // A pointer word in the content section and its relocation.
    void pointer(std::uint32_t at, std::uint32_t kind, std::uint32_t value);
    void name(std::uint32_t at, const std::string& text);
    // A command list in the command section and its descriptor at `descriptor`.
    std::uint32_t list(std::uint32_t descriptor, const std::vector<std::uint32_t>& words);
    // Relocates the parameter word `index` of a command list placed at `list_at`.
    void data_pointer(std::uint32_t list_at, std::size_t index, std::uint32_t kind);
    // A name dictionary: node 0 the root, node i + 1 naming object i.
    std::uint32_t dictionary(const std::vector<std::string>& names);
    // Points content index entry `e` at an array of `objects` and their dictionary.
    bch_entry_marks entry(int e, const std::vector<std::uint32_t>& objects,
                          const std::vector<std::string>& names);

  private:
    std::map<std::string, std::uint32_t> strings_;
};

bch_image bch_plan(const std::vector<bch_model_desc>& models, const bch_extras& extras = {});

// Absolute file offset at which bch_bytes puts a section (4 is the relocation table).
std::uint32_t bch_section_offset(const bch_image& image, int section);

byte_vec bch_bytes(const bch_image& image);

byte_vec bch_build(const std::vector<bch_model_desc>& models, const bch_extras& extras = {});

// The relocation whose pointer word is at `offset` of `section`, or null.
bch_relocation* bch_find_relocation(bch_image& image, int section, std::uint32_t offset);

// Removes that relocation; false when there was none.
bool bch_drop_relocation(bch_image& image, int section, std::uint32_t offset);

// Overwrites a word inside a section.
void bch_patch(bch_image& image, int section, std::uint32_t offset, std::uint32_t value);

// A simple mesh: float positions (and optional extras) for the given vertices, one
// submesh drawing them as a triangle list with 16-bit indices.
bch_mesh_desc bch_triangle_mesh(const std::vector<std::array<float, 3>>& positions,
                                const std::vector<std::uint32_t>& indices);

// A material the BCH preview accepts as it stands, for textured fixtures:
// - texture unit 0 enabled (0x080 = 1) and bound to `texture`; coordinators
//   untransformed (scale 1, 1, mode bytes 0); sampler 0x083 = 0x2200: repeat on s
//   and t, nearest filters;
// - combiner stage 0 modulates texture 0 by the primary (vertex) colour, colour
//   and alpha alike (source 0x00030003, operand 0, combine 0x00010001, constant 0,
//   scale 0); stages 1..5 pass the previous result on (source 0x000F000F, the
//   rest 0); combiner buffer update and colour 0;
// - fragment operations: culling register 0 (0x040), colour operation 0xE40100
//   (default mode with blending), blend function 0x01010000 (add, factors one and
//   zero for colour and alpha), alpha test off (0x104 = 0x10, compare always),
//   depth test on with the GPU's less-than compare (code 4), depth write and all
//   four colour channels written (0x107 = 0x1F41).
// Every fragment register is a whole write in fragment_registers; change one with
// bch_set_fragment_register, the texture unit with texture_config, textures and
// samplers (a sampler of 0 is not written at all).
bch_material_desc bch_preview_material(std::string name, std::string texture);

// Makes `value`, written with `byte_mask`, the only write of register `reg` in the
// material's fragment list; a byte mask of 0 leaves the register unwritten.
void bch_set_fragment_register(bch_material_desc& m, std::uint32_t reg, std::uint32_t value,
                               std::uint32_t byte_mask = 0xF);

} // namespace kr_test
