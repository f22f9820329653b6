// The software rasterizer: draws one triangle per call, already in window
// coordinates, into an RGBA8 colour buffer and a double depth buffer.
//
// Per covered pixel, in this order: coverage (top-left fill rule on a 1/256-pixel
// grid, exact 64-bit edge functions), early depth test, shading (flat, textured,
// or a caller's per-fragment function), alpha test, blend, channel mask, depth
// write. Attributes are interpolated affinely in screen space.
//
// Several threads may draw into one pair of buffers at once when each uses its
// own kr_raster record (a copy sharing the buffer pointers) with a row band that
// no other record's band overlaps. The module keeps no global state. Every draw
// updates its record's budget, so records drawn in parallel should not share a
// cache line (keeping them adjacent in one array made two bands slower than one).
#pragma once

#include <cstddef>
#include <cstdint>

enum kr_raster_result : int {
    KR_RASTER_OK = 0,
    KR_RASTER_INVALID_ARGUMENT = 1,
    KR_RASTER_LIMIT_EXCEEDED = 2,
    KR_RASTER_OUT_OF_MEMORY = 3,
};

inline constexpr std::uint32_t kr_raster_max_side = 4096;
inline constexpr std::uint64_t kr_raster_max_pixels = 0x400000;
// Bounding-box pixels a record may be charged between two clears.
inline constexpr std::uint64_t kr_raster_pixel_budget = 0x4000000;
inline constexpr double kr_raster_max_position = 1000000.0;
inline constexpr double kr_raster_max_attribute = 1e12;

// Comparison codes for depth_compare and alpha_compare; the fragment's value is the
// left operand.
enum kr_raster_compare : std::uint32_t {
    KR_RASTER_NEVER = 0,
    KR_RASTER_ALWAYS = 1,
    KR_RASTER_LESS = 2,
    KR_RASTER_LEQUAL = 3,
    KR_RASTER_EQUAL = 4,
    KR_RASTER_NOTEQUAL = 5,
    KR_RASTER_GEQUAL = 6,
    KR_RASTER_GREATER = 7,
};

enum kr_raster_blend : std::uint32_t {
    KR_RASTER_BLEND_REPLACE = 0,
    KR_RASTER_BLEND_OVER = 1,
    KR_RASTER_BLEND_SOURCE_ALPHA = 2,
    KR_RASTER_BLEND_ADD_SOURCE_ALPHA = 3,
    KR_RASTER_BLEND_FACTORS = 4,
};

// Blend factor codes, in the console GPU's order. The colour codes (2..5) are
// taken per channel.
enum kr_raster_blend_factor : std::uint8_t {
    KR_RASTER_FACTOR_ZERO = 0,
    KR_RASTER_FACTOR_ONE = 1,
    KR_RASTER_FACTOR_SRC_COLOUR = 2,
    KR_RASTER_FACTOR_ONE_MINUS_SRC_COLOUR = 3,
    KR_RASTER_FACTOR_DST_COLOUR = 4,
    KR_RASTER_FACTOR_ONE_MINUS_DST_COLOUR = 5,
    KR_RASTER_FACTOR_SRC_ALPHA = 6,
    KR_RASTER_FACTOR_ONE_MINUS_SRC_ALPHA = 7,
    KR_RASTER_FACTOR_DST_ALPHA = 8,
    KR_RASTER_FACTOR_ONE_MINUS_DST_ALPHA = 9,
};

enum kr_raster_cull : std::uint32_t {
    KR_RASTER_CULL_NONE = 0,
    KR_RASTER_CULL_BACK = 1,
    KR_RASTER_CULL_FRONT = 2,
    KR_RASTER_CULL_ALL = 3,
};

enum kr_raster_wrap : std::uint32_t {
    KR_RASTER_WRAP_CLAMP = 0,
    KR_RASTER_WRAP_REPEAT = 1,
    KR_RASTER_WRAP_MIRROR = 2,
};

enum kr_raster_filter : std::uint32_t {
    KR_RASTER_FILTER_NEAREST = 0,
    KR_RASTER_FILTER_LINEAR = 1,
};

// The render target. The caller owns the record; kr_raster_create allocates the
// buffers and kr_raster_free releases them. Pixel (x, y) is at index y * width + x
// (4 bytes R, G, B, A in `colour`); row 0 comes first in memory.
struct kr_raster {
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t* colour;
    double* depth;
    std::uint64_t budget_used; // bounding-box pixels charged since the last clear
    // Rows [row_begin, row_end) this record may draw into; when row_begin >= row_end
    // no band is in force and every row may be drawn. An empty band therefore
    // means "everything": a caller splitting an image must not draw an empty band.
    std::uint32_t row_begin;
    std::uint32_t row_end;
};

// One triangle corner. The centre of the pixel in column i and row j is at
// (i + 0.5, j + 0.5).
struct kr_raster_vertex {
    double x, y;       // |x|, |y| <= 1,000,000
    double z;          // |z| <= 1e12
    double u, v;       // |u|, |v| <= 1e12
    double r, g, b, a; // any finite value; clamped to [0, 1] at setup
};

// A read-only RGBA8 texture view, laid out like the colour buffer.
struct kr_raster_image {
    std::uint32_t width;
    std::uint32_t height;
    const std::uint8_t* pixels;
    std::size_t size; // bytes available at `pixels`
};

struct kr_raster_sampler {
    std::uint32_t wrap_s; // kr_raster_wrap
    std::uint32_t wrap_t;
    std::uint32_t filter; // kr_raster_filter
};

// Per-draw fixed-function state; start from kr_raster_default_state.
struct kr_raster_state {
    std::uint32_t depth_test;    // 0, 1
    std::uint32_t depth_write;   // 0, 1
    std::uint32_t depth_compare; // kr_raster_compare
    std::uint32_t alpha_compare; // kr_raster_compare, against the alpha byte
    std::uint8_t alpha_reference;
    std::uint32_t cull;       // kr_raster_cull
    std::uint32_t front_face; // 1: positive signed area is front; 0: negative area is front
    std::uint32_t blend;      // kr_raster_blend
    std::uint8_t colour_mask; // bit 0 R, bit 1 G, bit 2 B, bit 3 A
    // Colour source, colour destination, alpha source, alpha destination
    // (kr_raster_blend_factor); read for KR_RASTER_BLEND_FACTORS only.
    std::uint8_t blend_factors[4];
};

// Per-fragment colour functions. `colour` is the interpolated vertex colour, each
// channel clamped to [0, 1]; `varyings` always holds 8 interpolated values (slots
// a draw does not supply are 0). `out` receives RGBA, clamped afterwards to
// [0, 1] (a NaN output counts as 0). They are called on the drawing thread, only
// for fragments that passed the depth test.
using kr_raster_shade_fn = void (*)(void* user, double u, double v, const double colour[4],
                                    double out[4]);
using kr_raster_varying_fn = void (*)(void* user, double u, double v, const double colour[4],
                                      const double varyings[8], double out[4]);

// Clears the record, then allocates width x height pixels of colour and depth
// (contents undefined until the first clear). On failure the record stays zero.
[[nodiscard]] int kr_raster_create(std::uint32_t width, std::uint32_t height, kr_raster* raster);
// Fills the whole image, whatever the band, and resets the budget. `rgba` points
// to four bytes; the depth may be +infinity but not NaN or -infinity.
[[nodiscard]] int kr_raster_clear(kr_raster* raster, const std::uint8_t* rgba, double depth);
// Releases both buffers and zeroes the record; null is ignored.
void kr_raster_free(kr_raster* raster);
// Writes the default state and returns `state`.
kr_raster_state* kr_raster_default_state(kr_raster_state* state);
// 1 when both the image and the sampler are valid (null is invalid), else 0.
[[nodiscard]] int kr_raster_image_valid(const kr_raster_image* image,
                                        const kr_raster_sampler* sampler);
// One filtered texel as RGBA in [0, 1]; a null image gives white. The image and
// sampler must have passed kr_raster_image_valid.
void kr_raster_sample(const kr_raster_image* image, const kr_raster_sampler* sampler, double u,
                      double v, double out[4]);

// `vertices` points to three corners. Without an image the fragment colour is the
// interpolated vertex colour; with one, that colour times the texel.
[[nodiscard]] int kr_raster_draw(kr_raster* raster, const kr_raster_vertex* vertices,
                                 const kr_raster_image* image, const kr_raster_sampler* sampler,
                                 const kr_raster_state* state);
[[nodiscard]] int kr_raster_draw_shaded(kr_raster* raster, const kr_raster_vertex* vertices,
                                        kr_raster_shade_fn shade, void* user,
                                        const kr_raster_state* state);
// `varyings` holds 3 x 4 (draw_varying) or 3 x 8 (draw_varying8) values, corner 0
// first; each must be finite and of magnitude at most 1e12.
[[nodiscard]] int kr_raster_draw_varying(kr_raster* raster, const kr_raster_vertex* vertices,
                                         const double* varyings, kr_raster_varying_fn shade,
                                         void* user, const kr_raster_state* state);
[[nodiscard]] int kr_raster_draw_varying8(kr_raster* raster, const kr_raster_vertex* vertices,
                                          const double* varyings, kr_raster_varying_fn shade,
                                          void* user, const kr_raster_state* state);

const char* kr_raster_result_string(int code);
