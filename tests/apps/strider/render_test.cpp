/*
 * Tests the preview renderer in two parts: material_state, which turns a material's console codes
 * into a rasterizer sampler and state or returns 0 for anything the preview cannot show, and the
 * banded drawing of a textured BCH asset. bch_scene builds an asset by hand in the form loading
 * leaves it, and draw_in_bands gives it a camera from its bounding box, draws it into a cleared
 * raster through draw_scene_bands, and copies out colour, depth and the per-band vertex scratch.
 * The scene tests compare those copies across band counts, against project for texture placement
 * and visibility, and against SDL's error text for failures. buffers_alloc decides how many bands
 * there are.
 */
#include "apps/strider/render.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The demo's checker material: repeat wrapping, nearest filtering, less-than depth.
kr_cgfx_material checker() {
    // Fields not set here keep their defaults; the first test shows these give nearest filtering,
    // an always-passing alpha compare and replace blending.
    kr_cgfx_material m;
    m.wrap_s = 2;
    m.wrap_t = 2;
    m.depth_test = 1;
    m.depth_write = 1;
    // Code 4 maps to KR_RASTER_LESS in the compare table of the first test.
    m.depth_function = 4;
    m.colour_mask = 15;
    // Cull code 3 maps to KR_RASTER_CULL_NONE in the cull table below.
    m.cull_mode = 3;
    return m;
}

} // namespace

TEST(MaterialState, TranslatesTheConsoleCodes) {
    kr_raster_state defaults;
    kr_raster_default_state(&defaults);
    kr_raster_sampler sampler{};
    kr_raster_state state{};
    // A return of 1 means every code was translated; 0 means the material was refused.
    ASSERT_EQ(material_state(checker(), &sampler, &state), 1);
    EXPECT_EQ(sampler.wrap_s, KR_RASTER_WRAP_REPEAT);
    EXPECT_EQ(sampler.wrap_t, KR_RASTER_WRAP_REPEAT);
    EXPECT_EQ(sampler.filter, KR_RASTER_FILTER_NEAREST);
    EXPECT_EQ(state.depth_test, 1u);
    EXPECT_EQ(state.depth_write, 1u);
    EXPECT_EQ(state.depth_compare, KR_RASTER_LESS);
    EXPECT_EQ(state.alpha_compare, KR_RASTER_ALWAYS);
    EXPECT_EQ(state.cull, KR_RASTER_CULL_NONE);
    EXPECT_EQ(state.front_face, 1u);
    EXPECT_EQ(state.colour_mask, 15);
    EXPECT_EQ(state.blend, KR_RASTER_BLEND_REPLACE);

    // Console compare codes, in order, as the rasterizer's.
    const std::uint32_t compares[8] = {KR_RASTER_NEVER,    KR_RASTER_ALWAYS, KR_RASTER_EQUAL,
                                       KR_RASTER_NOTEQUAL, KR_RASTER_LESS,   KR_RASTER_LEQUAL,
                                       KR_RASTER_GREATER,  KR_RASTER_GEQUAL};
    // Each code 0..7 is used as both depth and alpha compare and indexes the table, so code 5 must
    // give KR_RASTER_LEQUAL for both; the alpha reference passes through unchanged.
    for (std::uint32_t code = 0; code < 8; ++code) {
        kr_cgfx_material m = checker();
        m.depth_function = code;
        m.alpha_test = 1;
        m.alpha_function = code;
        m.alpha_reference = 0x80;
        ASSERT_EQ(material_state(m, &sampler, &state), 1) << code;
        EXPECT_EQ(state.depth_compare, compares[code]) << code;
        EXPECT_EQ(state.alpha_compare, compares[code]) << code;
        EXPECT_EQ(state.alpha_reference, 0x80);
    }
    const std::uint32_t culls[4] = {KR_RASTER_CULL_BACK, KR_RASTER_CULL_FRONT, KR_RASTER_CULL_ALL,
                                    KR_RASTER_CULL_NONE};
    // Cull codes 0..3 map in order to back, front, all and none.
    for (std::uint32_t cull = 0; cull < 4; ++cull) {
        kr_cgfx_material m = checker();
        m.cull_mode = cull;
        ASSERT_EQ(material_state(m, &sampler, &state), 1);
        EXPECT_EQ(state.cull, culls[cull]) << cull;
    }
    kr_cgfx_material m = checker();
    // Wrap code 0 gives clamp and 3 gives mirror, while 2 in checker gives repeat; filter code 1
    // on both min and mag gives linear.
    m.wrap_s = 0;
    m.wrap_t = 3;
    m.min_filter = m.mag_filter = 1;
    m.blend_kind = 1;
    m.blend_source_colour = m.blend_source_alpha = 6;
    m.blend_destination_colour = m.blend_destination_alpha = 7;
    // Source factor 6 with destination factor 7, on both colour and alpha, is the pair shown to
    // map to source-alpha blending.
    ASSERT_EQ(material_state(m, &sampler, &state), 1);
    EXPECT_EQ(sampler.wrap_s, KR_RASTER_WRAP_CLAMP);
    EXPECT_EQ(sampler.wrap_t, KR_RASTER_WRAP_MIRROR);
    EXPECT_EQ(sampler.filter, KR_RASTER_FILTER_LINEAR);
    EXPECT_EQ(state.blend, KR_RASTER_BLEND_SOURCE_ALPHA);
    // Factors 1 and 0 with blending on still come out as replace.
    m.blend_source_colour = m.blend_source_alpha = 1;
    m.blend_destination_colour = m.blend_destination_alpha = 0;
    ASSERT_EQ(material_state(m, &sampler, &state), 1);
    EXPECT_EQ(state.blend, KR_RASTER_BLEND_REPLACE);
}

// Each row changes one field of the checker material and expects refusal: wrap code 1 or 4,
// unequal or code-2 filters, compare code 8, cull code 4, colour mask 16, a non-zero colour
// equation, or colour and alpha destination factors that differ.
TEST(MaterialState, RefusesStateThePreviewCannotShow) {
    struct row {
        const char* name;
        // std::function lets lambdas of distinct types share one array.
        std::function<void(kr_cgfx_material&)> change;
    };
    const row rows[] = {
        {"border wrap on s", [](auto& m) { m.wrap_s = 1; }},
        {"border wrap on t", [](auto& m) { m.wrap_t = 1; }},
        {"wrap code 4", [](auto& m) { m.wrap_s = 4; }},
        {"different filters", [](auto& m) { m.mag_filter = 1; }},
        {"filter code 2", [](auto& m) { m.min_filter = m.mag_filter = 2; }},
        {"depth compare 8", [](auto& m) { m.depth_function = 8; }},
        {"alpha compare 8", [](auto& m) { m.alpha_function = 8; }},
        {"cull 4", [](auto& m) { m.cull_mode = 4; }},
        {"colour mask 16", [](auto& m) { m.colour_mask = 16; }},
        {"blend equation",
         [](auto& m) {
             m.blend_kind = 1;
             m.blend_source_colour = m.blend_source_alpha = 1;
             m.colour_equation = 1;
         }},
        {"blend factors",
         [](auto& m) {
             m.blend_kind = 1;
             m.blend_source_colour = m.blend_source_alpha = 6;
             m.blend_destination_colour = 7;
             m.blend_destination_alpha = 1;
         }},
    };
    for (const row& r : rows) {
        kr_cgfx_material m = checker();
        r.change(m);
        kr_raster_sampler sampler{};
        kr_raster_state state{};
        EXPECT_EQ(material_state(m, &sampler, &state), 0) << r.name;
    }
}

namespace {

// A textured BCH scene as load leaves it: two meshes (a quad filling most of the
// view, and a smaller triangle in front of it), stage-0 previews and a 4x4
// texture whose texels all differ.
asset bch_scene() {
    asset a;
    kr_cgfx_scene& w = a.wireframe;
    // Vertices 0..3 are the quad corners at z 0 and vertices 4..6 the triangle at z 0.5, three
    // floats each.
    w.positions = {-1, -1,    0,     1,    -1,   0,     1,    1, 0,    -1,  1,
                   0,  -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f, 0, 0.6f, 0.5f};
    // The quad is triangles 0,1,2 and 0,2,3; the triangle is 4,5,6, starting at index 6.
    w.indices = {0, 1, 2, 0, 2, 3, 4, 5, 6};
    w.vertex_count = 7;
    w.index_count = 9;
    w.mesh_count = 2;
    // The bounds from -1 to 1 on every axis are what make_camera frames.
    for (int k = 0; k < 3; ++k) {
        w.bbox_min[k] = -1;
        w.bbox_max[k] = 1;
    }
    // Two coordinates per vertex; the quad's corners span the whole unit square, so the quad point
    // (-0.25, -0.25) has coordinates (0.375, 0.375).
    a.bch.texcoords = {0, 0, 1, 0, 1, 1, 0, 1, 0.2f, 0.2f, 0.8f, 0.2f, 0.5f, 0.9f};
    a.bch.meshes.resize(2);
    a.bch.meshes[0].index_count = 6;
    a.bch.meshes[0].visible = 1;
    // Mesh 1 starts at index 6 and uses material 1; mesh 0 keeps first index 0 and material 0.
    a.bch.meshes[1].first_index = 6;
    a.bch.meshes[1].index_count = 3;
    a.bch.meshes[1].material_index = 1;
    a.bch.meshes[1].visible = 1;
    a.bch.mesh_count = 2;
    // Meshes are drawn in this order; tests that shorten it to {0} draw the quad alone.
    a.order = {0, 1};
    kr_bch_preview p{};
    p.wrap_s = p.wrap_t = 2; // repeat
    p.depth_test = 1;
    p.depth_compare = 4; // the console's less-than
    p.depth_write = 1;
    p.colour_mask = 15;
    // One preview per material; the second takes texture unit 1.
    a.previews = {p, p};
    a.previews[1].unit = 1;
    // Entries 0 and 4 name texture 0 and the rest are unbound; clearing entry 4 makes drawing fail
    // with "Invalid bound texture", so the scene depends on it.
    a.bindings = {0, no_binding, no_binding, no_binding, 0, no_binding};
    kr_texture t;
    t.width = t.height = 4;
    // Texel i gets red 16*i, green 0x40, blue 255-16*i and opaque alpha, so no two texels match;
    // texel 9 (column 1, row 2) is 144, 0x40, 111, 255.
    for (std::uint32_t i = 0; i < 16; ++i) {
        t.pixels.insert(t.pixels.end(), {static_cast<std::uint8_t>(16 * i), 0x40,
                                         static_cast<std::uint8_t>(255 - 16 * i), 0xFF});
    }
    a.textures.push_back(t);
    // With bch_ready 0, buffers_alloc gives one band whatever the thread count.
    a.bch_ready = 1;
    return a;
}

struct scene_frame {
    std::vector<std::uint8_t> colour;
    std::vector<double> depth;
    std::vector<kr_raster_vertex> vertices; // every band's slice of the scratch
    int result = 0;
};

// Exact comparison of position and texture coordinates, since a band must reproduce the
// single-band projection bit for bit.
bool same_vertices(const kr_raster_vertex* a, const kr_raster_vertex* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].u != b[i].u ||
            a[i].v != b[i].v) {
            return false;
        }
    }
    return true;
}

// Draws the scene in `bands` bands into a fresh width x height raster.
scene_frame draw_in_bands(const asset& a, std::uint32_t bands, std::uint32_t width,
                          std::uint32_t height, double zoom = 1) {
    render_buffers buffers;
    buffers.bands = bands;
    // Each band gets a slice of capacity vertices, one per scene vertex, at offset band *
    // capacity.
    buffers.capacity = a.wireframe.vertex_count;
    buffers.vertices.resize(std::size_t{bands} * buffers.capacity);
    kr_raster raster{};
    EXPECT_EQ(kr_raster_create(width, height, &raster), KR_RASTER_OK);
    // Clear colour 1,2,3,4 and infinite depth make untouched pixels recognisable and let any drawn
    // depth win.
    const std::uint8_t clear[4] = {1, 2, 3, 4};
    EXPECT_EQ(kr_raster_clear(&raster, clear, INFINITY), KR_RASTER_OK);
    view v;
    view_init(&v, nullptr, 0);
    v.zoom = zoom;
    const camera c = make_camera(a.wireframe.bbox_min, a.wireframe.bbox_max, v,
                                 static_cast<int>(width), static_cast<int>(height));
    scene_frame f;
    // 1 on success; 0 on failure, with the cause left in SDL's error text.
    f.result = draw_scene_bands(a, c, &buffers, &raster);
    // Copies are taken before kr_raster_free releases the buffers.
    f.colour.assign(raster.colour, raster.colour + std::size_t{width} * height * 4);
    f.depth.assign(raster.depth, raster.depth + std::size_t{width} * height);
    f.vertices = buffers.vertices;
    kr_raster_free(&raster);
    return f;
}

// Counts pixels whose four bytes differ from rgba; against the clear colour this is the drawn
// pixel count.
std::size_t pixels_not(const scene_frame& f, const std::uint8_t rgba[4]) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < f.colour.size(); i += 4) {
        n += std::equal(rgba, rgba + 4, &f.colour[i]) ? 0 : 1;
    }
    return n;
}

} // namespace

// Projects with no transform, then with t; the expected placement scales each axis, turns by yaw
// about y and then translates, so vertex (1,-1,0) goes to (2cos0.7+3, -4, -2sin0.7+0.5).
TEST(BchScene, ProjectsThroughTheModelTransform) {
    asset a = bch_scene();
    view v;
    view_init(&v, nullptr, 0);
    const camera c = make_camera(a.wireframe.bbox_min, a.wireframe.bbox_max, v, 200, 100);
    model_transform t;
    t.translation[0] = 3;
    t.translation[1] = -1;
    t.translation[2] = 0.5;
    t.yaw = 0.7;
    t.has_scale = 1;
    t.scale[0] = 2;
    t.scale[1] = 3;
    t.scale[2] = 4;
    std::vector<kr_raster_vertex> out(a.wireframe.vertex_count);
    const model_transform* const transforms[] = {nullptr, &t};
    for (const model_transform* used : transforms) {
        project_bch(a, c, used, out.data());
        for (std::uint32_t i = 0; i < a.wireframe.vertex_count; ++i) {
            const float* p = &a.wireframe.positions[3 * i];
            float placed[3] = {p[0], p[1], p[2]};
            if (used != nullptr) {
                placed[0] =
                    static_cast<float>(p[0] * 2 * std::cos(0.7) + p[2] * 4 * std::sin(0.7) + 3);
                placed[1] = static_cast<float>(p[1] * 3 - 1);
                placed[2] =
                    static_cast<float>(-p[0] * 2 * std::sin(0.7) + p[2] * 4 * std::cos(0.7) + 0.5);
            }
            double x = 0;
            double y = 0;
            double z = 0;
            project(c, placed, &x, &y, &z);
            EXPECT_NEAR(out[i].x, x, 1e-9) << i;
            EXPECT_NEAR(out[i].y, y, 1e-9) << i;
            EXPECT_NEAR(out[i].z, z, 1e-9) << i;
            EXPECT_FLOAT_EQ(static_cast<float>(out[i].u), a.bch.texcoords[2 * i]);
            // v is flipped, so a texture v of 0.9 becomes 0.1.
            EXPECT_FLOAT_EQ(static_cast<float>(out[i].v), 1 - a.bch.texcoords[2 * i + 1]);
            // The four colour components must sum to 4, the white vertex colour.
            EXPECT_EQ(out[i].r + out[i].g + out[i].b + out[i].a, 4.0) << "white";
        }
    }
}

TEST(BchScene, BandsDrawTheSameImageAsOne) {
    const asset a = bch_scene();
    // Sizes with rows that split unevenly, and 7 rows in 8 bands (band 0 empty).
    const std::uint32_t sizes[][2] = {{61, 53}, {40, 7}, {33, 8}, {96, 64}};
    const std::uint8_t clear[4] = {1, 2, 3, 4};
    for (const auto& size : sizes) {
        // The one-band image is the reference every band count must match.
        const scene_frame one = draw_in_bands(a, 1, size[0], size[1], 2);
        ASSERT_EQ(one.result, 1);
        // More than a tenth of the pixels must differ from the clear colour, so matching images
        // cannot both be empty.
        EXPECT_GT(pixels_not(one, clear), std::size_t{size[0]} * size[1] / 10) << "drawn";
        for (const std::uint32_t bands : {2u, 3u, 8u}) {
            const scene_frame many = draw_in_bands(a, bands, size[0], size[1], 2);
            ASSERT_EQ(many.result, 1) << bands;
            EXPECT_EQ(many.colour, one.colour) << size[0] << "x" << size[1] << " in " << bands;
            EXPECT_EQ(many.depth, one.depth) << size[0] << "x" << size[1] << " in " << bands;
            // Every band with rows projected the whole scene into its own slice.
            const std::size_t n = a.wireframe.vertex_count;
            for (std::uint32_t k = 0; k < bands; ++k) {
                // Band k owns rows k*h/bands up to (k+1)*h/bands; for 7 rows in 8 bands band 0
                // owns rows 0 to 0, none, and band 1 owns row 0. Only bands with rows must hold
                // the full projection.
                const bool rows =
                    std::uint64_t{k} * size[1] / bands != std::uint64_t{k + 1} * size[1] / bands;
                EXPECT_EQ(same_vertices(&many.vertices[k * n], one.vertices.data(), n), rows)
                    << "band " << k << " of " << bands << " on " << size[1] << " rows";
            }
        }
    }
}

TEST(BchScene, DrawsTheTextureWhereTheProjectionPutsIt) {
    asset a = bch_scene();
    a.order = {0}; // the quad alone
    // Zoom stays 1, matching the camera rebuilt below.
    const scene_frame f = draw_in_bands(a, 1, 64, 64);
    ASSERT_EQ(f.result, 1);
    view v;
    view_init(&v, nullptr, 0);
    const camera c = make_camera(a.wireframe.bbox_min, a.wireframe.bbox_max, v, 64, 64);
    // The quad point with texture coordinate (0.375, 0.375) samples the middle of
    // texel (1, 2): v is flipped.
    const float point[3] = {-0.25f, -0.25f, 0};
    double x = 0;
    double y = 0;
    double z = 0;
    // The quad spans -1..1, so x -0.25 gives u (-0.25+1)/2 = 0.375 and v flips to 0.625; on a 4x4
    // texture that is column 1, row 2.
    project(c, point, &x, &y, &z);
    // Pixel offset from the truncated projected position, four bytes per pixel.
    const std::size_t at = (static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4;
    // Texel index is row 2 * width 4 + column 1 = 9.
    const std::uint8_t* texel = &a.textures[0].pixels[(2 * 4 + 1) * 4];
    EXPECT_EQ(std::vector<std::uint8_t>(f.colour.begin() + at, f.colour.begin() + at + 4),
              std::vector<std::uint8_t>(texel, texel + 4));
}

TEST(BchScene, HiddenMeshesAreSkippedOnlyWhenVisibilityIsHonoured) {
    asset a = bch_scene();
    a.bch.meshes[1].visible = 0;
    // Without honor_visibility the hidden triangle is still drawn.
    const scene_frame all = draw_in_bands(a, 1, 48, 48);
    a.honor_visibility = 1;
    const scene_frame honoured = draw_in_bands(a, 1, 48, 48);
    a.order = {0};
    const scene_frame quad_only = draw_in_bands(a, 1, 48, 48);
    ASSERT_EQ(all.result & honoured.result & quad_only.result, 1);
    EXPECT_NE(all.colour, honoured.colour);
    // Honouring visibility must give exactly the image of drawing the quad alone.
    EXPECT_EQ(honoured.colour, quad_only.colour);
}

TEST(BchScene, FailuresNameTheirCauseFromAnyBand) {
    struct row {
        const char* name;
        std::function<void(asset&)> change;
        const char* error;
    };
    const row rows[] = {
        {"blend kind 4", [](asset& a) { a.previews[1].blend = 4; },
         "Material uses unsupported preview state"},
        {"depth compare 8", [](asset& a) { a.previews[1].depth_compare = 8; },
         "Material uses unsupported preview state"},
        {"alpha compare 8", [](asset& a) { a.previews[1].alpha_compare = 8; },
         "Material uses unsupported preview state"},
        {"colour mask 16", [](asset& a) { a.previews[1].colour_mask = 16; },
         "Material uses unsupported preview state"},
        {"unbound unit", [](asset& a) { a.bindings[4] = no_binding; }, "Invalid bound texture"},
        {"texture without pixels", [](asset& a) { a.textures[0].pixels.clear(); },
         "Invalid bound texture"},
    };
    // 7 rows in 8 bands leave band 0 (the calling thread's) empty: the failure
    // and its text then come from the band threads alone.
    const std::uint32_t runs[][3] = {{1, 40, 40}, {8, 40, 40}, {8, 40, 7}};
    // Each row breaks one preview field or binding used by the scene and is tried with one band
    // and with eight; the SDL error must carry the row's text in every run.
    for (const row& r : rows) {
        for (const auto& run : runs) {
            asset a = bch_scene();
            r.change(a);
            // Cleared first so an earlier message cannot satisfy the check.
            SDL_ClearError();
            EXPECT_EQ(draw_in_bands(a, run[0], run[1], run[2]).result, 0) << r.name;
            EXPECT_STREQ(SDL_GetError(), r.error)
                << r.name << " in " << run[0] << " bands of " << run[2] << " rows";
        }
    }
}

TEST(BchScene, BandCountFollowsThreadsOnlyForTheTexturedBchScene) {
    asset a = bch_scene();
    struct row {
        std::uint32_t threads;
        std::int32_t bch_ready;
        std::uint32_t bands;
    };
    // SDL_GetCPUCount is raised to at least 1 before the cap of 8 is applied.
    const int processors = std::max(SDL_GetCPUCount(), 1);
    const row rows[] = {
        {1, 1, 1}, {3, 1, 3}, {8, 1, 8},
        {9, 1, 8}, {8, 0, 1}, {0, 1, static_cast<std::uint32_t>(std::min(processors, 8))},
    };
    // Rows: 1, 3 and 8 threads give that many bands, 9 is capped at 8, a scene without bch_ready
    // gets 1, and 0 threads takes the processor count capped at 8.
    for (const row& r : rows) {
        run_options o{};
        o.textured = 1;
        o.threads = r.threads;
        a.bch_ready = r.bch_ready;
        render_buffers b;
        ASSERT_EQ(buffers_alloc(o, a, &b), 1);
        EXPECT_EQ(b.bands, r.bands) << r.threads;
        // The scratch holds bands * vertex_count vertices.
        EXPECT_EQ(b.vertices.size(), std::size_t{r.bands} * a.wireframe.vertex_count);
    }
}
