// Writes generated BCH model files as seeds for the model decoder's fuzz target.
// Usage: fuzz_seeds_bch_model OUT_DIR [CORPUS_DIR]
#include "tests/support/bch_writer.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <filesystem>

using namespace kr_test;
namespace fs = std::filesystem;

namespace {

// The first mesh is a quad of two triangles under node 1. Its s16 texcoords scale by 1/256, so the
// raw value 256 becomes 1.0 and the four corners map to (0,0), (1,0), (0,1) and (1,1). The second
// mesh changes attribute 0 to s8 and gives colour and normal as fixed values, not per-vertex data.
bch_model_desc static_model() {
    bch_model_desc model;
    model.nodes = {"root", "body"};
    bch_mesh_desc mesh =
        bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 2, 1, 3});
    mesh.node = 1;
    mesh.attributes.push_back(
        {bch_texcoord0, bch_type::s16, 2, 1.0f / 256, {0, 0, 256, 0, 0, 256, 256, 256}});
    mesh.attributes.push_back({bch_colour, bch_type::u8, 4, 1.0f / 255, {}});
    mesh.submeshes.push_back(bch_submesh({3, 2, 1}, 1));
    bch_mesh_desc second = bch_triangle_mesh({{0, 0, 1}, {2, 0, 1}, {0, 2, 1}}, {0, 1, 2});
    second.attributes[0].type = bch_type::s8;
    second.fixed.push_back({bch_colour, {1, 0.5f, 0.25f, 1}});
    second.fixed.push_back({bch_normal, {0, 0, 1, 0}});
    model.meshes = {mesh, second};
    bch_material_desc textured;
    textured.name = "textured";
    textured.textures = {"tex0", "", ""};
    // The first LUT slot refers to the LUT set named "set", the same name extras() writes.
    textured.lut_first = {"set", "", "", "", "", ""};
    model.materials.push_back(textured);
    model.materials.push_back(bch_preview_material("preview", "tex0"));
    return model;
}

// There are two bones, and bone 1's parent is bone 0. With a weight scale of 0.01, the raw weights
// 100/0, 50/50 and 0/100 become 1.0/0, 0.5/0.5 and 0/1.0, so each vertex's weights sum to 1.
bch_model_desc skinned_model() {
    bch_model_desc model;
    model.name = "skinned";
    model.bones = {bch_bone_desc{}, bch_bone_desc{}};
    model.bones[1].name = "child";
    model.bones[1].parent = 0;
    bch_mesh_desc mesh = bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    mesh.attributes.push_back({bch_bone_index, bch_type::u8, 2, 1, {0, 1, 1, 0, 0, 0}});
    mesh.attributes.push_back({bch_bone_weight, bch_type::u8, 2, 1, {100, 0, 50, 50, 0, 100}});
    mesh.weight_scale = 0.01f;
    // Skinning mode 2 uses the submesh's palette of bones 0 and 1.
    mesh.submeshes[0].skinning_mode = 2;
    mesh.submeshes[0].bones = {0, 1};
    model.meshes = {mesh};
    return model;
}

// One shader blob and one LUT set holding a single four-entry table.
bch_extras extras() {
    bch_extras e;
    e.shaders = {{"vsh", {0x44, 0x56, 0x4C, 0x42, 1, 0, 0, 0}}};
    e.lut_sets = {{"set", {{"dist0", 0, {1, 2, 3, 4}}}}};
    return e;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds_bch_model OUT_DIR [CORPUS_DIR]\n");
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    write_file(out / "static", bch_build({static_model()}));
    write_file(out / "skinned", bch_build({skinned_model()}, extras()));
    // Puts a model at index 1, which the fuzz target also decodes.
    write_file(out / "two_models", bch_build({static_model(), skinned_model()}));
    // A default-constructed image, written without any model description.
    write_file(out / "header_only", bch_bytes(bch_image{}));
    std::printf("seeds written to %s\n", out.c_str());
    return 0;
}
