// `strider --inspect` on the demo model and on BCH models written into RomFS trees:
// the whole report, byte for byte, and every way loading a model can fail.
#include "tests/support/bch_texture_writer.h"
#include "tests/support/bch_writer.h"
#include "tests/support/lz_writer.h"
#include "tests/support/minipack_writer.h"
#include "tests/support/process.h"
#include "tests/support/romfs_writer.h"
#include "tests/support/texture_writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kr_test;

namespace {

// Runs the built strider with its own path as argv[0] and SDL_VIDEODRIVER=offscreen in the
// environment.
process_result run_strider(const std::vector<std::string>& args) {
    const std::string strider = program_path("strider");
    std::vector<std::string> argv = {strider};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(strider, argv, {"", {"SDL_VIDEODRIVER=offscreen"}});
}

// Every report run reads archive a/0/1, entry 0, with --inspect; extra arguments follow.
process_result inspect(const romfs_tree& tree, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--romfs", tree.root_str(), "--archive", "a/0/1", "--entry",
                                     "0",       "--inspect"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_strider(args);
}

// A load failure exits 1, prints nothing on stdout and exactly message on stderr.
void expect_failure(const process_result& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
}

// Two meshes on one material each, the second mesh hidden and named with a tab and
// a double quote; three submeshes; a material with two of three textures.
bch_model_desc report_model() {
    bch_model_desc model;
    model.name = "crate";
    // The second node's tab and double quote come out as \x09 and \x22 in the report.
    model.nodes = {"lid", "box\t\"b\""};
    model.hidden = {false, true};
    bch_material_desc wood;
    wood.name = "wood";
    wood.texture_config = 0x1005;
    // An empty name in the middle slot is reported as texture1=null.
    wood.textures = {"wood_col", "", "wood_nrm"};
    bch_material_desc metal;
    metal.name = "metal";
    model.materials = {wood, metal};

    bch_mesh_desc lid = bch_triangle_mesh({{-2, 0, -1}, {2, 0, -1}, {0, 3, 4}}, {0, 1, 2});
    lid.priority = 0x103;             // layer 1, priority 3
    lid.submeshes[0].primitive = 0x1; // triangles (bits 8..9 clear)
    bch_mesh_desc box =
        bch_triangle_mesh({{0, -5, 0}, {1, -5, 0}, {0, -4, 0}, {1, -4, 0.5f}}, {0, 1, 2});
    box.node = 1;
    box.material = 1;
    // This becomes submesh 2 overall: six indices, reported with index_width=1.
    box.submeshes.push_back(bch_submesh({2, 1, 3, 3, 1, 2}, 1));
    model.meshes = {lid, box};
    return model;
}

// Bounds take the lid's x and z extremes and the box's y minimum: min (-2,-5,-1), max (2,3,4);
// vertices 7 = 3 + 4, and triangles 4 = 12 indices / 3, with mesh 1 holding 3 + 6 of them.
const char* const report_lines =
    "name=\"crate\" vertices=7 triangles=4 shapes=2 bounds_min=(-2,-5,-1) "
    "bounds_max=(2,3,4)\n"
    "container=BCH topology=assumed-triangle-list mode=wireframe visibility=all-meshes "
    "materials=metadata-only meshes=2 submeshes=3 material_count=2\n"
    "mesh=0 name=\"lid\" first_vertex=0 vertices=3 first_index=0 indices=3 material=0 "
    "visible=1 layer=1 priority=3\n"
    "mesh=1 name=\"box\\x09\\x22b\\x22\" first_vertex=3 vertices=4 first_index=3 indices=9 "
    "material=1 visible=0 layer=0 priority=0\n"
    "submesh=0 first_index=0 indices=3 index_width=2 draw_count=1 "
    "primitive_at_draw=0x00000001 primitive_known_mask=0xffffffff\n"
    "submesh=1 first_index=3 indices=3 index_width=2 draw_count=1 "
    "primitive_at_draw=0x00000000 primitive_known_mask=0x00000000\n"
    "submesh=2 first_index=6 indices=6 index_width=1 draw_count=1 "
    "primitive_at_draw=0x00000000 primitive_known_mask=0x00000000\n"
    "material=0 name=\"wood\" texture_unit_config=0x00001005 texture0=\"wood_col\" "
    "texture1=null texture2=\"wood_nrm\"\n"
    "material=1 name=\"metal\" texture_unit_config=0x00000001 texture0=null texture1=null "
    "texture2=null\n";

} // namespace

TEST(StriderInspect, DemoModel) {
    // The built-in model needs no --romfs or archive; a plain report is one line.
    const process_result r = run_strider({"--demo", "--inspect"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "name=\"synthetic tetrahedron\" vertices=4 triangles=4 shapes=1 "
                     "bounds_min=(-1,-1,-1) bounds_max=(1,1,1)\n");
    EXPECT_EQ(r.err, "");
}

TEST(StriderInspect, DemoModelTextured) {
    // --textured adds the draw list: one draw of 12 indices and its submission order.
    const process_result r = run_strider({"--demo", "--textured", "--inspect"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "name=\"synthetic tetrahedron\" vertices=4 triangles=4 shapes=1 "
                     "bounds_min=(-1,-1,-1) bounds_max=(1,1,1)\n"
                     "mode=textured shading=unlit-texture-times-vertex-color draws=1 materials=1 "
                     "textures=1 draw_order=translucency-priority-resource\n"
                     "draw=0 shape=0 material=0 texture=0 indices=12 visible=1 priority=0 "
                     "depth_write=1 cull=3 blend=0\n"
                     "submission_order=0\n");
    EXPECT_EQ(r.err, "");
}

TEST(StriderInspect, BchModelReport) {
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({report_model()}));
    // --triangle-list is required for BCH input, as LoadFailures checks.
    const process_result r = inspect(tree, {"--triangle-list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A bare member gives compression=none; the model lines follow unchanged.
    EXPECT_EQ(r.out, std::string("archive=a/0/1 entry=0 subentry=0 model=0 compression=none\n") +
                         report_lines);
}

// The same model found through each layer of resource selection.
TEST(StriderInspect, BchModelThroughEveryLayer) {
    const byte_vec model = bch_build({report_model()});
    bch_model_desc other;
    other.name = "other";
    // A one-vertex model placed first, so only --model 1 reaches report_model.
    other.meshes = {bch_triangle_mesh({{0, 0, 0}}, {0, 0, 0})};
    const byte_vec two_models = bch_build({other, report_model()});
    // The model is section 1 of a pack, after a small "grid" section.
    const byte_vec pack = minipack_build("GR", {bytes_of("grid"), model});
    // Here the model is LZ11-compressed inside section 1, and the row below compresses the whole
    // pack again.
    const byte_vec packed_section =
        minipack_build("BM", {bytes_of("x"), lz_compress(lz_kind::lz11, model)});

    struct row {
        const char* name;
        std::vector<garc_entry> garc;
        std::vector<std::string> args;
        const char* resource;
    };
    const row rows[] = {
        {"LZ11 member",
         {{1, {lz_compress(lz_kind::lz11, model)}}},
         {},
         "archive=a/0/1 entry=0 subentry=0 model=0 compression=LZ11\n"},
        {"subentry",
         {{0b100, {model}}},
         {"--subentry", "2"},
         "archive=a/0/1 entry=0 subentry=2 model=0 compression=none\n"},
        {"second model",
         {{1, {two_models}}},
         {"--model", "1"},
         "archive=a/0/1 entry=0 subentry=0 model=1 compression=none\n"},
        {"minipack section",
         {{1, {pack}}},
         {"--section", "1"},
         "archive=a/0/1 entry=0 subentry=0 model=0 compression=none section=1 "
         "section_compression=none\n"},
        {"LZ11 section in an LZ11 pack",
         {{1, {lz_compress(lz_kind::lz11, packed_section)}}},
         {"--section", "1"},
         "archive=a/0/1 entry=0 subentry=0 model=0 compression=LZ11 section=1 "
         "section_compression=LZ11\n"},
    };
    // Each row stores a GARC at a/0/1 with one entry; only the resource line may differ, and every
    // model line must match report_lines.
    for (const row& r : rows) {
        romfs_tree tree;
        tree.put_garc("a/0/1", r.garc);
        std::vector<std::string> args = {"--triangle-list"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const process_result p = inspect(tree, args);
        EXPECT_EQ(p.status, 0) << r.name;
        EXPECT_EQ(p.err, "") << r.name;
        EXPECT_EQ(p.out, std::string(r.resource) + report_lines) << r.name;
    }
}

TEST(StriderInspect, SkinnedModelIsBakedToItsRestPose) {
    // One bone lifted by (0, 10, 0); the triangle is rigidly bound to it and its
    // inverse bind is the identity, so the rest pose moves every vertex up by 10.
    bch_model_desc model;
    model.name = "puppet";
    bch_bone_desc bone;
    bone.name = "root";
    bone.translation = {0, 10, 0};
    model.bones = {bone};
    bch_mesh_desc mesh = bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    // A one-component u8 bone index of 0 on each vertex binds all three to bone 0.
    mesh.attributes.push_back({bch_bone_index, bch_type::u8, 1, 1, {0, 0, 0}});
    mesh.submeshes[0].skinning_mode = 2;
    mesh.submeshes[0].bones = {0};
    model.meshes = {mesh};
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({model}));

    // Skinned geometry is refused without --skinned.
    expect_failure(inspect(tree, {"--triangle-list"}),
                   "[strider] BCH model: unsupported BCH version or static geometry feature\n");
    const process_result r = inspect(tree, {"--triangle-list", "--skinned"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The rest pose moves y from 0..1 to 10..11; the node and material left unnamed appear as
    // "node" and "material".
    EXPECT_EQ(r.out,
              "archive=a/0/1 entry=0 subentry=0 model=0 compression=none\n"
              "name=\"puppet\" vertices=3 triangles=1 shapes=1 bounds_min=(0,10,0) "
              "bounds_max=(1,11,0)\n"
              "container=BCH topology=assumed-triangle-list mode=wireframe visibility=all-meshes "
              "materials=metadata-only meshes=1 submeshes=1 material_count=1\n"
              "mesh=0 name=\"node\" first_vertex=0 vertices=3 first_index=0 indices=3 "
              "material=0 visible=1 layer=0 priority=0\n"
              "submesh=0 first_index=0 indices=3 index_width=2 draw_count=1 "
              "primitive_at_draw=0x00000000 primitive_known_mask=0x00000000\n"
              "material=0 name=\"material\" texture_unit_config=0x00000001 texture0=null "
              "texture1=null texture2=null\n");
}

// A 1024-character model name and a 1024-character mesh name ending in byte 0x7f, escaped as \x7f,
// must print without truncation.
TEST(StriderInspect, NamesOf1024CharactersArePrintedWhole) {
    bch_model_desc model = report_model();
    model.name = std::string(1024, 'm');
    model.nodes[0] = std::string(1023, 'x') + "\x7f";
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({model}));
    const process_result r = inspect(tree, {"--triangle-list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading newline anchors the name line after the resource line.
    EXPECT_NE(r.out.find("\nname=\"" + model.name + "\" vertices=7 "), std::string::npos);
    EXPECT_NE(r.out.find("\nmesh=0 name=\"" + std::string(1023, 'x') + "\\x7f\" first_vertex=0"),
              std::string::npos);
}

TEST(StriderInspect, LoadFailures) {
    const std::string triangle_list =
        "[strider] BCH requires --triangle-list for an explicit index-triple interpretation; "
        "BCH --textured also requires --texture-archive and --texture-entry.\n";
    const std::string restricted =
        "[strider] BCH submesh cannot use the restricted triangle-list interpretation.\n";

    bch_model_desc partial = report_model();
    // Four indices cannot form whole triangles.
    partial.meshes[1].submeshes[1].indices = {0, 1, 2, 3};
    bch_model_desc strip = report_model();
    // Bits 8..9 set, where the lid's 0x1 leaves them clear for triangles.
    strip.meshes[0].submeshes[0].primitive = 0x300;
    bch_model_desc strip_unknown = report_model();
    // With no primitive recorded at the draw, the row below expects success with no error text.
    strip_unknown.meshes[0].submeshes[0].primitive.reset();
    bch_model_desc slot_out_of_range;
    slot_out_of_range.bones = {bch_bone_desc{}};
    slot_out_of_range.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    // Bone index values 0, 1, 0 against a single bone: index 1 has no slot, so the rest pose
    // fails.
    slot_out_of_range.meshes[0].attributes.push_back(
        {bch_bone_index, bch_type::u8, 1, 1, {0, 1, 0}});
    slot_out_of_range.meshes[0].submeshes[0].skinning_mode = 1;
    slot_out_of_range.meshes[0].submeshes[0].bones = {0};

    struct row {
        const char* name;
        byte_vec member;
        std::vector<std::string> args;
        std::string message;
        // Most rows expect a failure; the primitive-unknown row sets 0.
        int status = 1;
    };
    const byte_vec good = bch_build({report_model()});
    const std::vector<std::string> textured = {
        "--triangle-list", "--textured", "--texture-archive", "a/0/2", "--texture-entry", "0"};
    // Rows also fix which check wins: with CGFX input, --texture-archive is reported even though
    // --triangle-list is given, and motion is refused even with --skinned and a motion section.
    const row rows[] = {
        {"no --triangle-list", good, {}, triangle_list},
        {"--textured without a texture archive",
         good,
         {"--triangle-list", "--textured"},
         triangle_list},
        {"--textured on a material without preview state", good, textured,
         "[strider] BCH material 0: required BCH material register bits are unknown\n"},
        {"undecodable BCH",
         bytes_of(std::string("BCH\0\7\7", 6)),
         {"--triangle-list"},
         "[strider] BCH model: truncated BCH model\n"},
        {"model index past the models",
         good,
         {"--triangle-list", "--model", "1"},
         "[strider] BCH model: invalid BCH geometry, index, relocation, or command\n"},
        {"partial triangle", bch_build({partial}), {"--triangle-list"}, restricted},
        {"strip primitive at the draw", bch_build({strip}), {"--triangle-list"}, restricted},
        {"primitive bits unknown at the draw",
         bch_build({strip_unknown}),
         {"--triangle-list"},
         "",
         0},
        {"rest pose that cannot be skinned",
         bch_build({slot_out_of_range}),
         {"--triangle-list", "--skinned"},
         "[strider] BCH skinning: rest pose failed\n"},
        {"--texture-archive with CGFX input", bytes_of("CGFX"), textured,
         "[strider] --texture-archive requires BCH model input.\n"},
        {"--triangle-list with CGFX input",
         bytes_of("CGFX"),
         {"--triangle-list"},
         "[strider] --triangle-list requires BCH input.\n"},
        {"CGFX model",
         bytes_of("CGFX"),
         {},
         "[strider] CGFX model decoding is not available yet.\n"},
        {"motion",
         good,
         {"--triangle-list", "--skinned", "--motion-section", "0", "--motion", "1"},
         "[strider] Motion playback (--motion) is not available yet.\n"},
    };
    // Each row stores only the model member; stdout is checked only for failures, since the
    // successful row prints a report.
    for (const row& r : rows) {
        romfs_tree tree;
        tree.put_member("a/0/1", r.member);
        const process_result p = inspect(tree, r.args);
        EXPECT_EQ(p.status, r.status) << r.name;
        EXPECT_EQ(p.err, r.message) << r.name;
        if (r.status != 0) {
            EXPECT_EQ(p.out, "") << r.name;
        }
    }
}

namespace {

// Three meshes on three stage-0 materials, two of which share a texture:
// (layer, priority) pairs (1, 0), (0, 5) and (0, 5), so the submission order is
// 1, 2, 0.
bch_model_desc textured_model() {
    bch_model_desc model;
    model.name = "crate";
    model.nodes = {"lid", "box", "base"};
    model.materials = {bch_preview_material("wood", "wood_col"),
                       bch_preview_material("metal", "metal_col"),
                       bch_preview_material("oak", "wood_col")};
    bch_mesh_desc lid = bch_triangle_mesh({{-2, 0, -1}, {2, 0, -1}, {0, 3, 4}}, {0, 1, 2});
    // 0x100 is reported as layer 1, priority 0, which puts the lid last in submission order.
    lid.priority = 0x100;
    bch_mesh_desc box = bch_triangle_mesh({{0, -5, 0}, {1, -5, 0}, {0, -4, 0}}, {0, 1, 2});
    box.node = 1;
    box.material = 1;
    box.priority = 5;
    bch_mesh_desc base = bch_triangle_mesh({{0, -5, 2}, {1, -5, 2}, {0, -4, 2}}, {0, 2, 1});
    base.node = 2;
    base.material = 2;
    base.priority = 5;
    for (bch_mesh_desc* m : {&lid, &box, &base}) {
        // Each mesh gets float texture coordinates, two per vertex for its three vertices.
        m->attributes.push_back({bch_texcoord0, bch_type::f32, 2, 1, {0, 0, 1, 0, 0, 1}});
    }
    model.meshes = {lid, box, base};
    return model;
}

bch_texture_desc texture(const std::string& name, std::uint32_t format, std::uint32_t width,
                         std::uint32_t height, std::uint32_t seed) {
    bch_texture_desc t;
    t.name = name;
    t.format = format;
    t.width = width;
    t.height = height;
    // The seed makes each texture's image differ.
    t.payload = texture_payload(format, width, height, sample_image(width, height, seed));
    return t;
}

// The metal texture is RGBA8, which only the mixed opener decodes, so binding
// starts over in mixed mode after the wood texture was decoded; "spare" is never
// bound and never decoded.
byte_vec textured_file() {
    return bch_texture_file({texture("wood_col", bch_etc1, 16, 8, 1),
                             texture("metal_col", bch_rgba8, 8, 8, 2),
                             texture("spare", bch_etc1, 8, 8, 3)});
}

// A texture of the largest size with a zero payload (valid ETC1 blocks).
bch_texture_desc largest_texture(const std::string& name) {
    bch_texture_desc t;
    t.name = name;
    t.format = bch_etc1;
    // At four bytes a pixel, 4096 * 4096 decodes to 64 MiB, the budget the shared-texture test
    // fills.
    t.width = t.height = 4096;
    return t;
}

const std::vector<std::string> textured_args = {
    "--triangle-list", "--textured", "--texture-archive", "a/0/2", "--texture-entry", "0"};

// The first resource line; texture failures after it leave it alone on stdout.
const char* const model_line = "archive=a/0/1 entry=0 subentry=0 model=0 compression=none\n";

} // namespace

TEST(StriderInspect, TexturedBchReport) {
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({textured_model()}));
    tree.put_member("a/0/2", textured_file());
    const process_result r = inspect(tree, textured_args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Every binding ends the same way, since all three materials come from bch_preview_material.
    const std::string binding_tail =
        " wrap=2,2 filter=nearest alpha_test=0 alpha_compare=1 alpha_reference=0 depth_test=1 "
        "depth_compare=4 depth_write=1 color_mask=0xf blend=replace cull_register=0 "
        "unexecuted_units=0x0\n";
    // Three textures in the file, two decoded: wood_col once for materials 0 and 2 at external
    // index 0, metal_col once, spare never; order 1,2,0 puts layer 0 before layer 1.
    EXPECT_EQ(
        r.out,
        std::string(model_line) +
            "texture_archive=a/0/2 texture_entry=0 texture_subentry=0 texture_compression=none\n"
            "name=\"crate\" vertices=9 triangles=3 shapes=3 bounds_min=(-2,-5,-1) "
            "bounds_max=(2,3,4)\n"
            "container=BCH topology=assumed-triangle-list mode=textured visibility=all-meshes "
            "materials=tev-stage0-unlit meshes=3 submeshes=3 material_count=3\n"
            "mesh=0 name=\"lid\" first_vertex=0 vertices=3 first_index=0 indices=3 material=0 "
            "visible=1 layer=1 priority=0\n"
            "mesh=1 name=\"box\" first_vertex=3 vertices=3 first_index=3 indices=3 material=1 "
            "visible=1 layer=0 priority=5\n"
            "mesh=2 name=\"base\" first_vertex=6 vertices=3 first_index=6 indices=3 material=2 "
            "visible=1 layer=0 priority=5\n"
            "submesh=0 first_index=0 indices=3 index_width=2 draw_count=1 "
            "primitive_at_draw=0x00000000 primitive_known_mask=0x00000000\n"
            "submesh=1 first_index=3 indices=3 index_width=2 draw_count=1 "
            "primitive_at_draw=0x00000000 primitive_known_mask=0x00000000\n"
            "submesh=2 first_index=6 indices=3 index_width=2 draw_count=1 "
            "primitive_at_draw=0x00000000 primitive_known_mask=0x00000000\n"
            "material=0 name=\"wood\" texture_unit_config=0x00000001 texture0=\"wood_col\" "
            "texture1=null texture2=null\n"
            "material=1 name=\"metal\" texture_unit_config=0x00000001 texture0=\"metal_col\" "
            "texture1=null texture2=null\n"
            "material=2 name=\"oak\" texture_unit_config=0x00000001 texture0=\"wood_col\" "
            "texture1=null texture2=null\n"
            "mode=textured shading=unlit-tev-stage0 primary=white lighting=not-executed "
            "stages_executed=1 culling=not-executed draw_order=layer-priority-resource "
            "external_textures=3 decoded_textures=2\n"
            "binding material=0 unit=0 texture=\"wood_col\" external_index=0 size=16x8" +
            binding_tail +
            "binding material=1 unit=0 texture=\"metal_col\" external_index=1 size=8x8" +
            binding_tail +
            "binding material=2 unit=0 texture=\"wood_col\" external_index=0 size=16x8" +
            binding_tail + "submission_order=1,2,0\n");
}

TEST(StriderInspect, TexturedBchFailures) {
    bch_model_desc filters = textured_model();
    filters.materials[1].samplers[0] = 0x2202; // linear magnification, nearest minification
    bch_model_desc border = textured_model();
    border.materials[0].samplers[0] = 0x1200; // clamp to border on s
    const byte_vec walking =
        minipack_build("GR", {bytes_of("grid"), bch_build({textured_model()})});
    struct row {
        const char* name;
        byte_vec model;
        byte_vec textures;
        std::vector<std::string> extra;
        std::string out; // what was printed before the failure
        std::string message;
    };
    const byte_vec good = bch_build({textured_model()});
    // Sampler and combiner failures print nothing; texture-file failures come after the model
    // resource line, so stdout holds model_line.
    const row rows[] = {
        {"distinct filters",
         bch_build({filters}),
         textured_file(),
         {},
         "",
         "[strider] BCH material 1: distinct min/mag filters are unsupported\n"},
        {"border wrap",
         bch_build({border}),
         textured_file(),
         {},
         "",
         "[strider] BCH material 0: unsupported BCH texture sampler\n"},
        {"six-stage combiners",
         good,
         textured_file(),
         {"--combiners"},
         "",
         "[strider] The six-stage combiner view (--combiners) is not available yet.\n"},
        {"no texture of that name",
         good,
         bch_texture_file({texture("wood_col", bch_etc1, 8, 8, 1)}),
         {},
         model_line,
         "[strider] BCH textures: BCH texture index does not exist\n"},
        {"no textures at all",
         good,
         bch_texture_file({}),
         {},
         model_line,
         "[strider] BCH textures: BCH texture index does not exist\n"},
        {"two textures of one name",
         good,
         bch_texture_file({texture("wood_col", bch_etc1, 8, 8, 1),
                           texture("metal_col", bch_etc1, 8, 8, 2),
                           texture("wood_col", bch_etc1, 8, 8, 3)}),
         {},
         model_line,
         "[strider] ambiguous external texture name for material 0\n"},
        {"texture file that is not BCH",
         good,
         bytes_of("CGFX and more bytes than a header, "
                  "which is fifty-six bytes long.."),
         {},
         model_line,
         "[strider] BCH textures: invalid BCH index, relocation, command, or texture extent\n"},
        {"texture of an unsupported size",
         good,
         bch_texture_file(
             {texture("wood_col", bch_etc1, 8, 8, 1), texture("metal_col", bch_etc1, 24, 8, 2)}),
         {},
         model_line,
         "[strider] BCH textures: unsupported BCH version, resource, relocation, or texture "
         "layout\n"},
    };
    for (const row& r : rows) {
        romfs_tree tree;
        tree.put_member("a/0/1", r.model);
        tree.put_member("a/0/2", r.textures);
        // The textured arguments come first, each row's extra flags after.
        std::vector<std::string> args = textured_args;
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        const process_result p = inspect(tree, args);
        // Every row fails, and stdout must match exactly, empty or the model line.
        EXPECT_EQ(p.status, 1) << r.name;
        EXPECT_EQ(p.out, r.out) << r.name;
        EXPECT_EQ(p.err, r.message) << r.name;
    }
}

// Two materials share one texture of 4096 x 4096: it is decoded once, and its
// 64 MiB of pixels are exactly the budget.
TEST(StriderInspect, SharedTextureDecodedOnceWithinTheBudget) {
    bch_model_desc model = textured_model();
    // Material 1 now names wood_col too, so all three materials share one texture.
    model.materials[1] = bch_preview_material("metal", "wood_col");
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({model}));
    // The file holds only that texture, so the report counts one external and one decoded texture.
    tree.put_member("a/0/2", bch_texture_file({largest_texture("wood_col")}));
    const process_result r = inspect(tree, textured_args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" external_textures=1 decoded_textures=1\n"), std::string::npos) << r.out;
    // Each material's binding must point at external index 0 at full size.
    for (const char* material : {"0", "1", "2"}) {
        EXPECT_NE(r.out.find(std::string("binding material=") + material +
                             " unit=0 texture=\"wood_col\" external_index=0 size=4096x4096 "),
                  std::string::npos)
            << material;
    }
}
