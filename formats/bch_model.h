// BCH models: one model of a BCH file decoded into flat, renderer-ready arrays,
// together with its materials, skeleton, vertex-shader programs and lighting
// lookup tables (formats/bch_material.h). The container rules are in
// formats/bch_container.h.
//
// Model object (content entry 0), 152 bytes
// | Offset | Size | Field                          | Rule                                    |
// |--------|------|--------------------------------|-----------------------------------------|
// | 0x00   | 1    | flags                          | plain: 0; skinned: kept                 |
// | 0x01   | 1    | skeleton scaling type          | plain: 0; skinned: kept                 |
// | 0x02   | 2    | silhouette material count      | 0                                       |
// | 0x04   | 48   | world transform (3 x 4 floats) | exactly the identity                    |
// | 0x34   | 12   | materials: table, count, dict  | see bch_material.h                      |
// | 0x40   | 4    | mesh table pointer (0)         | mesh count x 56 bytes                   |
// | 0x44   | 4    | mesh count                     | 1..1024                                 |
// | 0x48   | 36   | (not read)                     |                                         |
// | 0x6C   | 4    | (reserved)                     | 0                                       |
// | 0x70   | 12   | skeleton: table, count, dict   | plain: no bones; skinned: <= 1024       |
// | 0x7C   | 4    | node visibility bitmap (0)     | (node count + 7) / 8 bytes              |
// | 0x80   | 4    | node count                     | equals the node-name count              |
// | 0x84   | 4    | model name pointer (1)         | equals the model's dictionary name      |
// | 0x88   | 4    | node-name count                | 1..1024                                 |
// | 0x8C   | 4    | node-name dictionary (0)       |                                         |
// | 0x90   | 8    | (not read)                     |                                         |
//
// Mesh object, 56 bytes
// | Offset | Size | Field                              | Rule                             |
// |--------|------|------------------------------------|----------------------------------|
// | 0x00   | 2    | material index                     | below the material count         |
// | 0x02   | 2    | flags                              | 0                                |
// | 0x04   | 2    | node index                         | below the node count; names the  |
// |        |      |                                    | mesh and gives its visibility    |
// | 0x06   | 2    | render priority                    | <= 1023: layer bits 8..9,        |
// |        |      |                                    | priority bits 0..7               |
// | 0x08   | 8    | attribute command list (ptr, words)|                                  |
// | 0x10   | 4    | submesh table pointer (0)          | submesh count x 52 bytes         |
// | 0x14   | 4    | submesh count                      | 1..1024                          |
// | 0x18   | 8    | extra attribute command list       |                                  |
// | 0x20   | 12   | centre (3 floats)                  | bounded                          |
// | 0x2C   | 12   | (not read)                         |                                  |
//
// Submesh object, 52 bytes
// | Offset | Size | Field                           | Rule                                |
// |--------|------|---------------------------------|-------------------------------------|
// | 0x00   | 1    | skinning mode                   | plain: 0; skinned: 0..2             |
// | 0x01   | 1    | (reserved)                      | 0                                   |
// | 0x02   | 2    | bone count                      | plain: 0; skinned: <= 20            |
// | 0x04   | 40   | bone indices (u16)              | below the skeleton's bone count     |
// | 0x2C   | 8    | index command list (ptr, words) |                                     |
//
// Every accepted float is finite and at most 1e12 in magnitude.
#pragma once

#include "formats/bch_container.h"
#include "formats/bch_material.h"

#include <cstdint>
#include <vector>

enum kr_bch_model_result : int {
    kr_bch_model_ok = 0,
    kr_bch_model_invalid_argument = 1,
    kr_bch_model_truncated = 2,
    kr_bch_model_invalid = 3,
    kr_bch_model_unsupported = 4,
    kr_bch_model_limit = 5,
    kr_bch_model_no_memory = 6,
};

inline constexpr std::uint32_t kr_bch_mesh_limit = 1024;
inline constexpr std::uint32_t kr_bch_node_limit = 1024;
inline constexpr std::uint32_t kr_bch_submesh_limit = 1024; // per mesh
inline constexpr std::uint32_t kr_bch_submesh_total_limit = 0x20000;
inline constexpr std::uint32_t kr_bch_index_total_limit = 0xC0000;
inline constexpr std::uint32_t kr_bch_vertex_total_limit = 0x40000;
inline constexpr std::uint32_t kr_bch_submesh_bone_limit = 20;
inline constexpr std::uint32_t kr_bch_input_register_count = 12;

// Attribute modes.
enum kr_bch_mode : std::uint32_t {
    kr_bch_mode_absent = 0,
    kr_bch_mode_per_vertex = 1,
    kr_bch_mode_constant = 2,
};

struct kr_bch_mesh {
    kr_bch_name name;
    std::uint32_t first_vertex = 0;
    std::uint32_t vertex_count = 0;
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
    std::uint32_t first_submesh = 0;
    std::uint32_t submesh_count = 0;
    std::uint32_t material_index = 0;
    std::uint32_t node_index = 0;
    std::uint32_t visible = 0;
    std::uint32_t layer = 0;
    std::uint32_t priority = 0;
    std::uint32_t colour_mode = 0;
    std::uint32_t has_texcoords = 0;
    std::uint32_t normal_mode = 0;
    std::uint32_t bone_index_mode = 0;
    std::uint32_t bone_weight_mode = 0;
    std::uint32_t bone_weight_components = 0;
    float bbox_min[3] = {};
    float bbox_max[3] = {};
    kr_bch_uniform_state uniforms; // the attribute list's, skinned decoder only
};

struct kr_bch_submesh {
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
    std::uint32_t index_size = 0;      // bytes per stored index, 1 or 2
    std::uint32_t primitive_value = 0; // 0x25E as the index list left it (value AND mask)
    std::uint32_t primitive_mask = 0;
    std::uint32_t primitive_writes = 0;
    std::uint32_t primitive_at_draw = 0; // 0 without a draw
    std::uint32_t primitive_mask_at_draw = 0;
    std::uint32_t draw_count = 0;
    std::uint32_t draw_offset = 0;  // file offset of the draw's parameter word
    std::uint32_t index_offset = 0; // file offset of the index data
    std::uint32_t skinning_mode = 0;
    std::uint32_t bone_count = 0;
    std::uint16_t bones[kr_bch_submesh_bone_limit] = {};
    kr_bch_uniform_state uniforms; // the index list's, skinned decoder only
};

struct kr_bch_model {
    kr_bch_name name;

    // Per vertex, indexed by the global vertex number.
    std::vector<float> positions;           // 3 each
    std::vector<float> texcoords;           // 2 each; zero for meshes without them
    std::vector<float> colours;             // 4 each
    std::vector<float> normals;             // 3 each
    std::vector<std::uint8_t> bone_indices; // 4 each, skinned only
    std::vector<float> bone_weights;        // 4 each, skinned only

    std::vector<kr_bch_bone> bones;
    std::uint32_t bone_count = 0;
    std::uint32_t flags = 0;
    std::uint32_t skeleton_scaling = 0;

    std::vector<float> input_registers; // 12 registers x 4 floats per vertex, skinned only

    std::vector<kr_bch_shader> shaders;
    std::uint32_t shader_count = 0;
    std::vector<kr_bch_lut> luts;
    std::uint32_t lut_count = 0;

    std::vector<std::uint32_t> indices; // already offset by the owning mesh's first vertex
    std::vector<kr_bch_mesh> meshes;
    std::vector<kr_bch_submesh> submeshes;
    std::vector<kr_bch_material> materials;
    std::uint32_t vertex_count = 0;
    std::uint32_t index_count = 0;
    std::uint32_t mesh_count = 0;
    std::uint32_t submesh_count = 0;
    std::uint32_t material_count = 0;

    float bbox_min[3] = {};
    float bbox_max[3] = {};
};

// Decodes model `model_index` of a static BCH file; refuses skeletons and the
// skinning attributes. The record is cleared first and stays cleared on failure.
[[nodiscard]] int kr_bch_model_decode(const std::uint8_t* file, std::size_t size, int model_index,
                                      kr_bch_model* out);

// The same, accepting skeletons and the skinning subset, and capturing the
// vertex-shader state, programs and lookup tables.
[[nodiscard]] int kr_bch_model_decode_skinned(const std::uint8_t* file, std::size_t size,
                                              int model_index, kr_bch_model* out);

void kr_bch_model_free(kr_bch_model* model);

[[nodiscard]] const char* kr_bch_model_result_string(int result);
