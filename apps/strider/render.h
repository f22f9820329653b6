// Scene rendering: the orthographic camera, the wireframe view drawn with the
// platform renderer, and the software-rasterized textured preview. Failures set
// the platform's error text and return 0; the main loop turns them into its
// runtime message.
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

struct render_buffers {
    std::vector<SDL_FPoint> points;         // wireframe
    std::vector<kr_raster_vertex> vertices; // textured preview
    std::uint32_t capacity = 0;
    std::uint32_t bands = 1;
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

// Reads the renderer's whole output into a new BMP file; the file must not exist.
[[nodiscard]] int capture(SDL_Renderer* renderer, const char* path, int width, int height);

// 1 when the material's state is one the textured preview supports; fills the
// sampler and the raster state to draw it with.
[[nodiscard]] int material_state(const kr_cgfx_material& material, kr_raster_sampler* sampler,
                                 kr_raster_state* state);
