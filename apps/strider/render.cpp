/*
 * Turns a loaded model into a window frame in one of three ways: SDL line outlines of every
 * triangle (draw), the CPU rasterizer filled from the textured scene's materials (draw_textured),
 * or the BCH scene drawn through its material previews and split into horizontal row bands that
 * run on threads (draw_bch_view). Every path reads the output size, builds a camera from the
 * scene's bounding box, and projects vertices into the render_buffers that buffers_alloc sized
 * beforehand. Every path ends in finish, which can write a BMP capture before presenting. The
 * raster and its streaming texture belong to the caller, are kept across frames and are rebuilt
 * only when the output size changes. Failures return 0 and leave the message in SDL's error
 * string.
 */
#include "apps/strider/render.h"

#include "host/thread_sdl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The opaque clear colour as red, green, blue and alpha bytes. The wireframe clear and the raster
// clear both use it, so every view has the same backdrop.
constexpr std::uint8_t background[4] = {0x16, 0x1B, 0x24, 0xFF};

// Console wrap codes (clamp, border, repeat, mirror) to the rasterizer's; border
// is refused before the table is used.
constexpr std::uint32_t wrap_table[4] = {KR_RASTER_WRAP_CLAMP, KR_RASTER_WRAP_CLAMP,
                                         KR_RASTER_WRAP_REPEAT, KR_RASTER_WRAP_MIRROR};

// Console compare codes (never, always, equal, not equal, less, less or equal,
// greater, greater or equal) to the rasterizer's.
constexpr std::uint32_t compare_table[8] = {KR_RASTER_NEVER,    KR_RASTER_ALWAYS, KR_RASTER_EQUAL,
                                            KR_RASTER_NOTEQUAL, KR_RASTER_LESS,   KR_RASTER_LEQUAL,
                                            KR_RASTER_GREATER,  KR_RASTER_GEQUAL};

// Accepts codes 0, 2 and 3. Every caller checks this before indexing wrap_table, which keeps the
// index inside its four entries.
constexpr bool wrap_supported(std::uint32_t wrap) {
    return wrap <= 3 && wrap != 1;
}

} // namespace

// Translates one material's fixed-function settings into a rasterizer sampler and state, and
// returns 0 for anything the preview cannot reproduce. The range checks come first because each
// checked field then indexes a table. Sampler and state are written only after every rejection
// path, so a refused material leaves both as the caller set them.
int material_state(const kr_cgfx_material& m, kr_raster_sampler* sampler, kr_raster_state* state) {
    if (sampler == nullptr || state == nullptr || !wrap_supported(m.wrap_s) ||
        !wrap_supported(m.wrap_t) || m.min_filter != m.mag_filter || m.min_filter >= 2 ||
        m.alpha_function > 7 || m.depth_function > 7 || m.cull_mode > 3 || m.colour_mask > 15) {
        return 0;
    }
    kr_raster_state s;
    kr_raster_default_state(&s);
    s.depth_test = m.depth_test;
    s.depth_write = m.depth_write;
    // The depth compare is mapped even when depth testing is off. The alpha compare falls back to
    // ALWAYS when the alpha test is off, so a disabled test never rejects a fragment.
    s.depth_compare = compare_table[m.depth_function];
    s.alpha_compare = m.alpha_test ? compare_table[m.alpha_function] : KR_RASTER_ALWAYS;
    s.alpha_reference = static_cast<std::uint8_t>(m.alpha_reference);
    // Material cull codes: 0 back, 1 front, 3 none; 2 (both) is never drawn.
    static constexpr std::uint32_t cull_table[4] = {KR_RASTER_CULL_BACK, KR_RASTER_CULL_FRONT,
                                                    KR_RASTER_CULL_ALL, KR_RASTER_CULL_NONE};
    s.cull = cull_table[m.cull_mode];
    s.front_face = 1;
    s.colour_mask = static_cast<std::uint8_t>(m.colour_mask);
    s.blend = KR_RASTER_BLEND_REPLACE;
    // Blending is accepted only with equation code 0 for both colour and alpha, and only for two
    // factor sets: (6, 7, 6, 7) becomes source-alpha blending and (1, 0, 1, 0) keeps the replace
    // default. Any other set refuses the material.
    if (m.blend_kind != 0) {
        if (m.colour_equation != 0 || m.alpha_equation != 0) {
            return 0;
        }
        const std::uint32_t f[4] = {m.blend_source_colour, m.blend_destination_colour,
                                    m.blend_source_alpha, m.blend_destination_alpha};
        if (f[0] == 6 && f[1] == 7 && f[2] == 6 && f[3] == 7) {
            s.blend = KR_RASTER_BLEND_SOURCE_ALPHA;
        } else if (!(f[0] == 1 && f[1] == 0 && f[2] == 1 && f[3] == 0)) {
            return 0;
        }
    }
    sampler->wrap_s = wrap_table[m.wrap_s];
    sampler->wrap_t = wrap_table[m.wrap_t];
    // The min and mag filters were required to be equal above, so one code decides: 0 gives
    // nearest, 1 gives linear.
    sampler->filter = m.min_filter != 0 ? KR_RASTER_FILTER_LINEAR : KR_RASTER_FILTER_NEAREST;
    *state = s;
    return 1;
}

// Centres the camera on the bounding box and uses the box's half-diagonal as the radius, so
// project can scale every point into a unit sphere. Example: a box from (-1, 0, -1) to (1, 2, 1)
// gives centre (0, 1, 0) and radius sqrt(3), about 1.73.
camera make_camera(const float bbox_min[3], const float bbox_max[3], const view& v, int width,
                   int height) {
    camera c{};
    double half[3];
    for (int k = 0; k < 3; ++k) {
        c.center[k] = (static_cast<double>(bbox_min[k]) + bbox_max[k]) / 2;
        half[k] = (static_cast<double>(bbox_max[k]) - bbox_min[k]) / 2;
    }
    c.radius = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    if (c.radius < 1e-20) {
        c.radius = 1; // a single point still gets a frame
    }
    // At zoom 1, a point one radius from the centre lands 0.42 of the shorter side away, so the
    // model spans about 84% of that side. For an 800x600 output the scale is 252 pixels.
    c.scale = std::min(width, height) * 0.42 * v.zoom;
    c.cos_yaw = std::cos(v.yaw);
    c.sin_yaw = std::sin(v.yaw);
    c.cos_pitch = std::cos(v.pitch);
    c.sin_pitch = std::sin(v.pitch);
    c.width = width;
    c.height = height;
    return c;
}

// Normalises the point by the radius, turns it about the vertical axis by yaw, then tilts it by
// pitch. It maps the result to pixels around the output's centre, with y growing downward.
// Example: yaw and pitch 0, scale 252 on 800x600; a point one radius right of the centre projects
// to (652, 300) at depth 0.
void project(const camera& c, const float p[3], double* x, double* y, double* depth) {
    const double dx = (p[0] - c.center[0]) / c.radius;
    const double dy = (p[1] - c.center[1]) / c.radius;
    const double dz = (p[2] - c.center[2]) / c.radius;
    const double xr = c.cos_yaw * dx + c.sin_yaw * dz;
    const double zr = c.cos_yaw * dz - c.sin_yaw * dx;
    *x = c.width / 2.0 + xr * c.scale;
    *y = c.height / 2.0 - (c.cos_pitch * dy - c.sin_pitch * zr) * c.scale;
    *depth = -(c.sin_pitch * dy + c.cos_pitch * zr);
}

// Sizes the per-frame vertex storage once. Capacity is the shown scene's vertex count, at least 1.
// The textured path gets one copy of that storage per band, because each band projects the model
// into its own slice; for example, 5000 vertices and 4 bands reserve 20000 raster vertices. Any
// previous contents of *b are discarded first.
int buffers_alloc(const run_options& o, const asset& a, render_buffers* b) {
    try {
        *b = render_buffers{};
        const kr_cgfx_scene& shown = a.has_textured ? a.textured : a.wireframe;
        b->capacity = std::max<std::uint32_t>(shown.vertex_count, 1);
        // Only the textured BCH scene draws in row bands; nothing else is split.
        b->bands = 1;
        if (a.bch_ready) {
            // When threads is 0, the processor count picks the band count. The result is clamped
            // to 1..max_bands, so a reported count below 1 still yields one band.
            const int processors = SDL_GetCPUCount();
            const std::uint32_t wanted =
                o.threads != 0 ? o.threads : static_cast<std::uint32_t>(std::max(processors, 1));
            b->bands = std::clamp<std::uint32_t>(wanted, 1, max_bands);
        }
        if (o.textured) {
            b->vertices.resize(std::size_t{b->bands} * b->capacity);
        } else {
            b->points.resize(b->capacity);
        }
        return 1;
    } catch (const std::bad_alloc&) {
        SDL_SetError("Out of memory for the render buffers");
        return 0;
    }
}

namespace {

// Rejects a zero or negative output size here, so the camera scale, raster creation and row
// banding never see an empty area.
bool output_size(SDL_Renderer* renderer, int* w, int* h) {
    if (SDL_GetRendererOutputSize(renderer, w, h) != 0) {
        return false;
    }
    if (*w <= 0 || *h <= 0) {
        SDL_SetError("The renderer has no output area (%dx%d)", *w, *h);
        return false;
    }
    return true;
}

// The capture is read before presenting because the back buffer's contents are not kept after
// SDL_RenderPresent. A failed capture skips presenting for this frame and returns 0.
int finish(SDL_Renderer* renderer, const char* capture_path, int w, int h) {
    if (capture_path != nullptr && !capture(renderer, capture_path, w, h)) {
        return 0;
    }
    SDL_RenderPresent(renderer);
    return 1;
}

// Re-makes the raster and its streaming texture when the output size changed.
int frame_raster(SDL_Renderer* renderer, int w, int h, kr_raster* raster, SDL_Texture** texture) {
    // The pair is kept only when the raster has pixels at exactly this size and the texture
    // exists. In any other case both are freed and rebuilt, so a resized window costs one
    // reallocation.
    if (raster->colour != nullptr && raster->width == static_cast<std::uint32_t>(w) &&
        raster->height == static_cast<std::uint32_t>(h) && *texture != nullptr) {
        return 1;
    }
    kr_raster_free(raster);
    if (*texture != nullptr) {
        SDL_DestroyTexture(*texture);
        *texture = nullptr;
    }
    if (const int rc = kr_raster_create(w, h, raster); rc != KR_RASTER_OK) {
        SDL_SetError("Rasterizer: %s", kr_raster_result_string(rc));
        return 0;
    }
    *texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, w, h);
    // Turning blending off on the texture makes the copy replace the cleared output outright,
    // whatever alpha the raster holds.
    return *texture != nullptr && SDL_SetTextureBlendMode(*texture, SDL_BLENDMODE_NONE) == 0;
}

// Uploads the image, copies it over the whole output, captures and presents.
int present_raster(SDL_Renderer* renderer, const kr_raster* raster, SDL_Texture* texture,
                   const char* capture_path, int w, int h) {
    // The pitch w * 4 treats each row as w pixels of four bytes with no padding, matching the
    // texture's RGBA32 format.
    if (SDL_UpdateTexture(texture, nullptr, raster->colour, w * 4) != 0 ||
        SDL_RenderClear(renderer) != 0 ||
        SDL_RenderCopy(renderer, texture, nullptr, nullptr) != 0) {
        return 0;
    }
    return finish(renderer, capture_path, w, h);
}

} // namespace

// Draws the model as outlines. Each vertex is projected once into b->points, then each index
// triple becomes a closed four-point line strip back to its first corner. A triple naming a point
// outside the buffer is skipped rather than failing the frame, and a trailing one or two indices
// are ignored.
int draw(SDL_Renderer* renderer, const kr_cgfx_scene& model, const view& v, render_buffers* b,
         const char* capture_path) {
    int w = 0;
    int h = 0;
    if (!output_size(renderer, &w, &h)) {
        return 0;
    }
    SDL_SetRenderDrawColor(renderer, background[0], background[1], background[2], background[3]);
    SDL_RenderClear(renderer);
    const camera c = make_camera(model.bbox_min, model.bbox_max, v, w, h);
    for (std::uint32_t i = 0; i < model.vertex_count && i < b->points.size(); ++i) {
        double x = 0;
        double y = 0;
        double depth = 0;
        project(c, &model.positions[3 * std::size_t{i}], &x, &y, &depth);
        b->points[i] = {static_cast<float>(x), static_cast<float>(y)};
    }
    // Every edge is drawn in this one colour with no depth test, so overlapping edges simply draw
    // over each other in index order.
    SDL_SetRenderDrawColor(renderer, 0x7E, 0xD3, 0xE6, 0xFF);
    for (std::uint32_t i = 0; i + 2 < model.index_count; i += 3) {
        const std::uint32_t* t = &model.indices[i];
        if (t[0] >= b->points.size() || t[1] >= b->points.size() || t[2] >= b->points.size()) {
            continue;
        }
        const SDL_FPoint strip[4] = {b->points[t[0]], b->points[t[1]], b->points[t[2]],
                                     b->points[t[0]]};
        SDL_RenderDrawLinesF(renderer, strip, 4);
    }
    return finish(renderer, capture_path, w, h);
}

// Fills the textured scene with the CPU rasterizer. Vertices are projected into b->vertices along
// with texture coordinates and colours, then meshes are drawn in a.order, each with the sampler
// and state that material_state derives. Unlike draw, an untranslatable material, a mesh range
// past the index list or an index past the vertex buffer stops the frame with 0.
int draw_textured(SDL_Renderer* renderer, const asset& a, const view& v, render_buffers* b,
                  kr_raster* raster, SDL_Texture** texture, const char* capture_path) {
    int w = 0;
    int h = 0;
    if (!output_size(renderer, &w, &h)) {
        return 0;
    }
    if (!frame_raster(renderer, w, h, raster, texture)) {
        return 0;
    }
    if (const int rc = kr_raster_clear(raster, background, INFINITY); rc != KR_RASTER_OK) {
        SDL_SetError("Rasterizer: %s", kr_raster_result_string(rc));
        return 0;
    }
    const kr_cgfx_scene& t = a.textured;
    const camera c = make_camera(t.bbox_min, t.bbox_max, v, w, h);
    for (std::uint32_t i = 0; i < t.vertex_count && i < b->vertices.size(); ++i) {
        kr_raster_vertex& out = b->vertices[i];
        project(c, &t.positions[3 * std::size_t{i}], &out.x, &out.y, &out.z);
        out.u = t.texcoords[2 * std::size_t{i}];
        // v is flipped, so a model coordinate of 0.25 reaches the rasterizer as 0.75.
        out.v = 1.0 - t.texcoords[2 * std::size_t{i} + 1];
        out.r = t.colours[4 * std::size_t{i}];
        out.g = t.colours[4 * std::size_t{i} + 1];
        out.b = t.colours[4 * std::size_t{i} + 2];
        out.a = t.colours[4 * std::size_t{i} + 3];
    }
    for (std::uint32_t d : a.order) {
        const kr_cgfx_mesh& draw = t.meshes[d];
        // Hidden meshes and meshes whose material index is out of range are skipped without an
        // error.
        if (!draw.visible || draw.material_index >= t.material_count) {
            continue;
        }
        const kr_cgfx_material& m = t.materials[draw.material_index];
        if (m.cull_mode == 2) {
            continue;
        }
        kr_raster_sampler sampler{};
        kr_raster_state state{};
        if (!material_state(m, &sampler, &state)) {
            SDL_SetError("Material uses unsupported preview state");
            return 0;
        }
        // A texture index past the list, or a texture with no pixels, passes a null image to the
        // rasterizer.
        const kr_raster_image* image = nullptr;
        kr_raster_image bound{};
        if (m.texture_index < a.textures.size() && !a.textures[m.texture_index].pixels.empty()) {
            const kr_texture& tex = a.textures[m.texture_index];
            bound = {tex.width, tex.height, tex.pixels.data(), tex.pixels.size()};
            image = &bound;
        }
        // The check is written as a subtraction so first_index + index_count cannot overflow.
        // Example: with 300 indices, first 290 and count 20 fail, because 20 exceeds the 10
        // indices left.
        if (draw.first_index > t.indices.size() ||
            draw.index_count > t.indices.size() - draw.first_index) {
            SDL_SetError("Draw %u lies outside the index list", d);
            return 0;
        }
        // Indices are read in triples; a remainder of one or two is ignored.
        for (std::uint32_t k = 0; k + 2 < draw.index_count; k += 3) {
            const std::uint32_t* idx = &t.indices[draw.first_index + k];
            if (idx[0] >= b->vertices.size() || idx[1] >= b->vertices.size() ||
                idx[2] >= b->vertices.size()) {
                SDL_SetError("Draw %u names a vertex the model lacks", d);
                return 0;
            }
            const kr_raster_vertex corners[3] = {b->vertices[idx[0]], b->vertices[idx[1]],
                                                 b->vertices[idx[2]]};
            if (const int rc = kr_raster_draw(raster, corners, image, &sampler, &state);
                rc != KR_RASTER_OK) {
                SDL_SetError("Rasterizer: %s", kr_raster_result_string(rc));
                return 0;
            }
        }
    }
    return present_raster(renderer, raster, *texture, capture_path, w, h);
}

namespace {

// The preview's blend kinds (replace, source alpha, add source alpha, factors).
constexpr std::uint32_t blend_table[4] = {KR_RASTER_BLEND_REPLACE, KR_RASTER_BLEND_SOURCE_ALPHA,
                                          KR_RASTER_BLEND_ADD_SOURCE_ALPHA,
                                          KR_RASTER_BLEND_FACTORS};

// Each tested field later indexes compare_table or blend_table, so these bounds keep those lookups
// inside the tables.
bool preview_supported(const kr_bch_preview& p) {
    return p.alpha_compare <= 7 && p.depth_compare <= 7 && p.blend <= 3 && p.colour_mask <= 15;
}

// Unlike material_state, this also sets the depth compare to ALWAYS when the depth test is off. It
// copies the preview's own four blend factors, which the factors blend kind uses.
kr_raster_state preview_raster_state(const kr_bch_preview& p) {
    kr_raster_state s;
    kr_raster_default_state(&s);
    s.depth_test = p.depth_test;
    s.depth_write = p.depth_write;
    s.depth_compare = p.depth_test ? compare_table[p.depth_compare] : KR_RASTER_ALWAYS;
    s.alpha_compare = p.alpha_test ? compare_table[p.alpha_compare] : KR_RASTER_ALWAYS;
    s.alpha_reference = static_cast<std::uint8_t>(p.alpha_reference);
    s.blend = blend_table[p.blend];
    s.colour_mask = static_cast<std::uint8_t>(p.colour_mask);
    for (int k = 0; k < 4; ++k) {
        s.blend_factors[k] = p.blend_factors[k];
    }
    s.front_face = 1;
    return s;
}

} // namespace

void project_bch(const asset& a, const camera& c, const model_transform* t,
                 kr_raster_vertex* vertices) {
    const kr_cgfx_scene& w = a.wireframe;
    const std::vector<float>& texcoords = a.bch.texcoords;
    const double cy = t != nullptr ? std::cos(t->yaw) : 1;
    const double sy = t != nullptr ? std::sin(t->yaw) : 0;
    for (std::uint32_t i = 0; i < w.vertex_count; ++i) {
        const float* p = &w.positions[3 * std::size_t{i}];
        float placed[3] = {p[0], p[1], p[2]};
        if (t != nullptr) {
            const double sx = t->has_scale ? t->scale[0] : 1;
            const double sv = t->has_scale ? t->scale[1] : 1;
            const double sz = t->has_scale ? t->scale[2] : 1;
            placed[0] = static_cast<float>(p[0] * sx * cy + p[2] * sz * sy + t->translation[0]);
            placed[1] = static_cast<float>(p[1] * sv + t->translation[1]);
            placed[2] = static_cast<float>(-p[0] * sx * sy + p[2] * sz * cy + t->translation[2]);
        }
        kr_raster_vertex& out = vertices[i];
        project(c, placed, &out.x, &out.y, &out.z);
        const std::size_t tc = 2 * std::size_t{i};
        // A vertex without a full texture coordinate pair gets (0, 0), which the flip turns into v
        // = 1. The vertex colour is fixed at white.
        const bool has_tc = tc + 1 < texcoords.size();
        out.u = has_tc ? texcoords[tc] : 0;
        out.v = 1.0 - (has_tc ? texcoords[tc + 1] : 0);
        out.r = out.g = out.b = out.a = 1;
    }
}

// Draws the BCH meshes in a.order from already projected vertices, each with its material
// preview's sampler, bound texture and state. Mesh visibility counts only when a.honor_visibility
// is set. A missing material, unsupported state, invalid texture or out-of-range index ends the
// draw with 0, leaving the raster partly drawn.
int draw_bch_meshes(const asset& a, const kr_raster_vertex* vertices, kr_raster* raster) {
    const kr_bch_model& m = a.bch;
    const std::vector<std::uint32_t>& indices = a.wireframe.indices;
    const std::uint32_t vertex_count = a.wireframe.vertex_count;
    for (const std::uint32_t mi : a.order) {
        const kr_bch_mesh& mesh = m.meshes[mi];
        if (a.honor_visibility && !mesh.visible) {
            continue;
        }
        const std::uint32_t material = mesh.material_index;
        if (material >= a.previews.size()) {
            SDL_SetError("Mesh %u names a material the model lacks", mi);
            return 0;
        }
        const kr_bch_preview& p = a.previews[material];
        // The preview only holds wrap codes the table has; anything else is a
        // state the preview cannot show.
        if (!wrap_supported(p.wrap_s) || !wrap_supported(p.wrap_t) || p.unit > 2) {
            SDL_SetError("Material uses unsupported preview state");
            return 0;
        }
        const kr_raster_sampler sampler{wrap_table[p.wrap_s], wrap_table[p.wrap_t],
                                        p.mag_filter != 0 ? KR_RASTER_FILTER_LINEAR
                                                          : KR_RASTER_FILTER_NEAREST};
        // Bindings hold three texture slots per material, one for each unit 0 to 2, so material 4
        // on unit 1 reads slot 13. A slot past the list counts as no_binding.
        const std::size_t slot = 3 * std::size_t{material} + p.unit;
        const std::uint32_t bound = slot < a.bindings.size() ? a.bindings[slot] : no_binding;
        kr_raster_image image{};
        // An unbound slot leaves the image empty, and kr_raster_image_valid then decides whether
        // the mesh can still be drawn.
        if (bound < a.textures.size()) {
            const kr_texture& tex = a.textures[bound];
            image = {tex.width, tex.height, tex.pixels.data(), tex.pixels.size()};
        }
        if (!kr_raster_image_valid(&image, &sampler)) {
            SDL_SetError("Invalid bound texture");
            return 0;
        }
        if (!preview_supported(p)) {
            SDL_SetError("Material uses unsupported preview state");
            return 0;
        }
        const kr_raster_state state = preview_raster_state(p);
        if (mesh.first_index > indices.size() ||
            mesh.index_count > indices.size() - mesh.first_index) {
            SDL_SetError("Mesh %u lies outside the index list", mi);
            return 0;
        }
        for (std::uint32_t k = 0; k + 2 < mesh.index_count; k += 3) {
            const std::uint32_t* idx = &indices[mesh.first_index + std::size_t{k}];
            if (idx[0] >= vertex_count || idx[1] >= vertex_count || idx[2] >= vertex_count) {
                SDL_SetError("Mesh %u names a vertex the model lacks", mi);
                return 0;
            }
            const kr_raster_vertex corners[3] = {vertices[idx[0]], vertices[idx[1]],
                                                 vertices[idx[2]]};
            if (const int rc = kr_raster_draw(raster, corners, &image, &sampler, &state);
                rc != KR_RASTER_OK) {
                SDL_SetError("Rasterizer: %s", kr_raster_result_string(rc));
                return 0;
            }
        }
    }
    return 1;
}

// One band's whole job: it projects the full model into its own vertex slice, then draws every
// mesh. The row range in the band's raster copy is what keeps bands from writing the same rows.
int draw_scene(const asset& a, const camera& c, kr_raster_vertex* vertices, kr_raster* raster) {
    project_bch(a, c, nullptr, vertices);
    return draw_bch_meshes(a, vertices, raster);
}

// Thread entry for one band, also called directly for bands drawn on the calling thread. SDL keeps
// its error message per thread, so a failure copies the message into the band record for
// draw_scene_bands to raise again on the caller's thread.
int band_thread(void* record) {
    auto* b = static_cast<band*>(record);
    b->result = draw_scene(*b->a, *b->cam, b->vertices, &b->raster);
    if (!b->result) {
        std::snprintf(b->error, sizeof b->error, "%s", SDL_GetError());
    }
    return b->result;
}

int draw_scene_bands(const asset& a, const camera& c, render_buffers* buffers, kr_raster* raster) {
    // Each band's record on its own cache line: every draw writes the record's budget.
    struct alignas(64) slot {
        band b;
    };
    std::array<slot, max_bands> slots{};
    // The band count is clamped again so that slots and threads, both max_bands long, are never
    // indexed past their end.
    const std::uint32_t n = std::clamp<std::uint32_t>(buffers->bands, 1, max_bands);
    // Each band needs capacity vertices of its own. This fails before any thread starts if
    // buffers_alloc sized the buffers for fewer bands or a smaller model.
    if (buffers->vertices.size() < std::size_t{n} * buffers->capacity ||
        buffers->capacity < a.wireframe.vertex_count) {
        SDL_SetError("The render buffers are smaller than the model");
        return 0;
    }
    std::array<kr_thread*, max_bands> threads{};
    for (std::uint32_t k = 0; k < n; ++k) {
        band& b = slots[k].b;
        b.a = &a;
        b.cam = &c;
        b.vertices = &buffers->vertices[std::size_t{k} * buffers->capacity];
        b.raster = *raster;
        // Rows are shared out in 64-bit arithmetic so that k * height cannot overflow. With 600
        // rows and 4 bands the ranges are 0-150, 150-300, 300-450 and 450-600; with 2 rows and 4
        // bands, bands 0 and 2 come out empty.
        b.raster.row_begin = static_cast<std::uint32_t>(std::uint64_t{k} * raster->height / n);
        b.raster.row_end = static_cast<std::uint32_t>(std::uint64_t{k + 1} * raster->height / n);
        // Starting each band at success means a band skipped for an empty range never fails the
        // frame.
        b.result = 1;
        // An empty row range would mean "every row" to the rasterizer: such a band
        // draws nothing at all.
        if (k != 0 && b.raster.row_begin < b.raster.row_end) {
            // Band 0 never gets a thread, so the calling thread draws it while the others run.
            threads[k] = kr_thread_create(band_thread, &b, "band", 0, 0);
        }
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        band& b = slots[k].b;
        // Band 0, and any band whose thread could not start, is drawn here in turn.
        if (threads[k] == nullptr && b.raster.row_begin < b.raster.row_end) {
            band_thread(&b);
        }
    }
    // Started bands are joined before any result is read, since the band records live in this
    // stack frame.
    for (std::uint32_t k = 1; k < n; ++k) {
        kr_thread_join(threads[k]);
    }
    int ok = 1;
    // Only the first failing band's message is kept, in band order.
    for (std::uint32_t k = 0; k < n && ok; ++k) {
        if (!slots[k].b.result) {
            SDL_SetError("%s", slots[k].b.error);
            ok = 0;
        }
    }
    return ok;
}

// Frame path for the BCH scene. It checks the output, reuses or rebuilds the raster and clears it
// to the background at infinite depth. It then frames the camera on the wireframe's bounding box
// and draws all bands before uploading and presenting.
int draw_bch_view(SDL_Renderer* renderer, const asset& a, const view& v, render_buffers* b,
                  kr_raster* raster, SDL_Texture** texture, const char* capture_path) {
    int w = 0;
    int h = 0;
    if (!output_size(renderer, &w, &h) || !frame_raster(renderer, w, h, raster, texture)) {
        return 0;
    }
    if (const int rc = kr_raster_clear(raster, background, INFINITY); rc != KR_RASTER_OK) {
        SDL_SetError("Rasterizer: %s", kr_raster_result_string(rc));
        return 0;
    }
    const camera c = make_camera(a.wireframe.bbox_min, a.wireframe.bbox_max, v, w, h);
    if (!draw_scene_bands(a, c, b, raster)) {
        return 0;
    }
    return present_raster(renderer, raster, *texture, capture_path, w, h);
}

// Writes the current render output as a BMP at path, reading it as RGBA32 into a surface of the
// given size. Returns 0 with SDL's error string set if the surface, the read, the new file or the
// save fails. Once the surface exists it is freed on every path.
int capture(SDL_Renderer* renderer, const char* path, int width, int height) {
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) {
        return 0;
    }
    bool ok = SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGBA32, surface->pixels,
                                   surface->pitch) == 0;
    if (ok) {
        // Exclusive creation ("x"): an existing export is never overwritten.
        std::FILE* file = std::fopen(path, "wbx");
        if (file == nullptr) {
            SDL_SetError("Cannot create new export: %s", std::strerror(errno));
            ok = false;
        } else {
            // With autoclose set, the stream owns the file, and the last argument of
            // SDL_SaveBMP_RW closes the stream, so SDL closes the file whether the save succeeds
            // or fails. The file is closed here only when no stream could be made.
            SDL_RWops* rw = SDL_RWFromFP(file, SDL_TRUE);
            ok = rw != nullptr && SDL_SaveBMP_RW(surface, rw, 1) == 0;
            if (rw == nullptr) {
                std::fclose(file);
            }
        }
    }
    SDL_FreeSurface(surface);
    return ok ? 1 : 0;
}
