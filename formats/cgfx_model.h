// CGFX model records: the plain scene (positions, indices, bounds and name) that
// the wireframe view draws, and the textured scene with its mesh draws and
// material state. strider keeps every displayed model in these records,
// whichever container it came from.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr std::uint32_t kr_cgfx_name_limit = 1024;

struct kr_cgfx_mesh {
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
    std::uint32_t material_index = 0;
    std::uint32_t mesh_index = 0;
    std::uint32_t shape_index = 0;
    std::uint32_t priority = 0;
    std::uint32_t visible = 0;
    std::uint32_t model_word = 0;
};

struct kr_cgfx_material {
    char name[kr_cgfx_name_limit + 1] = {};
    std::uint32_t texture_index = 0;
    std::uint32_t wrap_s = 0; // console wrap codes: 0 clamp, 1 border, 2 repeat, 3 mirror
    std::uint32_t wrap_t = 0;
    std::uint32_t min_filter = 0;
    std::uint32_t mag_filter = 0;
    std::uint32_t mipmap = 0;
    std::uint32_t alpha_test = 0;
    std::uint32_t alpha_function = 0; // console compare codes
    std::uint32_t alpha_reference = 0;
    std::uint32_t depth_test = 0;
    std::uint32_t depth_write = 0;
    std::uint32_t depth_function = 0;
    std::uint32_t colour_mask = 0;
    std::uint32_t depth_byte_written = 0;
    std::uint32_t cull_mode = 0; // 0, 1 or 3
    std::uint32_t blend_kind = 0;
    std::uint32_t blend_source_colour = 0;
    std::uint32_t blend_destination_colour = 0;
    std::uint32_t blend_source_alpha = 0;
    std::uint32_t blend_destination_alpha = 0;
    std::uint32_t colour_equation = 0;
    std::uint32_t alpha_equation = 0;
    std::uint32_t translucency = 0; // the material's word at 0x20, 0..3
    float coordinator[5] = {};      // scale u, scale v, rotation, translation u, translation v
    float transform[12] = {};
};

struct kr_cgfx_scene {
    std::uint32_t vertex_count = 0;
    std::uint32_t index_count = 0;
    std::uint32_t mesh_count = 0;
    std::vector<float> positions;       // 3 per vertex
    std::vector<std::uint32_t> indices; // triangle list
    float bbox_min[3] = {};
    float bbox_max[3] = {};
    char name[kr_cgfx_name_limit + 1] = {};
    std::uint32_t name_length = 0;
    // Textured scenes only.
    std::vector<float> texcoords; // 2 per vertex
    std::vector<float> colours;   // 4 per vertex
    std::vector<kr_cgfx_mesh> meshes;
    std::vector<kr_cgfx_material> materials;
    std::uint32_t draw_count = 0;
    std::uint32_t material_count = 0;
};
