/*
 * Builds BCH files from model descriptions with the test writer, decodes them with
 * kr_bch_model_decode or kr_bch_model_decode_skinned, and checks each output field against values
 * traced by hand from the description. bch_plan lays a description out as an image whose marks
 * give the byte offsets of models, meshes, submeshes and command lists. Malformed cases use those
 * marks to patch a word, or to drop or retype a relocation, before bch_bytes serialises the image.
 * A table pairs each such change with the result code its decoder must return, and every failed
 * decode must leave the output cleared. The last tests push the vertex, command-word and
 * allocation totals to their limits.
 */
#include "formats/bch_model.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/bch_writer.h"

#include <bit>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace kr_test;

namespace {

// Packs a command header word: register in the low bits, byte mask from bit 16 and the extra value
// from bit 20. For example, reg_header(0x228, 0x3) gives 0x30228, a write of only the low two
// bytes.
constexpr std::uint32_t reg_header(std::uint32_t reg, std::uint32_t mask, std::uint32_t extra = 0) {
    return reg | mask << 16 | extra << 20;
}

// Routes the file to the skinned or the plain decoder. index picks the model within the file, and
// m receives the result.
int decode(const byte_vec& file, kr_bch_model& m, bool skinned = false, int index = 0) {
    return skinned ? kr_bch_model_decode_skinned(file.data(), file.size(), index, &m)
                   : kr_bch_model_decode(file.data(), file.size(), index, &m);
}

// True only when the output arrays are empty, both counts are zero and the name is absent. A
// failed decode and kr_bch_model_free must both leave the model in this state.
bool cleared(const kr_bch_model& m) {
    return m.positions.empty() && m.meshes.empty() && m.materials.empty() && m.indices.empty() &&
           m.vertex_count == 0 && m.mesh_count == 0 && m.name.present == 0;
}

// Two meshes sharing material 0, one more material, and every plain attribute form:
// mesh 0: float positions, signed-short texture coordinates, unsigned-byte colours
// and signed-byte normals; two submeshes with 16- and 8-bit indices.
// mesh 1: signed-byte positions with a scale and an offset, a fixed colour and a
// fixed normal; one submesh with 8-bit indices.
bch_model_desc sample_model() {
    bch_model_desc model;
    model.name = "sample";
    model.nodes = {"root", "body", "hidden_part"};
    // Hidden flags follow the node list, so mesh 1 (on node 2, "hidden_part") must decode with
    // visible 0.
    model.hidden = {false, false, true};
    bch_material_desc second;
    second.name = "second";
    model.materials = {bch_material_desc{}, second};
    model.materials[0].name = "first";

    bch_mesh_desc a;
    a.node = 1;
    a.priority = 0x205; // layer 2, priority 5
    a.centre = {0.5f, -1, 2};
    // Four float vertices at scale 1: (0,0,0), (1,0,0), (0,2,0) and (-1,-2,3.5). These give mesh 0
    // a box from (-1,-2,0) to (1,2,3.5).
    a.attributes.push_back(
        {bch_position, bch_type::f32, 3, 1.0f, {0, 0, 0, 1, 0, 0, 0, 2, 0, -1, -2, 3.5f}});
    a.attributes.push_back(
        {bch_texcoord0, bch_type::s16, 2, 1.0f / 256, {256, 0, -128, 512, 1, 2, 300, -300}});
    a.attributes.push_back({bch_colour,
                            bch_type::u8,
                            4,
                            1.0f / 255,
                            {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4}});
    a.attributes.push_back(
        {bch_normal, bch_type::s8, 3, 1.0f / 127, {127, 0, 0, 0, -127, 0, 0, 0, 127, 5, 6, 7}});
    // s0 keeps the default index size, which decodes as 2 bytes. Its primitive 0x100 becomes a
    // 0x25E write ahead of its draw.
    bch_submesh_desc s0;
    s0.indices = {0, 1, 2};
    s0.primitive = 0x100;
    bch_submesh_desc s1;
    s1.indices = {2, 1, 3};
    s1.index_size = 1;
    a.submeshes = {s0, s1};

    bch_mesh_desc b;
    b.material = 0;
    b.node = 2;
    b.offset = {0, 10, 0};
    // Signed bytes times 0.5, plus the offset (0,10,0): (2,4,6) becomes (1,12,3) and (-2,-4,-6)
    // becomes (-1,8,-3).
    b.attributes.push_back({bch_position, bch_type::s8, 3, 0.5f, {2, 4, 6, -2, -4, -6}});
    b.fixed.push_back({bch_colour, {0.5f, 0.25f, 1, 1}});
    b.fixed.push_back({bch_normal, {0, 1, 0, 0}});
    bch_submesh_desc s2;
    // Local indices 1, 0, 1 are later rebased by mesh 1's first vertex, 4, to give 5, 4, 5.
    s2.indices = {1, 0, 1};
    s2.index_size = 1;
    b.submeshes = {s2};

    model.meshes = {a, b};
    return model;
}

TEST(BchModel, DecodesEveryFieldThatWasWritten) {
    // The image is planned once, so its marks and the decoded file describe the same layout. The
    // expected buffer and list offsets below come from these marks.
    const bch_image image = bch_plan({sample_model()});
    const byte_vec file = bch_bytes(image);
    const bch_model_marks& marks = image.marks.models[0];
    kr_bch_model m;
    ASSERT_EQ(decode(file, m), kr_bch_model_ok);

    EXPECT_STREQ(m.name.text, "sample");
    EXPECT_EQ(m.name.length, 6u);
    EXPECT_EQ(m.name.present, 1u);
    EXPECT_EQ(m.mesh_count, 2u);
    EXPECT_EQ(m.submesh_count, 3u);
    EXPECT_EQ(m.material_count, 2u);
    // The vertex count is 6, four from mesh 0 plus two from mesh 1. The index count is 9, three
    // submeshes of three indices each.
    EXPECT_EQ(m.vertex_count, 6u);
    EXPECT_EQ(m.index_count, 9u);
    EXPECT_EQ(m.bone_count, 0u);
    EXPECT_TRUE(m.bone_indices.empty());
    EXPECT_TRUE(m.input_registers.empty());

    // Mesh 0 stores its values raw; each element is raw x scale.
    const bch_mesh_desc a = sample_model().meshes[0];
    for (std::uint32_t v = 0; v < 4; ++v) {
        for (int e = 0; e < 3; ++e) {
            // Mesh 0's float positions use scale 1. Each normal is raw / 127, so vertex 3's z of 7
            // decodes to 7 / 127.
            EXPECT_FLOAT_EQ(m.positions[3 * v + e], a.attributes[0].values[3 * v + e]);
            EXPECT_FLOAT_EQ(m.normals[3 * v + e], a.attributes[3].values[3 * v + e] / 127.0f);
        }
        for (int e = 0; e < 2; ++e) {
            EXPECT_FLOAT_EQ(m.texcoords[2 * v + e], a.attributes[1].values[2 * v + e] / 256.0f);
        }
        for (int e = 0; e < 4; ++e) {
            EXPECT_FLOAT_EQ(m.colours[4 * v + e], a.attributes[2].values[4 * v + e] / 255.0f);
        }
    }
    // Mesh 1: signed bytes x 0.5 plus the offset (0, 10, 0); constant colour and
    // normal; no texture coordinates.
    const float b_pos[2][3] = {{1, 12, 3}, {-1, 8, -3}};
    for (std::uint32_t v = 0; v < 2; ++v) {
        // Mesh 1's vertices follow mesh 0's four in the shared arrays, so its vertex v sits at
        // global index 4 + v.
        const std::uint32_t g = 4 + v;
        for (int e = 0; e < 3; ++e) {
            EXPECT_FLOAT_EQ(m.positions[3 * g + e], b_pos[v][e]);
        }
        EXPECT_EQ(std::vector<float>(&m.colours[4 * g], &m.colours[4 * g + 4]),
                  (std::vector<float>{0.5f, 0.25f, 1, 1}));
        EXPECT_EQ(std::vector<float>(&m.normals[3 * g], &m.normals[3 * g + 3]),
                  (std::vector<float>{0, 1, 0}));
        // A mesh without texture coordinates still takes its slots in the shared array, filled
        // with zeros.
        EXPECT_EQ(m.texcoords[2 * g], 0.0f);
        EXPECT_EQ(m.texcoords[2 * g + 1], 0.0f);
    }

    // Each submesh's indices are made global by adding its mesh's first vertex.
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3, 5, 4, 5}));

    const kr_bch_mesh& ma = m.meshes[0];
    // A mesh takes its name from its node: node 1 is "body".
    EXPECT_STREQ(ma.name.text, "body");
    EXPECT_EQ(ma.first_vertex, 0u);
    EXPECT_EQ(ma.vertex_count, 4u);
    EXPECT_EQ(ma.first_index, 0u);
    EXPECT_EQ(ma.index_count, 6u);
    EXPECT_EQ(ma.first_submesh, 0u);
    EXPECT_EQ(ma.submesh_count, 2u);
    EXPECT_EQ(ma.material_index, 0u);
    EXPECT_EQ(ma.node_index, 1u);
    EXPECT_EQ(ma.visible, 1u);
    // The packed value 0x205 is split into layer 2 and priority 5.
    EXPECT_EQ(ma.layer, 2u);
    EXPECT_EQ(ma.priority, 5u);
    EXPECT_EQ(ma.colour_mode, kr_bch_mode_per_vertex);
    EXPECT_EQ(ma.has_texcoords, 1u);
    EXPECT_EQ(ma.normal_mode, kr_bch_mode_per_vertex);
    EXPECT_EQ(ma.bone_index_mode, kr_bch_mode_absent);
    EXPECT_EQ(ma.bone_weight_mode, kr_bch_mode_absent);
    // The mesh box is the per-axis min and max of mesh 0's four decoded positions.
    EXPECT_EQ(std::vector<float>(ma.bbox_min, ma.bbox_min + 3), (std::vector<float>{-1, -2, 0}));
    EXPECT_EQ(std::vector<float>(ma.bbox_max, ma.bbox_max + 3), (std::vector<float>{1, 2, 3.5f}));

    const kr_bch_mesh& mb = m.meshes[1];
    EXPECT_STREQ(mb.name.text, "hidden_part");
    EXPECT_EQ(mb.visible, 0u);
    EXPECT_EQ(mb.first_vertex, 4u);
    EXPECT_EQ(mb.vertex_count, 2u);
    EXPECT_EQ(mb.first_index, 6u);
    EXPECT_EQ(mb.first_submesh, 2u);
    EXPECT_EQ(mb.material_index, 0u);
    EXPECT_EQ(mb.colour_mode, kr_bch_mode_constant);
    EXPECT_EQ(mb.normal_mode, kr_bch_mode_constant);
    EXPECT_EQ(mb.has_texcoords, 0u);

    // The model box covers both meshes after scale and offset. Mesh 1's y of 12 and z of -3 widen
    // mesh 0's box.
    EXPECT_EQ(std::vector<float>(m.bbox_min, m.bbox_min + 3), (std::vector<float>{-1, -2, -3}));
    EXPECT_EQ(std::vector<float>(m.bbox_max, m.bbox_max + 3), (std::vector<float>{1, 12, 3.5f}));

    // Marks are relative to their section, so the section starts are added to compare against the
    // absolute file offsets in the output.
    const std::uint32_t command = bch_section_offset(image, bch_command);
    const std::uint32_t data = bch_section_offset(image, bch_data);
    // Only the first submesh uses 2-byte indices; the other two were given an index size of 1.
    const std::uint32_t sizes[3] = {2, 1, 1};
    // Each submesh's start in the global index array: submeshes of three indices start at 0, 3 and
    // 6.
    const std::uint32_t firsts[3] = {0, 3, 6};
    for (int k = 0; k < 3; ++k) {
        const kr_bch_submesh& s = m.submeshes[k];
        const int mesh = k < 2 ? 0 : 1;
        const int local = k < 2 ? k : 0;
        EXPECT_EQ(s.first_index, firsts[k]) << k;
        EXPECT_EQ(s.index_count, 3u) << k;
        EXPECT_EQ(s.index_size, sizes[k]) << k;
        EXPECT_EQ(s.draw_count, 1u) << k;
        // index_offset is an absolute file position: the data section's start plus the buffer's
        // place within it.
        EXPECT_EQ(s.index_offset, data + marks.index_buffers[mesh][local]) << k;
        // The draw is the list's last command: 0x227, 0x228, then 0x22F (after 0x25E).
        const std::uint32_t list = command + marks.index_lists[mesh][local];
        // Each command takes 8 bytes, a parameter then a header. Submesh 0's draw therefore
        // follows three commands at 24, and the others' draws follow two at 16.
        EXPECT_EQ(s.draw_offset, list + (k == 0 ? 24u : 16u)) << k;
        EXPECT_EQ(s.skinning_mode, 0u);
        EXPECT_EQ(s.bone_count, 0u);
    }
    // The primitive fields record the 0x25E write, and the _at_draw fields record the state when
    // the draw was reached. Submesh 1 writes nothing and reports mask 0, so submesh 0's write does
    // not carry over to it.
    EXPECT_EQ(m.submeshes[0].primitive_value, 0x100u);
    EXPECT_EQ(m.submeshes[0].primitive_mask, 0xFFFFFFFFu);
    EXPECT_EQ(m.submeshes[0].primitive_writes, 1u);
    EXPECT_EQ(m.submeshes[0].primitive_at_draw, 0x100u);
    EXPECT_EQ(m.submeshes[0].primitive_mask_at_draw, 0xFFFFFFFFu);
    EXPECT_EQ(m.submeshes[1].primitive_writes, 0u);
    EXPECT_EQ(m.submeshes[1].primitive_mask_at_draw, 0u);

    // Freeing must empty every array and count, and a null model must be accepted.
    kr_bch_model_free(&m);
    EXPECT_TRUE(cleared(m));
    kr_bch_model_free(nullptr);
}

TEST(BchModel, ShortPositionsScaleAndOffset) {
    bch_model_desc model;
    bch_mesh_desc mesh;
    mesh.offset = {0, 10, 0};
    mesh.attributes.push_back(
        {bch_position, bch_type::s16, 3, 1.0f / 256, {-32768, 256, 32767, 5, -5, 0}});
    mesh.submeshes.push_back(bch_submesh({0, 1, 0}));
    model.meshes = {mesh};
    kr_bch_model m;
    ASSERT_EQ(decode(bch_build({model}), m), kr_bch_model_ok);
    // Positions are raw / 256, plus 10 on y. For example, 256 at k = 1 gives 1 + 10 = 11, and
    // -32768 at k = 0 gives -128.
    const float raw[6] = {-32768, 256, 32767, 5, -5, 0};
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(m.positions[k], raw[k] / 256.0f + (k % 3 == 1 ? 10.0f : 0.0f)) << k;
    }
}

// Each component type through each kept input, with a scale.
TEST(BchModel, AttributeTypesAndScales) {
    // Each row holds four raw values per vertex, and each input takes only as many leading values
    // as it has components.
    struct row {
        bch_type type;
        std::vector<float> raw; // 2 vertices x 4 elements
    };
    const row rows[] = {
        {bch_type::s8, {-128, 127, 0, 1, -1, 64, -64, 3}},
        {bch_type::u8, {0, 255, 128, 1, 2, 3, 4, 200}},
        {bch_type::s16, {-32768, 32767, 0, 1000, -1000, 7, 8, 9}},
        {bch_type::f32, {0.125f, -3.5f, 1e6f, -2, 1, 0, 0.5f, 9}},
    };
    const float scale = 0.25f;
    for (const row& r : rows) {
        for (std::uint32_t input : {bch_normal, bch_colour, bch_texcoord0}) {
            // Component counts: a normal has 3, a colour 4 and texture coordinates 2.
            const std::uint32_t size = input == bch_normal ? 3 : input == bch_colour ? 4 : 2;
            bch_mesh_desc mesh = bch_triangle_mesh({{0, 0, 0}, {1, 1, 1}}, {0, 1, 0});
            bch_attribute a{input, r.type, size, scale, {}};
            // Copies the first size values of each vertex's four raw values into the attribute.
            for (int v = 0; v < 2; ++v) {
                a.values.insert(a.values.end(), r.raw.begin() + 4 * v,
                                r.raw.begin() + 4 * v + size);
            }
            mesh.attributes.push_back(a);
            bch_model_desc model;
            model.meshes = {mesh};
            kr_bch_model m;
            const auto label = ::testing::Message()
                               << "type " << static_cast<int>(r.type) << " input " << input;
            ASSERT_EQ(decode(bch_build({model}), m), kr_bch_model_ok) << label;
            const std::vector<float>& out = input == bch_normal   ? m.normals
                                            : input == bch_colour ? m.colours
                                                                  : m.texcoords;
            for (int v = 0; v < 2; ++v) {
                for (std::uint32_t e = 0; e < size; ++e) {
                    // Every type is raw times 0.25. For example, the s16 row as a colour gives
                    // vertex 0 x = -32768 × 0.25 = -8192.
                    EXPECT_FLOAT_EQ(out[size * v + e], r.raw[4 * v + e] * scale) << label;
                }
            }
        }
    }
}

// Two bones, with "leg" a child of "hips". Three vertices each carry two u8 bone indices and two
// u8 weights, the weight scale is 0.01, and the submesh uses skinning mode 2 with bones 1 and 0.
bch_model_desc skinned_model() {
    bch_model_desc model;
    model.bones = {bch_bone_desc{}, bch_bone_desc{}};
    model.bones[0].name = "hips";
    model.bones[1].name = "leg";
    model.bones[1].parent = 0;
    model.bones[1].translation = {0, -1, 0};
    bch_mesh_desc mesh = bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    mesh.weight_scale = 0.01f;
    mesh.attributes.push_back({bch_bone_index, bch_type::u8, 2, 1, {0, 1, 1, 0, 1, 1}});
    mesh.attributes.push_back({bch_bone_weight, bch_type::u8, 2, 1, {100, 0, 50, 50, 30, 70}});
    mesh.submeshes[0].skinning_mode = 2;
    mesh.submeshes[0].bones = {1, 0};
    model.meshes = {mesh};
    return model;
}

TEST(BchModel, SkinnedDecodeKeepsBonesWeightsAndInputRegisters) {
    const byte_vec file = bch_build({skinned_model()});
    kr_bch_model m;
    // The plain decoder refuses a skinned model as unsupported and must still clear the output.
    ASSERT_EQ(decode(file, m, false), kr_bch_model_unsupported);
    EXPECT_TRUE(cleared(m));
    ASSERT_EQ(decode(file, m, true), kr_bch_model_ok);

    ASSERT_EQ(m.bone_count, 2u);
    EXPECT_STREQ(m.bones[1].name.text, "leg");
    EXPECT_EQ(m.bones[1].parent, 0);
    const kr_bch_mesh& mesh = m.meshes[0];
    EXPECT_EQ(mesh.bone_index_mode, kr_bch_mode_per_vertex);
    EXPECT_EQ(mesh.bone_weight_mode, kr_bch_mode_per_vertex);
    EXPECT_EQ(mesh.bone_weight_components, 2u);
    // Two of four indices per vertex come from the buffer; the rest keep (.., .., 0, 1).
    EXPECT_EQ(m.bone_indices, (std::vector<std::uint8_t>{0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1}));
    // Weights are raw x 8.w; the missing components keep (.., .., 0, 8.w).
    const float raw_w[3][2] = {{100, 0}, {50, 50}, {30, 70}};
    for (int v = 0; v < 3; ++v) {
        // For example, vertex 1's raw weights of 50 and 50 become 0.5 each.
        EXPECT_FLOAT_EQ(m.bone_weights[4 * v], raw_w[v][0] * 0.01f);
        EXPECT_FLOAT_EQ(m.bone_weights[4 * v + 1], raw_w[v][1] * 0.01f);
        EXPECT_FLOAT_EQ(m.bone_weights[4 * v + 2], 0.0f);
        EXPECT_FLOAT_EQ(m.bone_weights[4 * v + 3], 0.01f);
    }
    // Raw input registers: position in 0, bone indices in 7, weights in 8 (unscaled),
    // the others (0, 0, 0, 1).
    ASSERT_EQ(m.input_registers.size(), 3u * 12 * 4);
    // Vertex 1's block holds register r at r1 + 4r. Offset 28 is register 7 (bone indices), 32 is
    // register 8 (weights) and 12 is register 3, an unused input.
    const float* r1 = &m.input_registers[12 * 4 * 1];
    EXPECT_EQ(std::vector<float>(r1, r1 + 4), (std::vector<float>{1, 0, 0, 1}));
    EXPECT_EQ(std::vector<float>(r1 + 28, r1 + 32), (std::vector<float>{1, 0, 0, 1}));
    EXPECT_EQ(std::vector<float>(r1 + 32, r1 + 36), (std::vector<float>{50, 50, 0, 1}));
    EXPECT_EQ(std::vector<float>(r1 + 12, r1 + 16), (std::vector<float>{0, 0, 0, 1}));

    const kr_bch_submesh& s = m.submeshes[0];
    EXPECT_EQ(s.skinning_mode, 2u);
    EXPECT_EQ(s.bone_count, 2u);
    EXPECT_EQ(s.bones[0], 1);
    EXPECT_EQ(s.bones[1], 0);
    // Uniforms 6..8 as the attribute list left them, x y z w.
    EXPECT_EQ(std::vector<float>(mesh.uniforms.uniforms[8], mesh.uniforms.uniforms[8] + 4),
              (std::vector<float>{1, 1, 1, 0.01f}));
    // Register 8 is flagged as finite.
    EXPECT_EQ(mesh.uniforms.finite[8], 1);
}

TEST(BchModel, SkinnedFixedAttributesBecomeConstants) {
    bch_model_desc model = skinned_model();
    bch_mesh_desc& mesh = model.meshes[0];
    // Only the position attribute is kept; bone indices, weights and a tangent come from fixed
    // values instead.
    mesh.attributes.resize(1);
    mesh.fixed = {{bch_bone_index, {3, 1, 0, 0}},
                  {bch_bone_weight, {0.5f, 0.5f, 0, 0}},
                  {bch_tangent, {1, 2, 3, 4}}};
    // A weight scale of 2 makes the fixed weights of 0.5 decode to 1.0.
    mesh.weight_scale = 2;
    kr_bch_model m;
    ASSERT_EQ(decode(bch_build({model}), m, true), kr_bch_model_ok);
    EXPECT_EQ(m.meshes[0].bone_index_mode, kr_bch_mode_constant);
    EXPECT_EQ(m.meshes[0].bone_weight_mode, kr_bch_mode_constant);
    EXPECT_EQ(m.meshes[0].bone_weight_components, 4u);
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(m.bone_indices[4 * v], 3);
        EXPECT_EQ(m.bone_indices[4 * v + 1], 1);
        EXPECT_FLOAT_EQ(m.bone_weights[4 * v], 1.0f);
        EXPECT_FLOAT_EQ(m.bone_weights[4 * v + 1], 1.0f);
        // The fixed tangent appears in the same input register of every vertex, at 12 × 4 × v + 4
        // × bch_tangent.
        const float* tangent = &m.input_registers[12 * 4 * v + 4 * bch_tangent];
        EXPECT_EQ(std::vector<float>(tangent, tangent + 4), (std::vector<float>{1, 2, 3, 4}));
    }

    // A fixed bone index of 1.5 is not a whole number and is refused as unsupported.
    mesh.fixed[0].value = {1.5f, 0, 0, 0};
    ASSERT_EQ(decode(bch_build({model}), m, true), kr_bch_model_unsupported);
}

TEST(BchModel, SelectsAModelByIndex) {
    bch_model_desc one = sample_model();
    bch_model_desc two;
    two.name = "second_model";
    two.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    const byte_vec file = bch_build({one, two});
    kr_bch_model m;
    // Index 1 selects the second of the two models. Index 2 is past the end and -1 is negative;
    // both are invalid.
    ASSERT_EQ(decode(file, m, false, 1), kr_bch_model_ok);
    EXPECT_STREQ(m.name.text, "second_model");
    EXPECT_EQ(m.vertex_count, 3u);
    EXPECT_EQ(decode(file, m, false, 2), kr_bch_model_invalid);
    EXPECT_EQ(decode(file, m, false, -1), kr_bch_model_invalid);
}

TEST(BchModel, KeepsANameOf1024Characters) {
    bch_model_desc model;
    model.name = std::string(1024, 'n');
    model.meshes = {bch_triangle_mesh({{0, 0, 0}}, {0, 0, 0})};
    kr_bch_model m;
    // A name of 1024 characters is kept whole. One more character makes the same file invalid.
    ASSERT_EQ(decode(bch_build({model}), m), kr_bch_model_ok);
    EXPECT_EQ(m.name.length, 1024u);
    EXPECT_EQ(std::string(m.name.text), model.name);
    model.name.push_back('n');
    EXPECT_EQ(decode(bch_build({model}), m), kr_bch_model_invalid);
}

TEST(BchModel, ArgumentsAndResultStrings) {
    const byte_vec file = bch_build({sample_model()});
    kr_bch_model m;
    // A null model, or null data even with a non-zero size, gives invalid_argument from either
    // decoder.
    EXPECT_EQ(kr_bch_model_decode(file.data(), file.size(), 0, nullptr),
              kr_bch_model_invalid_argument);
    EXPECT_EQ(kr_bch_model_decode(nullptr, 10, 0, &m), kr_bch_model_invalid_argument);
    EXPECT_EQ(kr_bch_model_decode_skinned(nullptr, 10, 0, &m), kr_bch_model_invalid_argument);

    // Codes 0 to 6 have their own messages, and every other code, including 7 and -1, gets the
    // unknown message.
    const std::pair<int, const char*> strings[] = {
        {0, "success"},
        {1, "invalid BCH model argument"},
        {2, "truncated BCH model"},
        {3, "invalid BCH geometry, index, relocation, or command"},
        {4, "unsupported BCH version or static geometry feature"},
        {5, "BCH geometry resource or command limit exceeded"},
        {6, "cannot allocate BCH geometry"},
        {7, "unknown BCH model result"},
        {-1, "unknown BCH model result"},
    };
    for (const auto& [code, text] : strings) {
        EXPECT_STREQ(kr_bch_model_result_string(code), text);
    }
}

TEST(BchModel, FileSizeLimits) {
    kr_bch_model m;
    // One byte over 64 MiB gives limit even though every byte is zero, and 55 zero bytes give
    // truncated. Both show the size being judged before the header's contents.
    byte_vec big(0x4000001, 0);
    EXPECT_EQ(decode(big, m), kr_bch_model_limit);
    byte_vec small(55, 0);
    EXPECT_EQ(decode(small, m), kr_bch_model_truncated);
    // 56 bytes with every section empty passes the header and relocations, then
    // lacks the 180-byte content index.
    bch_image empty;
    const byte_vec header_only = bch_bytes(empty);
    ASSERT_EQ(header_only.size(), 56u);
    EXPECT_EQ(decode(header_only, m), kr_bch_model_invalid);

    // An empty section still has to be aligned: with an empty relocation table at
    // 57 the file is refused before the content index's object total is read.
    bch_image index_only;
    // The content section holds only the 180-byte index. Setting the word at offset 4 to 0x10000
    // pushes the object total past 0xFFFF.
    index_only.sections[bch_content].resize(180);
    bch_patch(index_only, bch_content, 4, 0x10000);
    EXPECT_EQ(decode(bch_bytes(index_only), m), kr_bch_model_limit);
    index_only.offset_override[4] = 57;
    EXPECT_EQ(decode(bch_bytes(index_only), m), kr_bch_model_invalid);
    // At an aligned offset of 60, the same file gets past the alignment check and is refused on
    // its total again.
    index_only.offset_override[4] = 60;
    EXPECT_EQ(decode(bch_bytes(index_only), m), kr_bch_model_limit);
}

// A malformed file: a change to the description, to the planned image, or to the
// final bytes, and the code each decoder must give.
struct broken {
    // Each of the desc, image and bytes changes may be empty. They run in that order, and skinned
    // chooses the decoder.
    const char* name;
    std::function<void(bch_model_desc&)> desc;
    std::function<void(bch_image&)> image;
    std::function<void(byte_vec&)> bytes;
    int expected;
    bool skinned = false;
};

const bch_model_marks& model_marks(const bch_image& i) {
    // Every case in the table targets model 0 of the planned image.
    return i.marks.models[0];
}

// Appends one command to mesh 0's attribute list.
std::function<void(bch_model_desc&)>
attribute_command(std::uint32_t reg, std::vector<std::uint32_t> params, std::uint32_t mask = 0xF) {
    // The mask defaults to 0xF, all four bytes. The list replaces any extra attribute words mesh 0
    // already had.
    return [=](bch_model_desc& d) {
        pica_commands c;
        c.put(reg, params, mask);
        d.meshes[0].extra_attribute_words = c.words;
    };
}

std::function<void(bch_image&)> patch_content(std::function<std::uint32_t(const bch_image&)> at,
                                              std::uint32_t value) {
    // The offset is computed from the image when the change runs, because marks exist only after
    // bch_plan.
    return [=](bch_image& i) { bch_patch(i, bch_content, at(i), value); };
}

std::function<void(bch_image&)> drop(int section,
                                     std::function<std::uint32_t(const bch_image&)> at) {
    // Asserts that a relocation existed at that spot, so a case cannot pass by dropping nothing.
    return [=](bch_image& i) { ASSERT_TRUE(bch_drop_relocation(i, section, at(i))); };
}

std::function<void(bch_image&)>
retype(int section, std::function<std::uint32_t(const bch_image&)> at, std::uint32_t kind) {
    // Kind 1 locations count bytes, as the two-bytes-apart case shows, while kind 0 counts words.
    // Multiplying by 4 keeps the relocation on the same word.
    return [=](bch_image& i) {
        bch_relocation* r = bch_find_relocation(i, section, at(i));
        ASSERT_NE(r, nullptr);
        if (kind == 1 && r->kind != 1) {
            r->location *= 4;
        }
        r->kind = kind;
    };
}

std::uint32_t model_at(const bch_image& i) {
    // Byte offsets within the content section: the model record, mesh 0's record and the first
    // submesh of mesh 0.
    return model_marks(i).model;
}
std::uint32_t mesh_at(const bch_image& i) {
    return model_marks(i).meshes[0];
}
std::uint32_t submesh_at(const bch_image& i) {
    return model_marks(i).submeshes[0][0];
}
// Index list of submesh 0: [0x227 param, header, 0x228 param, header, 0x22F ...]
// after an optional 0x25E command; the sample's first submesh writes 0x25E.
std::uint32_t index_param_at(const bch_image& i) {
    // The +8 skips submesh 0's 0x25E pair. From the returned offset, +8 is 0x228's parameter (the
    // index count) and +12 is its header.
    return model_marks(i).index_lists[0][0] + 8;
}

std::vector<broken> broken_files() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case changes one thing in the sample model, or two in the cases that show which of two
    // checks runs first.
    return {
        {"magic", {}, [](bch_image& i) { i.magic = 0x00484341; }, {}, kr_bch_model_invalid},
        {"compatibility byte",
         {},
         [](bch_image& i) { i.compatibility[1] = 6; },
         {},
         kr_bch_model_unsupported},
        {"section beyond the file",
         {},
         [](bch_image& i) { i.length_override[bch_data] = 0x100000; },
         {},
         kr_bch_model_truncated},
        {"file cut inside the relocations",
         {},
         {},
         [](byte_vec& b) { b.resize(b.size() - 4); },
         kr_bch_model_truncated},
        {"section before the header's end",
         {},
         [](bch_image& i) { i.offset_override[bch_string] = 52; },
         {},
         kr_bch_model_invalid},
        {"misaligned command section",
         {},
         [](bch_image& i) {
             // Moves the command section 2 bytes off a word boundary and shrinks it to 8 bytes, so
             // it still lies inside the file.
             i.offset_override[bch_command] = bch_section_offset(i, bch_command) + 2;
             i.length_override[bch_command] = 8;
         },
         {},
         kr_bch_model_invalid},
        {"overlapping sections",
         {},
         [](bch_image& i) { i.offset_override[bch_data] = bch_section_offset(i, bch_command); },
         {},
         kr_bch_model_invalid},
        {"relocation table not whole words",
         {},
         [](bch_image& i) {
             // Two bytes short of the table's whole-word size.
             i.length_override[4] = static_cast<std::uint32_t>(i.relocations.size() * 4 - 2);
         },
         {},
         kr_bch_model_invalid},
        {"too many relocations",
         {},
         [](bch_image& i) {
             // Grows the data section by 0x100000 bytes and places a table of 0x40001 relocations
             // over it, one past 0x40000. Data's length is set to 0, so the file holds every entry
             // and the count alone decides the result.
             i.sections[bch_data].resize(0x100000 + i.sections[bch_data].size());
             i.length_override[4] = (0x40000 + 1) * 4;
             i.offset_override[4] = bch_section_offset(i, bch_data);
             i.length_override[bch_data] = 0;
         },
         {},
         kr_bch_model_limit},
        {"relocation kind 4",
         {},
         [](bch_image& i) { i.relocations[0].kind = 4; },
         {},
         kr_bch_model_unsupported},
        {"relocation kind 37",
         {},
         [](bch_image& i) {
             // Appends a relocation of kind 37 at location 0.
             i.relocations.push_back({37, 0});
         },
         {},
         kr_bch_model_unsupported},
        {"relocation word outside its section",
         {},
         [](bch_image& i) {
             // A word index equal to the section's word count is one past its last word.
             i.relocations.push_back(
                 {0, static_cast<std::uint32_t>(i.sections[bch_content].size() / 4)});
         },
         {},
         kr_bch_model_invalid},
        {"relocated value beyond the target",
         {},
         [](bch_image& i) {
             // Points the mesh table pointer at model + 0x40 to 4 bytes past the content section's
             // end.
             bch_patch(i, bch_content, model_at(i) + 0x40,
                       static_cast<std::uint32_t>(i.sections[bch_content].size() + 4));
         },
         {},
         kr_bch_model_invalid},
        {"relocations 2 bytes apart",
         {},
         [](bch_image& i) {
             // Two kind-1 relocations 2 bytes apart overlap within one word. The next case, 4
             // bytes apart, is accepted.
             i.relocations.push_back({1, model_at(i) + 0x48});
             i.relocations.push_back({1, model_at(i) + 0x4A});
         },
         {},
         kr_bch_model_invalid},
        {"relocations 4 bytes apart",
         {},
         [](bch_image& i) {
             i.relocations.push_back({1, model_at(i) + 0x48});
             i.relocations.push_back({1, model_at(i) + 0x4C});
         },
         {},
         kr_bch_model_ok},
        {"pointer without a relocation",
         {},
         drop(bch_content, [](auto& i) { return model_at(i) + 0x40; }),
         {},
         kr_bch_model_invalid},
        {"pointer into the wrong section",
         {},
         retype(
             bch_content, [](auto& i) { return model_at(i) + 0x40; }, 1),
         {},
         kr_bch_model_invalid},
        {"mesh table past the content end",
         {},
         [](bch_image& i) {
             // A mesh table that starts 8 bytes before the content end has no room for both
             // meshes' entries.
             bch_patch(i, bch_content, model_at(i) + 0x40,
                       static_cast<std::uint32_t>(i.sections[bch_content].size() - 8));
         },
         {},
         kr_bch_model_invalid},
        {"content section cut short",
         {},
         [](bch_image& i) { i.length_override[bch_content] = 176; },
         {},
         kr_bch_model_invalid},
        {"object total over 0xFFFF",
         {},
         patch_content([](auto&) { return 12u * 7 + 4; }, 0xFFFF),
         {},
         kr_bch_model_limit},
        {"dictionary child beyond the count",
         {},
         [](bch_image& i) {
             // The model dictionary is the last thing entry 0 points to; find it by
             // the index entry's third word.
             std::uint32_t dict = 0;
             // Assembles the little-endian word at bytes 8 to 11 of the content index, the offset
             // of the model dictionary.
             for (int k = 0; k < 4; ++k) {
                 dict |= std::uint32_t{i.sections[bch_content][8 + k]} << (8 * k);
             }
             // Writes 2 into the dictionary's word at +4, which the case expects to be refused as
             // invalid.
             bch_patch(i, bch_content, dict + 4, 2);
         },
         {},
         kr_bch_model_invalid},
        {"model flags in the plain decoder",
         {},
         [](bch_image& i) { i.sections[bch_content][model_at(i)] = 1; },
         {},
         kr_bch_model_unsupported},
        {"model flags in the skinned decoder",
         {},
         [](bch_image& i) { i.sections[bch_content][model_at(i)] = 1; },
         {},
         kr_bch_model_ok,
         true},
        {"silhouette materials",
         {},
         [](bch_image& i) { i.sections[bch_content][model_at(i) + 2] = 1; },
         {},
         kr_bch_model_unsupported},
        {"reserved model word",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x6C; }, 1),
         {},
         kr_bch_model_unsupported},
        {"world transform 1e-7 off the identity",
         {},
         patch_content([](auto& i) { return model_at(i) + 4; },
                       std::bit_cast<std::uint32_t>(1.0f + 1.2e-7f)),
         {},
         kr_bch_model_unsupported},
        {"model name differs from its dictionary name",
         {},
         [](bch_image& i) {
             // Another name of the string section: the first one's tail.
             bch_patch(i, bch_content, model_at(i) + 0x84, 1);
         },
         {},
         kr_bch_model_invalid},
        {"mesh count 0",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x44; }, 0),
         {},
         kr_bch_model_limit},
        {"mesh count 1025",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x44; }, 1025),
         {},
         kr_bch_model_limit},
        {"node-name count 1025",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x88; }, 1025),
         {},
         kr_bch_model_limit},
        {"node count differs from node-name count",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x80; }, 2),
         {},
         kr_bch_model_invalid},
        {"mesh flags", {}, patch_content(mesh_at, 1u << 16), {}, kr_bch_model_unsupported},
        {"mesh material out of range", {}, patch_content(mesh_at, 2), {}, kr_bch_model_invalid},
        {"mesh node out of range",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 4; }, 3),
         {},
         kr_bch_model_invalid},
        {"render priority 1024",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 4; }, 1 | 1024u << 16),
         {},
         kr_bch_model_invalid},
        {"render priority 1023",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 4; }, 1 | 1023u << 16),
         {},
         kr_bch_model_ok},
        {"mesh centre not finite",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 0x24; },
                       std::bit_cast<std::uint32_t>(nan)),
         {},
         kr_bch_model_invalid},
        {"mesh centre above 1e12",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 0x20; },
                       std::bit_cast<std::uint32_t>(2e12f)),
         {},
         kr_bch_model_invalid},
        {"submesh count 0",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 0x14; }, 0),
         {},
         kr_bch_model_limit},
        {"submesh count 1025",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 0x14; }, 1025),
         {},
         kr_bch_model_limit},
        {"skinning mode in the plain decoder",
         {},
         patch_content(submesh_at, 1),
         {},
         kr_bch_model_unsupported},
        {"skinning mode 3", {}, patch_content(submesh_at, 3), {}, kr_bch_model_unsupported, true},
        {"reserved submesh byte", {}, patch_content(submesh_at, 0x100), {}, kr_bch_model_invalid},
        {"submesh bones in the plain decoder",
         {},
         patch_content(submesh_at, 1u << 16),
         {},
         kr_bch_model_unsupported},
        {"submesh bone beyond the skeleton",
         {},
         patch_content(submesh_at, 1u << 16),
         {},
         kr_bch_model_invalid,
         true},
        {"21 submesh bones",
         {},
         patch_content(submesh_at, 21u << 16),
         {},
         kr_bch_model_unsupported,
         true},
        {"index list relocated as a vertex buffer",
         {},
         retype(bch_command, index_param_at, 38),
         {},
         kr_bch_model_invalid},
        {"index list without a relocation",
         {},
         drop(bch_command, index_param_at),
         {},
         kr_bch_model_invalid},
        {"index count 0",
         {},
         [](bch_image& i) { bch_patch(i, bch_command, index_param_at(i) + 8, 0); },
         {},
         kr_bch_model_limit},
        {"index count over the model total",
         {},
         [](bch_image& i) { bch_patch(i, bch_command, index_param_at(i) + 8, 0xC0001); },
         {},
         kr_bch_model_limit},
        {"index data beyond the data section",
         {},
         [](bch_image& i) { bch_patch(i, bch_command, index_param_at(i) + 8, 0xBFFFF); },
         {},
         kr_bch_model_invalid},
        {"vertex count written partially",
         {},
         [](bch_image& i) {
             // Replaces 0x228's header with one whose mask 0x3 writes only the low two bytes of
             // the vertex count.
             bch_patch(i, bch_command, index_param_at(i) + 12, reg_header(0x228, 0x3));
         },
         {},
         kr_bch_model_invalid},
        {"draw arrays", attribute_command(0x22E, {1}), {}, {}, kr_bch_model_unsupported},
        {"draw arrays with mask 0", attribute_command(0x22E, {1}, 0), {}, {}, kr_bch_model_ok},
        {"draw in an attribute list",
         [](bch_model_desc& d) {
             // A complete index, count and draw sequence inside an attribute list is still
             // unsupported. The lone 0x22F case below shows that a draw with no count before it is
             // invalid instead.
             pica_commands c;
             c.put(0x227, 0);
             c.put(0x228, 3);
             c.put(0x22F, 1);
             d.meshes[0].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_unsupported},
        {"draw before the vertex count",
         attribute_command(0x22F, {1}),
         {},
         {},
         kr_bch_model_invalid},
        {"draw value 2", attribute_command(0x22F, {2}), {}, {}, kr_bch_model_unsupported},
        {"partial write to the draw register",
         attribute_command(0x22F, {1}, 0x1),
         {},
         {},
         kr_bch_model_unsupported},
        {"uniform index without float mode",
         attribute_command(0x2C0, {6}),
         {},
         {},
         kr_bch_model_unsupported},
        {"uniform index 96", attribute_command(0x2C0, {0x80000060}), {}, {}, kr_bch_model_invalid},
        {"uniform data without an index",
         [](bch_model_desc& d) {
             // Puts 0x2C1 data in the list words with no 0x2C0 index written before it.
             pica_commands c;
             c.put(0x2C1, 0);
             d.meshes[0].extra_list_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"uniform data past register 95",
         [](bch_model_desc& d) {
             // Index 95 and four words fill register 95 exactly, so mesh 0's list is valid. Mesh 1
             // reuses c with one more word, which runs past register 95.
             pica_commands c;
             c.put(0x2C0, 0x8000005F);
             c.put(0x2C1, {0, 0, 0, 0});
             d.meshes[0].extra_attribute_words = c.words;
             c.put(0x2C1, 0);
             d.meshes[1].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"scale uniform not finite",
         [](bch_model_desc& d) {
             // Sets infinity in x of uniform register 7.
             pica_commands c;
             c.uniforms(7, {{std::numeric_limits<float>::infinity(), 1, 1, 1}});
             d.meshes[0].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"scale uniform above 1e12",
         [](bch_model_desc& d) {
             // Sets w of uniform register 8 to 1e13.
             pica_commands c;
             c.uniforms(8, {{1, 1, 1, 1e13f}});
             d.meshes[0].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"fixed attribute index 12",
         attribute_command(0x232, {12}),
         {},
         {},
         kr_bch_model_unsupported},
        {"fixed attribute data without an index",
         [](bch_model_desc& d) {
             // Puts 0x233 data in the list words with no 0x232 index before it.
             pica_commands c;
             c.put(0x233, 0);
             d.meshes[0].extra_list_words = c.words;
         },
         {},
         {},
         kr_bch_model_unsupported},
        {"fixed attribute data after attribute 11",
         [](bch_model_desc& d) {
             // Each fixed attribute takes three words, as in the fixed-normal cases below. Four
             // words after index 11 therefore spill past attribute 11.
             pica_commands c;
             c.put(0x232, 11);
             c.put(0x233, {0, 0, 0, 0});
             d.meshes[0].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_unsupported},
        {"register 0x400", attribute_command(0x400, {0}), {}, {}, kr_bch_model_invalid},
        {"consecutive run past 0x3FF",
         [](bch_model_desc& d) {
             // With the consecutive flag set, the second parameter goes to register 0x400.
             pica_commands c;
             c.put(0x3FF, {0, 0}, 0xF, true);
             d.meshes[0].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"command longer than its list",
         [](bch_model_desc& d) {
             // The header claims 2 extra parameters after the zero word, but the list ends there.
             d.meshes[0].extra_attribute_words = {0, reg_header(0x2B0, 0xF, 2)};
         },
         {},
         {},
         kr_bch_model_invalid},
        {"list with a half command",
         [](bch_model_desc& d) { d.meshes[0].extra_attribute_words = {0}; },
         {},
         {},
         kr_bch_model_invalid},
        {"command list of 0 words",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 0x1C; }, 0),
         {},
         kr_bch_model_invalid},
        {"command list of 0x10001 words",
         {},
         patch_content([](auto& i) { return mesh_at(i) + 0x1C; }, 0x10001),
         {},
         kr_bch_model_limit},
        {"stride smaller than the attributes",
         [](bch_model_desc& d) {
             // Rewrites 0x205 with a value whose stride is too small for mesh 0's attributes.
             pica_commands c;
             c.put(0x205, 4u << 28 | 4u << 16);
             d.meshes[0].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"position with 2 components",
         [](bch_model_desc& d) { d.meshes[1].attributes[0].size = 2; },
         {},
         {},
         kr_bch_model_invalid},
        {"texture coordinates with 3 components",
         [](bch_model_desc& d) {
             // The values grow to 4 vertices × 3, so only the component count is wrong.
             auto& a = d.meshes[0].attributes[1];
             a.size = 3;
             a.values.resize(12);
         },
         {},
         {},
         kr_bch_model_invalid},
        {"normal with 2 components",
         [](bch_model_desc& d) { d.meshes[0].attributes[3].size = 2; },
         {},
         {},
         kr_bch_model_unsupported},
        {"no position",
         [](bch_model_desc& d) { d.meshes[1].attributes[0].input = bch_tangent; },
         {},
         {},
         kr_bch_model_invalid},
        {"two attributes on one input",
         [](bch_model_desc& d) { d.meshes[0].attributes[3].input = bch_colour; },
         {},
         {},
         kr_bch_model_unsupported},
        {"input register 7 in the plain decoder",
         [](bch_model_desc& d) {
             // Replaces the normal with u8 bone indices. The plain decoder rejects input register
             // 7 whatever its form.
             d.meshes[0].attributes[3] = {bch_bone_index, bch_type::u8, 3, 1, {}};
         },
         {},
         {},
         kr_bch_model_unsupported},
        {"bone indices as signed bytes",
         [](bch_model_desc& d) {
             // The skinned decoder accepts register 7, but not as signed bytes.
             d.meshes[0].attributes[3] = {bch_bone_index, bch_type::s8, 3, 1, {}};
         },
         {},
         {},
         kr_bch_model_unsupported,
         true},
        {"misaligned short attribute",
         [](bch_model_desc& d) {
             // After the 12-byte float position, the 3-byte normal moves the shorts to offset 15,
             // an odd address.
             auto& a = d.meshes[0].attributes;
             std::swap(a[1], a[3]); // s8 x 3 normal before the short texture coordinates
         },
         {},
         {},
         kr_bch_model_unsupported},
        {"vertex buffer 1 in use", attribute_command(0x206, {4}), {}, {}, kr_bch_model_unsupported},
        {"vertex buffer 1 register written with 0",
         attribute_command(0x206, {0}),
         {},
         {},
         kr_bch_model_ok},
        {"fixed normal without its record",
         [](bch_model_desc& d) { d.meshes[1].fixed[1].record = false; },
         {},
         {},
         kr_bch_model_invalid},
        {"fixed tangent without its record",
         [](bch_model_desc& d) {
             // Unlike a fixed normal, a fixed tangent without its record is accepted.
             d.meshes[1].fixed.push_back({bch_tangent, {}, false});
         },
         {},
         {},
         kr_bch_model_ok},
        {"fixed position",
         [](bch_model_desc& d) { d.meshes[1].fixed[1].input = bch_position; },
         {},
         {},
         kr_bch_model_unsupported},
        {"fixed first texture coordinate",
         [](bch_model_desc& d) { d.meshes[1].fixed[1].input = bch_texcoord0; },
         {},
         {},
         kr_bch_model_unsupported},
        {"fixed colour above 1e12",
         [](bch_model_desc& d) { d.meshes[1].fixed[0].value[2] = 4e12f; },
         {},
         {},
         kr_bch_model_invalid},
        {"vertex buffer without its relocation",
         {},
         [](bch_image& i) {
             // 0x203's parameter is the word after the 0x201 command (16 bytes) and
             // the uniform commands (8 + 56 bytes) at the list's start.
             ASSERT_TRUE(
                 bch_drop_relocation(i, bch_command, model_marks(i).attribute_lists[0] + 80));
         },
         {},
         kr_bch_model_invalid},
        {"vertex buffer past the data section",
         [](bch_model_desc& d) {
             // Mesh 1 writes two vertices, but index 200 needs its buffer to reach vertex 200,
             // past the data section.
             d.meshes[1].vertex_count = 2;
             d.meshes[1].submeshes[0].indices = {200, 0, 1};
         },
         {},
         {},
         kr_bch_model_invalid},
        {"position not finite",
         [](bch_model_desc& d) {
             // values[4] is vertex 1's y.
             d.meshes[0].attributes[0].values[4] = std::numeric_limits<float>::infinity();
         },
         {},
         {},
         kr_bch_model_invalid},
        {"position above 1e12 after scaling",
         [](bch_model_desc& d) {
             // 1e10 × 1000 = 1e13 after scaling.
             d.meshes[0].attributes[0].values[4] = 1e10f;
             d.meshes[0].attributes[0].scale = 1000;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"position above 1e12 after scaling, back in range after the offset",
         [](bch_model_desc& d) {
             // Scaling gives 1.5e12 and the offset brings it back to 5e11, yet the file is
             // refused. The bound is therefore checked on the scaled value before the offset is
             // added.
             d.meshes[0].attributes[0].values[4] = 1e12f;
             d.meshes[0].attributes[0].scale = 1.5f;
             d.meshes[0].offset = {0, -1e12f, 0};
         },
         {},
         {},
         kr_bch_model_invalid},
        {"fixed normal whose unused w does not decode",
         [](bch_model_desc& d) {
             // Attribute 2 of mesh 1 is its fixed normal: (0, 1, 0) with w's exponent 127.
             pica_commands c;
             // The fixed normal's unused w cannot be decoded, yet the file is accepted.
             c.put(0x232, 2);
             c.put(0x233, {0x7F000000, 0x3F00, 0});
             d.meshes[1].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_ok},
        {"fixed normal whose x does not decode",
         [](bch_model_desc& d) {
             // The same normal with an x that cannot be decoded is refused as invalid.
             pica_commands c;
             c.put(0x232, 2);
             c.put(0x233, {0, 0x3F00, 0x7F0000});
             d.meshes[1].extra_attribute_words = c.words;
         },
         {},
         {},
         kr_bch_model_invalid},
        {"mesh flags before a centre that is not finite",
         {},
         [](bch_image& i) {
             // The mesh has both unsupported flags and a NaN centre. Unsupported wins, so flags
             // are checked before the centre.
             bch_patch(i, bch_content, mesh_at(i), 1u << 16);
             bch_patch(i, bch_content, mesh_at(i) + 0x20,
                       std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()));
         },
         {},
         kr_bch_model_unsupported},
        {"two-component normal and a vertex buffer without its relocation",
         [](bch_model_desc& d) { d.meshes[0].attributes[3].size = 2; },
         [](bch_image& i) {
             // Invalid rather than unsupported: the vertex buffer's relocation is checked before
             // the normal's component count.
             ASSERT_TRUE(
                 bch_drop_relocation(i, bch_command, model_marks(i).attribute_lists[0] + 80));
         },
         {},
         kr_bch_model_invalid},
        {"object total over 0xFFFF before an unrelocated array",
         {},
         [](bch_image& i) {
             // The limit result shows that the object total is checked before the dropped
             // relocation at content offset 0 is noticed.
             ASSERT_TRUE(bch_drop_relocation(i, bch_content, 0));
             bch_patch(i, bch_content, 12 * 7 + 4, 0xFFFF);
         },
         {},
         kr_bch_model_limit},
        {"position above 1e12 after the offset",
         [](bch_model_desc& d) {
             // 9e11 + 9e11 = 1.8e12 after the offset, past 1e12.
             d.meshes[0].attributes[0].values[4] = 9e11f;
             d.meshes[0].offset = {0, 9e11f, 0};
         },
         {},
         {},
         kr_bch_model_invalid},
        {"material count 0",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x38; }, 0),
         {},
         kr_bch_model_limit},
        {"material count 1025",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x38; }, 1025),
         {},
         kr_bch_model_limit},
        {"bone count 1025",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x74; }, 1025),
         {},
         kr_bch_model_limit,
         true},
        {"a bone in the plain decoder",
         {},
         patch_content([](auto& i) { return model_at(i) + 0x74; }, 1),
         {},
         kr_bch_model_unsupported},
    };
}

TEST(BchModel, RefusesBrokenFilesWithTheirCode) {
    for (const broken& b : broken_files()) {
        bch_model_desc desc = sample_model();
        if (b.desc) {
            // Changes run in order: the description before planning, then the image, then the
            // final bytes.
            b.desc(desc);
        }
        bch_image image = bch_plan({desc});
        if (b.image) {
            b.image(image);
        }
        byte_vec file = bch_bytes(image);
        if (b.bytes) {
            b.bytes(file);
        }
        kr_bch_model m;
        // A non-zero value that every failed decode must reset.
        m.vertex_count = 99; // must be cleared
        EXPECT_EQ(decode(file, m, b.skinned), b.expected) << b.name;
        if (b.expected != kr_bch_model_ok) {
            EXPECT_TRUE(cleared(m)) << b.name;
        }
    }
}

// Hundreds of thousands of vertices and words cannot be written by hand; these
// limits are reached with files that are large but valid up to the limit.
TEST(BchModel, VertexTotalLimit) {
    bch_model_desc model;
    model.nodes = {"n"};
    for (int k = 0; k < 5; ++k) {
        bch_mesh_desc mesh;
        mesh.attributes.push_back({bch_position, bch_type::s8, 3, 1, {}});
        // The highest index is 0xFFFF, so each mesh spans 0x10000 vertices.
        mesh.submeshes.push_back(bch_submesh({0, 0xFFFF, 0}));
        model.meshes.push_back(mesh);
    }
    kr_bch_model m;
    model.meshes.resize(4); // 4 x 0x10000 = 0x40000 vertices: at the limit
    ASSERT_EQ(decode(bch_build({model}), m), kr_bch_model_ok);
    EXPECT_EQ(m.vertex_count, 0x40000u);
    // A fifth mesh brings the total to 0x50000 vertices, past the limit.
    model.meshes.push_back(model.meshes[0]);
    model.meshes[4].attributes[0].values.clear();
    EXPECT_EQ(decode(bch_build({model}), m), kr_bch_model_limit);
}

TEST(BchModel, AllocationFailureReleasesEverything) {
    // The test needs allocations that fail by throwing; without that it is skipped.
    if (!new_failure_throws()) {
        GTEST_SKIP() << "this build's operator new cannot fail with std::bad_alloc";
    }
    // 0x40000 vertices: the skinned decoder's raw input registers alone take 48 MiB.
    bch_model_desc model;
    model.nodes = {"n"};
    for (int k = 0; k < 4; ++k) {
        bch_mesh_desc mesh;
        mesh.attributes.push_back({bch_position, bch_type::s8, 3, 1, {}});
        mesh.submeshes.push_back(bch_submesh({0, 0xFFFF, 0}));
        model.meshes.push_back(mesh);
    }
    const byte_vec file = bch_build({model});
    // Caps allocation at 40 MiB. The plain decode fits, but the skinned decode needs 0x40000
    // vertices × 12 registers × 4 floats × 4 bytes = 48 MiB. Return values 2, 3 and 4 name the
    // step that went wrong, and 42 means every step passed.
    const int status = run_with_allocation_limit(40u << 20, [&] {
        kr_bch_model m;
        if (decode(file, m, false) != kr_bch_model_ok) {
            return 2;
        }
        kr_bch_model_free(&m);
        if (decode(file, m, true) != kr_bch_model_no_memory) {
            return 3;
        }
        return cleared(m) ? 42 : 4;
    });
    EXPECT_EQ(status, 42);
}

TEST(BchModel, CommandWordTotalLimit) {
    // Padding commands with a zero byte mask change nothing but count as words.
    pica_commands filler;
    // Appends zero-mask 0x2B0 commands, two words each, until the filler reaches at least 0xFFFF
    // words.
    while (filler.words.size() < 0xFFFF) {
        filler.put(0x2B0, 0, 0);
    }
    bch_model_desc model;
    model.nodes = {"n"};
    for (int k = 0; k < 4; ++k) {
        bch_mesh_desc mesh = bch_triangle_mesh({{0, 0, 0}}, {0, 0, 0});
        mesh.extra_list_words = filler.words;
        model.meshes.push_back(mesh);
    }
    kr_bch_model m;
    // Four lists of 0xFFFF words plus the small ones pass 0x40000.
    EXPECT_EQ(decode(bch_build({model}), m), kr_bch_model_limit);
    // Three meshes with the same filler stay within 0x40000 words and decode.
    model.meshes.resize(3);
    EXPECT_EQ(decode(bch_build({model}), m), kr_bch_model_ok);
}

} // namespace
