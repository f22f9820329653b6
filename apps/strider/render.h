// Scene rendering: the orthographic camera, the wireframe view drawn with the
// platform renderer, the software-rasterized textured preview, and the BCH scene
// drawn in horizontal row bands on several threads. Failures set the platform's
// error text and return 0; the main loop turns them into its runtime message.
#pragma once

#include "apps/strider/asset.h"
#include "apps/strider/view.h"
#include "formats/cgfx_model.h"
#include "gpu/raster.h"

#include <SDL.h>
#include <cstdint>
#include <vector>

struct camera {
    double center[3];
    double radius;
    double scale;
    double cos_yaw;
    double sin_yaw;
    double cos_pitch;
    double sin_pitch;
    std::int32_t width;
    std::int32_t height;
};

// The camera that frames a bounding box at the view's angles and zoom.
[[nodiscard]] camera make_camera(const float bbox_min[3], const float bbox_max[3], const view& v,
                                 int width, int height);

// Screen position and depth of a point.
void project(const camera& c, const float p[3], double* x, double* y, double* depth);

// Where a model stands in the scene. A model point (a, b, c) becomes
// x = a sx cos(yaw) + c sz sin(yaw) + tx, y = b sy + ty, z = -a sx sin(yaw) + c sz cos(yaw) + tz.
struct model_transform {
    double translation[3] = {};
    double yaw = 0; // radians
    std::int32_t has_scale = 0;
    double scale[3] = {1, 1, 1}; // read only when has_scale
};

inline constexpr std::uint32_t max_bands = 8;

struct render_buffers {
    std::vector<SDL_FPoint> points;         // wireframe
    std::vector<kr_raster_vertex> vertices; // raster paths: `bands` slices of `capacity`
    std::uint32_t capacity = 0;
    std::uint32_t bands = 1;
};

// One row band of a scene frame: its own slice of the vertex scratch and its own
// raster record, whose row range selects what it may write.
struct band {
    const asset* a = nullptr;
    const camera* cam = nullptr;
    kr_raster_vertex* vertices = nullptr;
    kr_raster raster{};
    int result = 0;
    // The platform's error text is per thread, so a band carries its own home.
    char error[256] = {};
};

// Sizes the scratch buffers for the displayed model; 0 on allocation failure.
[[nodiscard]] int buffers_alloc(const run_options& o, const asset& a, render_buffers* buffers);

// The wireframe view; captures to `capture_path` when given, then presents.
[[nodiscard]] int draw(SDL_Renderer* renderer, const kr_cgfx_scene& model, const view& v,
                       render_buffers* buffers, const char* capture_path);

// The textured preview of a textured record; the raster and its streaming
// texture are re-made whenever the output size changes.
[[nodiscard]] int draw_textured(SDL_Renderer* renderer, const asset& a, const view& v,
                                render_buffers* buffers, kr_raster* raster, SDL_Texture** texture,
                                const char* capture_path);

// Projects every vertex of the asset's BCH model (positions from `wireframe`,
// the first texture coordinate set with v flipped, white colour); `transform`
// may be null.
void project_bch(const asset& a, const camera& c, const model_transform* transform,
                 kr_raster_vertex* vertices);

// Draws the BCH meshes in submission order through each material's stage-0
// preview into the raster's rows.
[[nodiscard]] int draw_bch_meshes(const asset& a, const kr_raster_vertex* vertices,
                                  kr_raster* raster);

// Draws everything of the scene into the raster record's rows.
[[nodiscard]] int draw_scene(const asset& a, const camera& c, kr_raster_vertex* vertices,
                             kr_raster* raster);

// Thread body of one band: draw_scene for its rows; the result and any error
// text land in the record. Returns the result.
int band_thread(void* band_record);

// Draws the scene in `buffers.bands` row bands: band k takes rows k H / N to
// (k + 1) H / N; bands 1.. run on their own threads (or in turn on this one when a
// thread cannot start), empty bands draw nothing. The raster must be cleared.
[[nodiscard]] int draw_scene_bands(const asset& a, const camera& c, render_buffers* buffers,
                                   kr_raster* raster);

// The textured BCH view: clear, draw in bands, upload, capture, present.
[[nodiscard]] int draw_bch_view(SDL_Renderer* renderer, const asset& a, const view& v,
                                render_buffers* buffers, kr_raster* raster, SDL_Texture** texture,
                                const char* capture_path);

// Reads the renderer's whole output into a new BMP file; the file must not exist.
[[nodiscard]] int capture(SDL_Renderer* renderer, const char* path, int width, int height);

// 1 when the material's state is one the textured preview supports; fills the
// sampler and the raster state to draw it with.
[[nodiscard]] int material_state(const kr_cgfx_material& material, kr_raster_sampler* sampler,
                                 kr_raster_state* state);
