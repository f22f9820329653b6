/*
 * Builds BCH files with the writer helpers, either whole through bch_build or planned with
 * bch_plan and patched before bch_bytes. It decodes them with the plain or the skinned decoder and
 * checks materials, bones, shader programs and lookup tables. It also checks which broken inputs
 * are refused or dropped, and how kr_bch_material_preview classifies a material's fragment state.
 * The tables start from a known-good description (rich_material or bch_preview_material) and
 * change one thing per row. Preview refusals must leave the output cleared.
 */
#include "formats/bch_model.h"
#include "tests/support/bch_writer.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace kr_test;

namespace {

// Both decoders read from offset 0. In these tests the plain one leaves the further name,
// lookup-table names, inputs, uniforms, shaders and lookup tables empty; only the skinned one
// fills them.
int decode(const byte_vec& file, kr_bch_model& m, bool skinned) {
    return skinned ? kr_bch_model_decode_skinned(file.data(), file.size(), 0, &m)
                   : kr_bch_model_decode(file.data(), file.size(), 0, &m);
}

// Every field is set to something other than its default. Texture, sampler and coordinator slot 1
// are left empty or zero, so the tests can check that an unwritten slot decodes as absent, with
// mask 0.
bch_material_desc rich_material() {
    bch_material_desc m;
    m.name = "skin";
    m.textures = {"body_col", "", "body_nrm"};
    m.texture_config = 0x00011005;
    m.samplers = {0x2200, 0, 0x3300};
    m.coordinator_raw = {0x01020304, 0, 0xAABBCCDD};
    m.coordinators[0] = {1, 2, 0.5f, -0.25f, 0.125f};
    m.coordinators[2] = {-1, 1, 0, 0, 3};
    m.parameter_flags = 0x8001;
    m.parameter_byte = 0x1C;
    m.light_set = 3;
    m.fog = 1;
    m.colours = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}}};
    m.parameter_float = 0.75f;
    // Words 1 and 4 are non-zero, so nonzero_words comes back as bit 1 | bit 4 = 0b10010.
    m.words = {0, 7, 0, 0, 1, 0};
    m.mode_bytes = {1, 2, 3};
    // The three headers differ only in the field above the byte mask. The second has it set to 1,
    // so its write is left out: lut_input_mask is 0b101 and lut_inputs[1] stays 0.
    m.embedded = {{{0x1234, 0x000F01D0}, {0x5678, 0x001F01D1}, {0x9ABC, 0x000F01D2}}};
    m.fragment_registers = {{0x040, 2},      {0x100, 0xE40100}, {0x101, 0x76760000}, {0x104, 0x80},
                            {0x107, 0x1F00}, {0x0E0, 0xFF00},   {0x0FD, 0xFF},       {0x0C0, 0x11},
                            {0x0C1, 0x22},   {0x0C4, 0x55},     {0x0FC, 0x66},       {0x2B0, 0x5}};
    m.lut_first = {"lut_set", "", "", "", "", ""};
    m.lut_second = {"dist0", "", "", "", "", "fresnel"};
    m.further_name = "extra";
    return m;
}

// The one mesh uses the last material, so materials must not be empty; with an empty list, size()
// - 1 would wrap around. Every caller passes at least one.
bch_model_desc model_with(const std::vector<bch_material_desc>& materials) {
    bch_model_desc model;
    model.materials = materials;
    model.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    model.meshes[0].material = static_cast<std::uint32_t>(materials.size() - 1);
    return model;
}

TEST(BchMaterial, DecodesRegistersAndParameters) {
    bch_material_desc plain_one;
    plain_one.name = "plain";
    plain_one.fragment = false;
    // The core material fields must decode the same through both decoders; only the skinned-only
    // fields differ, checked after the branch.
    for (bool skinned : {false, true}) {
        kr_bch_model model;
        ASSERT_EQ(decode(bch_build({model_with({plain_one, rich_material()})}), model, skinned),
                  kr_bch_model_ok);
        ASSERT_EQ(model.material_count, 2u);
        const kr_bch_material& p = model.materials[0];
        EXPECT_STREQ(p.name.text, "plain");
        EXPECT_EQ(p.has_fragment, 0u);
        EXPECT_EQ(p.texture_config, 1u);
        EXPECT_EQ(p.textures[0].present, 0u);

        const kr_bch_material& m = model.materials[1];
        EXPECT_STREQ(m.name.text, "skin");
        EXPECT_STREQ(m.textures[0].text, "body_col");
        EXPECT_EQ(m.textures[1].present, 0u);
        EXPECT_STREQ(m.textures[2].text, "body_nrm");
        EXPECT_EQ(m.texture_config, 0x00011005u);
        EXPECT_EQ(m.samplers[0].value, 0x2200u);
        // Each register value carries the mask of bits actually written: all ones for a written
        // slot, 0 for an unwritten one.
        EXPECT_EQ(m.samplers[0].mask, 0xFFFFFFFFu);
        EXPECT_EQ(m.samplers[1].mask, 0u);
        EXPECT_EQ(m.samplers[2].value, 0x3300u);
        ASSERT_EQ(m.has_fragment, 1u);
        EXPECT_EQ(m.coordinators[0].raw, 0x01020304u);
        EXPECT_EQ(m.coordinators[0].scale_u, 1.0f);
        EXPECT_EQ(m.coordinators[0].scale_v, 2.0f);
        EXPECT_EQ(m.coordinators[0].rotation, 0.5f);
        EXPECT_EQ(m.coordinators[0].translate_u, -0.25f);
        EXPECT_EQ(m.coordinators[0].translate_v, 0.125f);
        EXPECT_EQ(m.coordinators[2].raw, 0xAABBCCDDu);
        EXPECT_EQ(m.coordinators[2].translate_v, 3.0f);
        EXPECT_EQ(m.face_culling.value, 2u);
        EXPECT_EQ(m.colour_operation.value, 0xE40100u);
        EXPECT_EQ(m.blend_function.value, 0x76760000u);
        EXPECT_EQ(m.alpha_test.value, 0x80u);
        EXPECT_EQ(m.depth_colour_mask.value, 0x1F00u);
        EXPECT_EQ(m.combiner_buffer.value, 0xFF00u);
        EXPECT_EQ(m.combiner_buffer_colour.value, 0xFFu);
        EXPECT_EQ(m.combiner_buffer_colour.mask, 0xFFFFFFFFu);
        EXPECT_EQ(m.stages[0].regs[0].value, 0x11u);
        EXPECT_EQ(m.stages[0].regs[1].value, 0x22u);
        EXPECT_EQ(m.stages[0].regs[2].mask, 0u);
        EXPECT_EQ(m.stages[0].regs[4].value, 0x55u);
        EXPECT_EQ(m.stages[5].regs[4].value, 0x66u); // 0x0F8 + 4
        EXPECT_EQ(m.parameter_flags, 0x8001u);
        EXPECT_EQ(m.parameter_byte, 0x1Cu);
        EXPECT_EQ(m.light_set, 3u);
        EXPECT_EQ(m.fog, 1u);
        EXPECT_EQ(m.nonzero_words, 0b10010u);
        EXPECT_EQ(m.mode_bytes[2], 3);
        EXPECT_EQ(m.colours[4][0], 17);
        EXPECT_EQ(m.colours[1][3], 8);
        EXPECT_EQ(m.parameter_float, 0.75f);

        // The plain decoder leaves the skinned-only fields empty, so the remaining checks apply to
        // the skinned pass alone.
        if (!skinned) {
            EXPECT_EQ(m.further_name.present, 0u);
            EXPECT_EQ(m.lut_input_mask, 0u);
            EXPECT_EQ(m.uniforms.bool_mask, 0u);
            continue;
        }
        EXPECT_STREQ(m.further_name.text, "extra");
        EXPECT_STREQ(m.lut_first_names[0].text, "lut_set");
        EXPECT_EQ(m.lut_first_names[1].present, 0u);
        EXPECT_STREQ(m.lut_second_names[0].text, "dist0");
        EXPECT_STREQ(m.lut_second_names[5].text, "fresnel");
        // Only writes with all four bytes and no extra parameters count.
        EXPECT_EQ(m.lut_input_mask, 0b101u);
        EXPECT_EQ(m.lut_inputs[0], 0x1234u);
        EXPECT_EQ(m.lut_inputs[1], 0u);
        EXPECT_EQ(m.lut_inputs[2], 0x9ABCu);
        EXPECT_EQ(m.uniforms.bool_known, 0x5);
        EXPECT_EQ(m.uniforms.bool_mask, 0xFFFF);
        EXPECT_EQ(m.uniforms.finite[0], 1);
    }
}

TEST(BchMaterial, ParameterObjectNearTheContentEnd) {
    // The parameter object is moved to the end of the content section with 207 or
    // 208 bytes left; only a whole 208-byte object carries fragment metadata.
    for (std::uint32_t left : {207u, 208u}) {
        bch_image image = bch_plan({model_with({rich_material()})});
        const bch_model_marks& marks = image.marks.models[0];
        byte_vec& content = image.sections[bch_content];
        const std::uint32_t from = marks.parameters[0];
        // Rounds the content size up to a multiple of 4, for example 1001 to 1004, so the copy
        // starts on a word the relocations can address.
        const auto to = static_cast<std::uint32_t>((content.size() + 3) / 4 * 4);
        content.resize(to);
        // A vector may not insert its own elements: copy the slice first.
        const byte_vec slice(content.begin() + from, content.begin() + from + left);
        content.insert(content.end(), slice.begin(), slice.end());
        // Point the material and content entry 1 at the copy, and move the
        // fragment list's relocation with it.
        for (bch_relocation& r : image.relocations) {
            // Reads the little-endian word at each kind-0 relocation inside the content section
            // and repoints every one that held the old parameter offset.
            if (r.kind == 0 && r.location * 4 < content.size()) {
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                    v |= std::uint32_t{content[r.location * 4 + k]} << (8 * k);
                }
                if (v == from) {
                    bch_patch(image, bch_content, r.location * 4, to);
                }
            }
        }
        // The fragment list pointer sits 0xC8 bytes into the parameter object. The ASSERT checks
        // the original is relocated before a relocation for the copy's pointer is added.
        bch_relocation* fragment = bch_find_relocation(image, bch_content, from + 0xC8);
        ASSERT_NE(fragment, nullptr);
        image.relocations.push_back({2, (to + 0xC8) / 4});
        kr_bch_model m;
        ASSERT_EQ(decode(bch_bytes(image), m, false), kr_bch_model_ok) << left;
        // With 207 bytes, the copied object is one byte short. Decoding still succeeds but drops
        // the fragment metadata.
        EXPECT_EQ(m.materials[0].has_fragment, left == 208 ? 1u : 0u) << left;
    }
}

// root keeps the default parent, child points at bone 0, and orphan is all defaults; bones only
// come back through the skinned decoder.
TEST(BchMaterial, SkeletonBones) {
    bch_model_desc model = model_with({bch_material_desc{}});
    bch_bone_desc root;
    root.name = "root";
    root.flags = 0x40;
    root.scale = {1, 2, 3};
    root.rotation = {0.1f, 0.2f, 0.3f};
    root.translation = {4, 5, 6};
    bch_bone_desc child = root;
    child.name = "child";
    child.parent = 0;
    child.inverse_bind = {1, 0, 0, -4, 0, 1, 0, -5, 0, 0, 1, -6};
    bch_bone_desc orphan;
    orphan.name = "orphan";
    model.bones = {root, child, orphan};
    kr_bch_model m;
    ASSERT_EQ(decode(bch_build({model}), m, true), kr_bch_model_ok);
    ASSERT_EQ(m.bone_count, 3u);
    ASSERT_EQ(m.bones.size(), 3u);
    EXPECT_STREQ(m.bones[0].name.text, "root");
    EXPECT_EQ(m.bones[0].flags, 0x40u);
    // The description's default parent reads back as -1, meaning no parent.
    EXPECT_EQ(m.bones[0].parent, -1);
    EXPECT_EQ(std::vector<float>(m.bones[0].scale, m.bones[0].scale + 3),
              (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(m.bones[0].rotation, m.bones[0].rotation + 3),
              (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(std::vector<float>(m.bones[0].translation, m.bones[0].translation + 3),
              (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(m.bones[1].parent, 0);
    EXPECT_EQ(std::vector<float>(m.bones[1].inverse_bind, m.bones[1].inverse_bind + 12),
              std::vector<float>(child.inverse_bind.begin(), child.inverse_bind.end()));
    EXPECT_EQ(m.bones[2].parent, -1);
}

TEST(BchMaterial, ShaderProgramsAndLookupTables) {
    bch_extras extras;
    extras.shaders = {{"skin_vsh", {1, 2, 3, 4, 5, 6, 7, 8}}, {"flat_vsh", {9, 9}}};
    bch_lut_table_desc ramp{"ramp", 0x11, {}};
    for (std::uint32_t k = 0; k < 256; ++k) {
        // Only the low 24 bits come back; for k = 2 the written 0xFF020202 reads as 0x020202.
        ramp.entries.push_back(k * 0x10101 | 0xFF000000u); // the top byte is not kept
    }
    bch_lut_table_desc short_table{"short", 0x22, {5, 6, 7}};
    extras.lut_sets = {{"lut_set", {ramp, short_table}}, {"empty_set", {}}};
    const bch_image image = bch_plan({model_with({rich_material()})}, extras);
    const byte_vec file = bch_bytes(image);

    kr_bch_model plain;
    ASSERT_EQ(decode(file, plain, false), kr_bch_model_ok);
    EXPECT_EQ(plain.shader_count, 0u);
    EXPECT_EQ(plain.lut_count, 0u);

    kr_bch_model m;
    ASSERT_EQ(decode(file, m, true), kr_bch_model_ok);
    ASSERT_EQ(m.shader_count, 2u);
    EXPECT_STREQ(m.shaders[0].name.text, "skin_vsh");
    EXPECT_EQ(m.shaders[0].size, 8u);
    // The shader offset is absolute within the file, so the program's bytes can be read straight
    // from the input buffer.
    const std::uint32_t program = m.shaders[0].offset;
    ASSERT_LE(program + 8u, file.size());
    EXPECT_EQ(byte_vec(file.begin() + program, file.begin() + program + 8),
              (byte_vec{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_STREQ(m.shaders[1].name.text, "flat_vsh");
    EXPECT_EQ(m.shaders[1].size, 2u);

    ASSERT_EQ(m.lut_count, 2u);
    EXPECT_STREQ(m.luts[0].set_name.text, "lut_set");
    EXPECT_STREQ(m.luts[0].table_name.text, "ramp");
    EXPECT_EQ(m.luts[0].flags, 0x11u);
    for (std::uint32_t k = 0; k < 256; ++k) {
        EXPECT_EQ(m.luts[0].entries[k], k * 0x10101 & 0xFFFFFF) << k;
    }
    EXPECT_STREQ(m.luts[1].table_name.text, "short");
    EXPECT_EQ(m.luts[1].entries[2], 7u);
    // Entries past the short table's three values read back as 0.
    EXPECT_EQ(m.luts[1].entries[3], 0u);
}

// Broken shader or lookup-table lists are dropped; the model still decodes.
TEST(BchMaterial, BestEffortListsAreDroppedWhole) {
    struct row {
        const char* name;
        std::function<void(bch_extras&)> extras;
        std::function<void(bch_image&)> image;
        std::uint32_t shaders;
        std::uint32_t luts;
    };
    // Base input: one shader and one set of two full 256-entry tables, giving 1 shader and 2
    // tables when nothing is broken. A broken lookup-table list drops every table but keeps the
    // shader, and the reverse holds too.
    bch_lut_table_desc full{"full", 0, std::vector<std::uint32_t>(256, 1)};
    const row rows[] = {
        {"valid lists", {}, {}, 1, 2},
        {"257 entries after one index write",
         [&](bch_extras& e) { e.lut_sets[0].tables[1].entries.assign(257, 1); },
         {},
         1,
         0},
        {"65 tables in a set",
         [&](bch_extras& e) { e.lut_sets[0].tables.assign(65, full); },
         {},
         1,
         0},
        {"64 tables in a set",
         [&](bch_extras& e) { e.lut_sets[0].tables.assign(64, full); },
         {},
         1,
         64},
        {"lut command with a partial byte mask",
         {},
         [](bch_image& i) {
             // The second list's first header word: 0x1C5 with three bytes enabled.
             bch_patch(i, bch_command, i.marks.lut_lists[1] + 4, 0x1C5 | 0x7u << 16);
         },
         1,
         0},
        {"lookup-table set named unlike its dictionary node",
         {},
         [](bch_image& i) { bch_patch(i, bch_content, i.marks.lut_sets[0] + 8, 1); },
         1,
         0},
        {"shader program past the content end",
         {},
         [](bch_image& i) { bch_patch(i, bch_content, i.marks.shader_objects[0] + 4, 0x7FFFFFFF); },
         0,
         2},
        {"shader program pointer without a relocation",
         {},
         [](bch_image& i) {
             // ASSERT works inside this lambda because it returns void.
             ASSERT_TRUE(bch_drop_relocation(i, bch_content, i.marks.shader_objects[0]));
         },
         0,
         2},
    };
    for (const row& r : rows) {
        bch_extras extras;
        extras.shaders = {{"vsh", {1, 2, 3, 4}}};
        extras.lut_sets = {{"set", {full, full}}};
        // An empty std::function means the row leaves that step alone.
        if (r.extras) {
            r.extras(extras);
        }
        bch_image image = bch_plan({model_with({bch_material_desc{}})}, extras);
        if (r.image) {
            r.image(image);
        }
        kr_bch_model m;
        // The model decodes whatever happens to the lists; the counts and the vector sizes are
        // both compared, so they must agree.
        ASSERT_EQ(decode(bch_bytes(image), m, true), kr_bch_model_ok) << r.name;
        EXPECT_EQ(m.shader_count, r.shaders) << r.name;
        EXPECT_EQ(m.shaders.size(), r.shaders) << r.name;
        EXPECT_EQ(m.lut_count, r.luts) << r.name;
        EXPECT_EQ(m.luts.size(), r.luts) << r.name;
    }
}

TEST(BchMaterial, RefusesBrokenMaterialsAndBones) {
    struct row {
        const char* name;
        std::function<void(bch_model_desc&)> desc;
        std::function<void(bch_image&)> image;
        int expected;
        bool skinned = false;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Content offsets recorded by bch_plan for the first model's first material and for its
    // parameter object.
    auto material = [](const bch_image& i) { return i.marks.models[0].materials[0]; };
    auto parameters = [](const bch_image& i) { return i.marks.models[0].parameters[0]; };
    const row rows[] = {
        {"parameter object not listed in content entry 1",
         {},
         [&](bch_image& i) {
             // Point the material at a copy of its parameter object's first word.
             bch_patch(i, bch_content, material(i), parameters(i) + 4);
         },
         kr_bch_model_invalid},
        {"texture config written partially",
         [](bch_model_desc& d) { d.materials[0].texture_config = 0; },
         [&](bch_image& i) {
             // The material list is [0x080 value, header]; enable three bytes only.
             const std::uint32_t list = [&] {
                 // Reads the little-endian word at material + 0x10: the command offset of the
                 // material's list.
                 std::uint32_t v = 0;
                 for (int k = 0; k < 4; ++k) {
                     v |= std::uint32_t{i.sections[bch_content][material(i) + 0x10 + k]} << (8 * k);
                 }
                 return v;
             }();
             // The header word after the 0x080 value enables three of the four bytes.
             bch_patch(i, bch_command, list + 4, 0x080 | 0x7u << 16);
         },
         kr_bch_model_invalid},
        {"material name differs from the dictionary",
         {},
         [&](bch_image& i) { bch_patch(i, bch_content, material(i) + 0x54, 1); },
         kr_bch_model_invalid},
        {"texture name without its terminator",
         {},
         [&](bch_image& i) {
             // A name that runs into the end of the string section.
             bch_patch(i, bch_content, material(i) + 0x48,
                       static_cast<std::uint32_t>(i.sections[bch_string].size()));
             // The name offset points at the old end of the string section, and "abc" is appended
             // there, so nothing after it ends the name.
             put_text(i.sections[bch_string], "abc");
         },
         kr_bch_model_invalid},
        {"draw in a material list that never writes 0x080",
         [](bch_model_desc& d) {
             pica_commands c;
             c.put(0x227, 0);
             c.put(0x228, 3);
             c.put(0x22F, 1);
             // The same draw writes return invalid here but unsupported in the next row. A
             // material list that never writes 0x080 is refused as invalid before the draw is
             // looked at.
             d.materials[0].texture_config_written = false;
             d.materials[0].extra_list_words = c.words;
         },
         {},
         kr_bch_model_invalid},
        {"draw in a material list",
         [](bch_model_desc& d) {
             pica_commands c;
             c.put(0x227, 0);
             c.put(0x228, 3);
             c.put(0x22F, 1);
             d.materials[0].extra_list_words = c.words;
         },
         {},
         kr_bch_model_unsupported},
        {"draw in the fragment list",
         [](bch_model_desc& d) {
             // A draw inside the fragment register list is refused as unsupported, as it is in the
             // material list.
             d.materials[0].fragment_registers = {{0x227, 0}, {0x228, 3}, {0x22F, 1}};
         },
         {},
         kr_bch_model_unsupported},
        {"texture coordinator not finite",
         [=](bch_model_desc& d) { d.materials[0].coordinators[1][3] = nan; },
         {},
         kr_bch_model_invalid},
        {"parameter float above 1e12",
         [](bch_model_desc& d) { d.materials[0].parameter_float = -2e12f; },
         {},
         kr_bch_model_invalid},
        {"bone parent equal to its own index",
         [](bch_model_desc& d) {
             d.bones = {bch_bone_desc{}, bch_bone_desc{}};
             d.bones[1].name = "b1";
             // A bone cannot be its own parent.
             d.bones[1].parent = 1;
         },
         {},
         kr_bch_model_invalid,
         true},
        {"bone parent -1 on a later bone",
         [](bch_model_desc& d) {
             // A later bone with parent -1 is a second root and is accepted.
             d.bones = {bch_bone_desc{}, bch_bone_desc{}};
             d.bones[1].name = "b1";
         },
         {},
         kr_bch_model_ok,
         true},
        {"bone parent below -1",
         [](bch_model_desc& d) {
             d.bones = {bch_bone_desc{}};
             d.bones[0].parent = -2;
         },
         {},
         kr_bch_model_invalid,
         true},
        {"bone reserved half-word", [](bch_model_desc& d) { d.bones = {bch_bone_desc{}}; },
         [](bch_image& i) {
             // Writes 0x1FFFF into the word at bone + 4, which holds the reserved half-word; the
             // decoder refuses the bone.
             bch_patch(i, bch_content, i.marks.models[0].bones[0] + 4, 0xFFFF | 1u << 16);
         },
         kr_bch_model_invalid, true},
        {"bone translation not finite",
         [=](bch_model_desc& d) {
             d.bones = {bch_bone_desc{}};
             d.bones[0].translation[1] = nan;
         },
         {},
         kr_bch_model_invalid,
         true},
        {"bone inverse bind above 1e12",
         [](bch_model_desc& d) {
             d.bones = {bch_bone_desc{}};
             // 5e12 is over the 1e12 bound on inverse-bind values, so it is refused like the NaN
             // translation above.
             d.bones[0].inverse_bind[11] = 5e12f;
         },
         {},
         kr_bch_model_invalid,
         true},
        {"bone name differs from the dictionary",
         [](bch_model_desc& d) { d.bones = {bch_bone_desc{}}; },
         [](bch_image& i) { bch_patch(i, bch_content, i.marks.models[0].bones[0] + 0x5C, 1); },
         kr_bch_model_invalid, true},
    };
    // Each row starts from a fresh rich_material model. Rows decode with the plain decoder unless
    // they set skinned.
    for (const row& r : rows) {
        bch_model_desc desc = model_with({rich_material()});
        if (r.desc) {
            r.desc(desc);
        }
        bch_image image = bch_plan({desc});
        if (r.image) {
            r.image(image);
        }
        kr_bch_model m;
        EXPECT_EQ(decode(bch_bytes(image), m, r.skinned), r.expected) << r.name;
    }
}

// Preview state --------------------------------------------------------------

// The material decoded from a one-material model built from `desc`.
kr_bch_material decoded(const bch_material_desc& desc) {
    // EXPECT rather than ASSERT, because the helper returns a value. A failed decode yields a
    // zeroed material rather than reading an empty list.
    kr_bch_model model;
    EXPECT_EQ(decode(bch_build({model_with({desc})}), model, false), kr_bch_model_ok) << desc.name;
    return model.materials.empty() ? kr_bch_material{} : model.materials[0];
}

// Every preview field in declaration order, so a mismatch names the field's index.
std::vector<std::uint32_t> fields(const kr_bch_preview& p) {
    // Twenty-one values in all, with the four blend factors spread out. The vectors must list the
    // fields in the same order for both sides.
    return {p.unit,
            p.colour_op,
            p.alpha_op,
            p.wrap_s,
            p.wrap_t,
            p.mag_filter,
            p.min_filter,
            p.alpha_test,
            p.alpha_compare,
            p.alpha_reference,
            p.depth_test,
            p.depth_compare,
            p.depth_write,
            p.colour_mask,
            p.cull,
            p.blend,
            p.blend_factors[0],
            p.blend_factors[1],
            p.blend_factors[2],
            p.blend_factors[3],
            p.other_units};
}

// The value bch_preview_material writes to `reg` (0 when it writes none).
std::uint32_t preview_value(std::uint32_t reg) {
    // Returns the first match in the preview material's fragment register list.
    for (const auto& [r, v] : bch_preview_material("m", "t").fragment_registers) {
        if (r == reg) {
            return v;
        }
    }
    return 0;
}

using tweak = std::function<void(bch_material_desc&)>;

// With the default byte mask 0xF, the whole word is written.
tweak fragment_register(std::uint32_t reg, std::uint32_t value, std::uint32_t byte_mask = 0xF) {
    return [=](bch_material_desc& d) { bch_set_fragment_register(d, reg, value, byte_mask); };
}

// The preview material's own value of `reg`, written with only some bytes enabled.
tweak partial(std::uint32_t reg, std::uint32_t byte_mask) {
    // Keeps the preview material's own value, so only the byte mask differs from the fixture.
    return fragment_register(reg, preview_value(reg), byte_mask);
}

// Sampler 0x083 written through the material list with a byte mask.
tweak sampler0(std::uint32_t value, std::uint32_t byte_mask = 0xF) {
    // samplers[0] = 0 removes the description's own sampler write, as with the unwritten slot in
    // DecodesRegistersAndParameters. The masked 0x083 write in the material list is then the only
    // one.
    return [=](bch_material_desc& d) {
        pica_commands c;
        c.put(0x083, value, byte_mask);
        d.samplers[0] = 0;
        d.extra_list_words = c.words;
    };
}

TEST(BchMaterialPreview, ReadsEveryFieldBack) {
    struct row {
        const char* name;
        tweak change;
        kr_bch_preview expected;
    };
    // What the preview of an unchanged bch_preview_material reads back.
    const kr_bch_preview fixture{.unit = 0,
                                 .colour_op = 1,
                                 .alpha_op = 1,
                                 .wrap_s = 2,
                                 .wrap_t = 2,
                                 .mag_filter = 0,
                                 .min_filter = 0,
                                 .alpha_test = 0,
                                 .alpha_compare = 1,
                                 .alpha_reference = 0,
                                 .depth_test = 1,
                                 .depth_compare = 4,
                                 .depth_write = 1,
                                 .colour_mask = 0xF,
                                 .cull = 0,
                                 .blend = kr_bch_blend_replace,
                                 .blend_factors = {1, 0, 1, 0},
                                 .other_units = 0};
    const row rows[] = {
        {"the fixture as it stands", {}, fixture},
        {"0x080 with bits above the three units",
         [](bch_material_desc& d) { d.texture_config = 0x00011005; },
         [&] {
             kr_bch_preview p = fixture;
             p.other_units = 0b100;
             return p;
         }()},
        {"stage 0 constant never written", fragment_register(0x0C3, 0, 0), fixture},
        {"unit 1 of three enabled, every fragment field set",
         [](bch_material_desc& d) {
             d.texture_config = 0x7;
             d.textures[1] = "second";
             // Only the sampled unit's sampler and coordinator are looked at.
             d.samplers = {0x1200, 0x3002, 0};
             d.coordinators[0] = {2, 1, 0, 0, 0};
             // Colour: texture 1 modulated by the fragment primary colour; alpha:
             // texture 1 replaced, argument 1 the constant; argument 2 free.
             bch_set_fragment_register(d, 0x0C0, 0x05E40514);
             bch_set_fragment_register(d, 0x0C1, 0x00500500);
             bch_set_fragment_register(d, 0x0C2, 0x00000001);
             // 0x12348061 gives alpha_test 1 from bit 0, alpha_compare 6 from bits 4 up and
             // reference 0x80 from byte 1. The upper two bytes are not read.
             bch_set_fragment_register(d, 0x104, 0x12348061);
             // 0x0A51 gives depth_test 1, depth_compare 5, colour_mask 0xA from bits 8 to 11 and
             // depth_write 0 from bit 12.
             bch_set_fragment_register(d, 0x107, 0x0A51);
             bch_set_fragment_register(d, 0x040, 0x6);
             // The four factor nibbles from bit 16 read 6, 7, 6, 7, which is classed as alpha
             // blending.
             bch_set_fragment_register(d, 0x101, 0x76760000);
         },
         {.unit = 1,
          .colour_op = 1,
          .alpha_op = 0,
          .wrap_s = 3,
          .wrap_t = 0,
          .mag_filter = 1,
          .min_filter = 0,
          .alpha_test = 1,
          .alpha_compare = 6,
          .alpha_reference = 0x80,
          .depth_test = 1,
          .depth_compare = 5,
          .depth_write = 0,
          .colour_mask = 0xA,
          .cull = 2,
          .blend = kr_bch_blend_alpha,
          .blend_factors = {6, 7, 6, 7},
          .other_units = 0b101}},
        {"unit 2 of two enabled, replacing",
         [](bch_material_desc& d) {
             d.texture_config = 0x6;
             d.textures = {"", "first", "second"};
             d.samplers = {0, 0, 0x0304};
             // Source 5 in both halves picks unit 2. 0x0C2 = 0 makes both operations 0 (replace),
             // where the fixture's 1 is modulate. Unit 1 is enabled but not sampled, hence
             // other_units 0b010.
             bch_set_fragment_register(d, 0x0C0, 0x00250025);
             bch_set_fragment_register(d, 0x0C2, 0);
         },
         {.unit = 2,
          .colour_op = 0,
          .alpha_op = 0,
          .wrap_s = 0,
          .wrap_t = 3,
          .mag_filter = 0,
          .min_filter = 1,
          .alpha_test = 0,
          .alpha_compare = 1,
          .alpha_reference = 0,
          .depth_test = 1,
          .depth_compare = 4,
          .depth_write = 1,
          .colour_mask = 0xF,
          .cull = 0,
          .blend = kr_bch_blend_replace,
          .blend_factors = {1, 0, 1, 0},
          .other_units = 0b010}},
    };
    // Each row goes through a real file and the decoder before the preview, so encoding and
    // decoding are covered too.
    for (const row& r : rows) {
        bch_material_desc desc = bch_preview_material("mat", "tex");
        if (r.change) {
            r.change(desc);
        }
        const kr_bch_material m = decoded(desc);
        kr_bch_preview p;
        ASSERT_EQ(kr_bch_material_preview(&m, &p), kr_bch_material_ok) << r.name;
        EXPECT_EQ(fields(p), fields(r.expected)) << r.name;
    }
}

// Each row breaks one thing in the fixture. The output first holds a successful
// preview, which every refusal must clear.
TEST(BchMaterialPreview, RefusesUnknownOrUnsupportedState) {
    struct row {
        std::string name;
        tweak change;
        int expected;
    };
    std::vector<row> rows = {
        {"no fragment metadata", [](bch_material_desc& d) { d.fragment = false; },
         kr_bch_material_no_fragment},
        {"stage 0 source never written", partial(0x0C0, 0), kr_bch_material_unknown_bits},
        {"sampler never written", [](bch_material_desc& d) { d.samplers[0] = 0; },
         kr_bch_material_unknown_bits},
        {"sampler three bytes", sampler0(0x2200, 0x7), kr_bch_material_unknown_bits},
        {"sampler without byte 2, which holds nothing the preview reads", sampler0(0x2200, 0xB),
         kr_bch_material_unknown_bits},
        {"sampler 0 written whole (clamp to edge)", sampler0(0), kr_bch_material_ok},

        // Stage 0.
        {"colour argument 0 primary", fragment_register(0x0C0, 0x00030000),
         kr_bch_material_unsupported_stage},
        {"colour argument 0 texture 3", fragment_register(0x0C0, 0x00060006),
         kr_bch_material_unsupported_stage},
        {"alpha argument 0 another texture", fragment_register(0x0C0, 0x00040003),
         kr_bch_material_unsupported_stage},
        {"alpha operation 2", fragment_register(0x0C2, 0x00020001),
         kr_bch_material_unsupported_stage},
        {"colour operation 2", fragment_register(0x0C2, 0x00010002),
         kr_bch_material_unsupported_stage},
        {"colour operation 0x8001", fragment_register(0x0C2, 0x00018001),
         kr_bch_material_unsupported_stage},
        {"colour modulated by fragment secondary", fragment_register(0x0C0, 0x00030023),
         kr_bch_material_unsupported_stage},
        {"alpha modulated by previous", fragment_register(0x0C0, 0x00F30003),
         kr_bch_material_unsupported_stage},
        {"modulated by fragment primary", fragment_register(0x0C0, 0x00130013), kr_bch_material_ok},
        {"replaced, argument 1 the constant",
         [](bch_material_desc& d) {
             bch_set_fragment_register(d, 0x0C0, 0x00E300E3);
             bch_set_fragment_register(d, 0x0C2, 0);
         },
         kr_bch_material_ok},
        {"colour modulated, alpha replaced with argument 1 the constant",
         [](bch_material_desc& d) {
             bch_set_fragment_register(d, 0x0C0, 0x00E30003);
             bch_set_fragment_register(d, 0x0C2, 0x00000001);
         },
         kr_bch_material_ok},
        {"colour operand of argument 0", fragment_register(0x0C1, 0x1),
         kr_bch_material_unsupported_stage},
        {"colour operand of argument 1", fragment_register(0x0C1, 0x10),
         kr_bch_material_unsupported_stage},
        {"alpha operand of argument 0", fragment_register(0x0C1, 0x1000),
         kr_bch_material_unsupported_stage},
        {"alpha operand of argument 1", fragment_register(0x0C1, 0x10000),
         kr_bch_material_unsupported_stage},
        {"operands of argument 2", fragment_register(0x0C1, 0x00F00F00), kr_bch_material_ok},
        {"colour scale x2", fragment_register(0x0C4, 0x1), kr_bch_material_unsupported_stage},
        {"alpha scale x2", fragment_register(0x0C4, 0x10000), kr_bch_material_unsupported_stage},
        {"unit not enabled", [](bch_material_desc& d) { d.texture_config = 0x2; },
         kr_bch_material_unsupported_stage},
        {"unit without a texture name", [](bch_material_desc& d) { d.textures[0] = ""; },
         kr_bch_material_unsupported_stage},

        // Coordinator.
        {"coordinator mode byte 2 is 1",
         [](bch_material_desc& d) { d.coordinator_raw[0] = 0x10000; },
         kr_bch_material_unsupported_coordinator},
        {"coordinator mode byte 2 is 0xFF",
         [](bch_material_desc& d) { d.coordinator_raw[0] = 0xFF0000; },
         kr_bch_material_unsupported_coordinator},
        {"coordinator other bytes set",
         [](bch_material_desc& d) { d.coordinator_raw[0] = 0xFF00FFFF; }, kr_bch_material_ok},
        {"scale u 2", [](bch_material_desc& d) { d.coordinators[0][0] = 2; },
         kr_bch_material_unsupported_coordinator},
        {"scale v 0.5", [](bch_material_desc& d) { d.coordinators[0][1] = 0.5f; },
         kr_bch_material_unsupported_coordinator},
        {"rotation", [](bch_material_desc& d) { d.coordinators[0][2] = 0.1f; },
         kr_bch_material_unsupported_coordinator},
        {"translation u", [](bch_material_desc& d) { d.coordinators[0][3] = 0.25f; },
         kr_bch_material_unsupported_coordinator},
        {"translation v", [](bch_material_desc& d) { d.coordinators[0][4] = -1; },
         kr_bch_material_unsupported_coordinator},
        {"translations -0",
         [](bch_material_desc& d) {
             d.coordinators[0] = {1, 1, -0.0f, -0.0f, -0.0f};
         },
         kr_bch_material_ok},
        {"another unit's coordinator",
         [](bch_material_desc& d) {
             d.coordinators[1] = {};
             d.coordinator_raw[1] = 0x10000;
         },
         kr_bch_material_ok},

        // Sampler.
        {"wrap s clamp to border", sampler0(0x1200), kr_bch_material_unsupported_sampler},
        {"wrap t clamp to border", sampler0(0x2100), kr_bch_material_unsupported_sampler},
        {"wrap s 6", sampler0(0x6200), kr_bch_material_unsupported_sampler},
        {"wrap t 6", sampler0(0x2600), kr_bch_material_unsupported_sampler},
        {"wrap s 4", sampler0(0x4200), kr_bch_material_unsupported_sampler},
        {"texture type 1", sampler0(0x10002200), kr_bch_material_unsupported_sampler},
        {"texture type 2", sampler0(0x20002200), kr_bch_material_unsupported_sampler},
        {"texture type 4", sampler0(0x40002200), kr_bch_material_unsupported_sampler},
        {"wrap 3 on both, bit 31 and filters", sampler0(0x80003306), kr_bch_material_ok},
        {"another unit's sampler clamps to border",
         [](bch_material_desc& d) { d.samplers[1] = 0x1100; }, kr_bch_material_ok},

        // Fragment operations.
        {"logic operations", fragment_register(0x100, 0xE40000),
         kr_bch_material_unsupported_fragment},
        {"fragment mode 1", fragment_register(0x100, 0xE40101),
         kr_bch_material_unsupported_fragment},
        {"blend mode 2", fragment_register(0x100, 0xE40200), kr_bch_material_unsupported_fragment},
        {"blend mode 3", fragment_register(0x100, 0xE40300), kr_bch_material_unsupported_fragment},
        {"colour operation bits besides 0x303", fragment_register(0x100, 0xE4FDFC),
         kr_bch_material_ok},
        {"colour blend equation 1", fragment_register(0x101, 0x01010001),
         kr_bch_material_unsupported_fragment},
        {"alpha blend equation 1", fragment_register(0x101, 0x01010100),
         kr_bch_material_unsupported_fragment},
        {"blend equation bit 15", fragment_register(0x101, 0x01018000),
         kr_bch_material_unsupported_fragment},
        {"source colour factor 10", fragment_register(0x101, 0x010A0000),
         kr_bch_material_unsupported_fragment},
        {"destination colour factor 10", fragment_register(0x101, 0x01A10000),
         kr_bch_material_unsupported_fragment},
        {"source alpha factor 10", fragment_register(0x101, 0x0A010000),
         kr_bch_material_unsupported_fragment},
        {"destination alpha factor 15", fragment_register(0x101, 0xF1010000),
         kr_bch_material_unsupported_fragment},

        // Two faults at once: the earlier step decides the code.
        {"unknown culling bits and an unsupported stage",
         [](bch_material_desc& d) {
             // The four rows together put the checks in this order: known bits, then stage 0, then
             // coordinator, then sampler, then fragment operations.
             partial(0x040, 0xE)(d);
             fragment_register(0x0C0, 0x00030000)(d);
         },
         kr_bch_material_unknown_bits},
        {"unsupported stage and a transformed coordinator",
         [](bch_material_desc& d) {
             fragment_register(0x0C4, 0x1)(d);
             d.coordinators[0][0] = 2;
         },
         kr_bch_material_unsupported_stage},
        {"transformed coordinator and clamp to border",
         [](bch_material_desc& d) {
             sampler0(0x1200)(d);
             d.coordinators[0][0] = 2;
         },
         kr_bch_material_unsupported_coordinator},
        {"clamp to border and logic operations",
         [](bch_material_desc& d) {
             sampler0(0x1200)(d);
             fragment_register(0x100, 0xE40000)(d);
         },
         kr_bch_material_unsupported_sampler},
    };
    // A missing mask bit in each register the preview needs known, and the
    // widest partial write that still covers the needed bits.
    const struct {
        std::uint32_t reg;
        std::uint32_t byte_mask;
        int expected;
    } masks[] = {
        {0x0C0, 0x7, kr_bch_material_unknown_bits}, {0x0C1, 0x7, kr_bch_material_unknown_bits},
        {0x0C2, 0x7, kr_bch_material_unknown_bits}, {0x0C4, 0xE, kr_bch_material_unknown_bits},
        {0x040, 0xE, kr_bch_material_unknown_bits}, {0x040, 0x1, kr_bch_material_ok},
        {0x100, 0xE, kr_bch_material_unknown_bits}, {0x100, 0xD, kr_bch_material_unknown_bits},
        {0x100, 0x3, kr_bch_material_ok},           {0x101, 0x7, kr_bch_material_unknown_bits},
        {0x101, 0xE, kr_bch_material_unknown_bits}, {0x104, 0xE, kr_bch_material_unknown_bits},
        {0x104, 0xD, kr_bch_material_unknown_bits}, {0x104, 0x3, kr_bch_material_ok},
        {0x107, 0xE, kr_bch_material_unknown_bits}, {0x107, 0xD, kr_bch_material_unknown_bits},
        {0x107, 0x3, kr_bch_material_ok},
    };
    // The byte masks show which bytes each register needs. 0x040 needs byte 0 only. 0x100, 0x104
    // and 0x107 need bytes 0 and 1, so 0x3 passes and 0xD is refused. 0x0C4 needs byte 0. 0x0C0 to
    // 0x0C2 and 0x101 need byte 3, and 0x101 needs byte 0 as well.
    for (const auto& m : masks) {
        char name[64];
        std::snprintf(name, sizeof name, "register 0x%03X byte mask 0x%X", m.reg, m.byte_mask);
        // The name is copied into the row's std::string, so the buffer can be reused by the next
        // iteration.
        rows.push_back({name, partial(m.reg, m.byte_mask), m.expected});
    }

    const kr_bch_material good = decoded(bch_preview_material("mat", "tex"));
    for (const row& r : rows) {
        bch_material_desc desc = bch_preview_material("mat", "tex");
        r.change(desc);
        const kr_bch_material m = decoded(desc);
        kr_bch_preview p;
        // p is filled with a good preview before each tested call, so a refusal that left any
        // field set would show at the comparison below.
        ASSERT_EQ(kr_bch_material_preview(&good, &p), kr_bch_material_ok);
        ASSERT_EQ(kr_bch_material_preview(&m, &p), r.expected) << r.name;
        if (r.expected != kr_bch_material_ok) {
            EXPECT_EQ(fields(p), fields(kr_bch_preview{})) << r.name;
        }
    }
}

TEST(BchMaterialPreview, ClassifiesBlendFactors) {
    struct row {
        std::uint8_t
            factors[4]; // source colour, destination colour, source alpha, destination alpha
        std::uint32_t blend;
    };
    // Only three exact patterns get their own class: {1,0,1,0} replace, {6,7,6,7} alpha, {6,1,6,1}
    // additive. Anything else is reported as plain factors, including {6,1,6,7} where only the
    // alpha half differs.
    const row rows[] = {
        {{1, 0, 1, 0}, kr_bch_blend_replace},  {{6, 7, 6, 7}, kr_bch_blend_alpha},
        {{6, 1, 6, 1}, kr_bch_blend_additive}, {{1, 1, 1, 1}, kr_bch_blend_factors},
        {{1, 7, 1, 7}, kr_bch_blend_factors},  {{6, 7, 1, 0}, kr_bch_blend_factors},
        {{1, 0, 6, 7}, kr_bch_blend_factors},  {{6, 1, 6, 7}, kr_bch_blend_factors},
        {{6, 0, 6, 0}, kr_bch_blend_factors},  {{7, 6, 7, 6}, kr_bch_blend_factors},
        {{0, 1, 0, 1}, kr_bch_blend_factors},  {{9, 9, 9, 9}, kr_bch_blend_factors},
    };
    for (const row& r : rows) {
        // Packs the four factors as nibbles from bit 16; {6,7,6,7} gives 0x76760000, the value
        // rich_material writes.
        const std::uint32_t value =
            std::uint32_t{r.factors[0]} << 16 | std::uint32_t{r.factors[1]} << 20 |
            std::uint32_t{r.factors[2]} << 24 | std::uint32_t{r.factors[3]} << 28;
        bch_material_desc desc = bch_preview_material("mat", "tex");
        bch_set_fragment_register(desc, 0x101, value);
        const kr_bch_material m = decoded(desc);
        kr_bch_preview p;
        ASSERT_EQ(kr_bch_material_preview(&m, &p), kr_bch_material_ok) << std::hex << value;
        EXPECT_EQ(p.blend, r.blend) << std::hex << value;
        EXPECT_EQ(std::vector<std::uint8_t>(p.blend_factors, p.blend_factors + 4),
                  std::vector<std::uint8_t>(r.factors, r.factors + 4))
            << std::hex << value;
    }
}

TEST(BchMaterialPreview, NullArgumentsAndMessages) {
    const kr_bch_material m = decoded(bch_preview_material("mat", "tex"));
    kr_bch_preview p;
    // The 0xA5 fill shows that a null material clears every output field. With a null output the
    // call only returns the code.
    std::memset(static_cast<void*>(&p), 0xA5, sizeof p);
    EXPECT_EQ(kr_bch_material_preview(nullptr, &p), kr_bch_material_invalid_argument);
    EXPECT_EQ(fields(p), fields(kr_bch_preview{}));
    EXPECT_EQ(kr_bch_material_preview(&m, nullptr), kr_bch_material_invalid_argument);

    const char* const messages[] = {
        "success",
        "invalid BCH material argument",
        "BCH material lacks fragment parameter metadata",
        "required BCH material register bits are unknown",
        "unsupported BCH TEV stage 0 or texture unit",
        "unsupported BCH texture coordinator",
        "unsupported BCH texture sampler",
        "unsupported BCH blend or fragment operation",
    };
    // Codes 0 to 7 map to the messages in order; 8 and -1 both fall back to the unknown-result
    // text.
    for (int code = 0; code < 8; ++code) {
        EXPECT_STREQ(kr_bch_material_result_string(code), messages[code]) << code;
    }
    EXPECT_STREQ(kr_bch_material_result_string(8), "unknown BCH material result");
    EXPECT_STREQ(kr_bch_material_result_string(-1), "unknown BCH material result");
}

} // namespace
