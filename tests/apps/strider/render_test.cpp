#include "apps/strider/render.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// The demo's checker material: repeat wrapping, nearest filtering, less-than depth.
kr_cgfx_material checker() {
    kr_cgfx_material m;
    m.wrap_s = 2;
    m.wrap_t = 2;
    m.depth_test = 1;
    m.depth_write = 1;
    m.depth_function = 4;
    m.colour_mask = 15;
    m.cull_mode = 3;
    return m;
}

} // namespace

TEST(MaterialState, TranslatesTheConsoleCodes) {
    kr_raster_state defaults;
    kr_raster_default_state(&defaults);
    kr_raster_sampler sampler{};
    kr_raster_state state{};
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
    for (std::uint32_t cull = 0; cull < 4; ++cull) {
        kr_cgfx_material m = checker();
        m.cull_mode = cull;
        ASSERT_EQ(material_state(m, &sampler, &state), 1);
        EXPECT_EQ(state.cull, culls[cull]) << cull;
    }
    kr_cgfx_material m = checker();
    m.wrap_s = 0;
    m.wrap_t = 3;
    m.min_filter = m.mag_filter = 1;
    m.blend_kind = 1;
    m.blend_source_colour = m.blend_source_alpha = 6;
    m.blend_destination_colour = m.blend_destination_alpha = 7;
    ASSERT_EQ(material_state(m, &sampler, &state), 1);
    EXPECT_EQ(sampler.wrap_s, KR_RASTER_WRAP_CLAMP);
    EXPECT_EQ(sampler.wrap_t, KR_RASTER_WRAP_MIRROR);
    EXPECT_EQ(sampler.filter, KR_RASTER_FILTER_LINEAR);
    EXPECT_EQ(state.blend, KR_RASTER_BLEND_SOURCE_ALPHA);
    m.blend_source_colour = m.blend_source_alpha = 1;
    m.blend_destination_colour = m.blend_destination_alpha = 0;
    ASSERT_EQ(material_state(m, &sampler, &state), 1);
    EXPECT_EQ(state.blend, KR_RASTER_BLEND_REPLACE);
}

TEST(MaterialState, RefusesStateThePreviewCannotShow) {
    struct row {
        const char* name;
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
