/*
 * Software rasterizer that draws triangles into an RGBA8 colour buffer paired with a per-pixel
 * double depth buffer. kr_raster_create allocates both buffers, kr_raster_clear fills them and
 * resets the pixel budget, and kr_raster_free releases them. Every draw entry point funnels into
 * draw, which validates the inputs, narrows the work to the rows of the record's band, snaps
 * corners to 24.8 fixed point, culls, and sets up integer edge functions in a fill_setup. It then
 * calls the fill instance for the colour source, which tests coverage, interpolates attributes,
 * depth-tests and hands each fragment to write_fragment for the alpha test, blending, channel mask
 * and depth write. The budget counter is shared by all draws between two clears.
 */
#include "gpu/raster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Indexed by result code; the static_assert below ties the table length to the last code, so
// adding a code without a message fails to compile.
constexpr const char* messages[] = {
    "ok",
    "invalid raster argument",
    "raster limit exceeded",
    "out of memory",
};
static_assert(std::size(messages) == KR_RASTER_OUT_OF_MEMORY + 1);

// Positions are snapped to 1/256 pixel (24.8 fixed point).
constexpr std::int64_t subpixels = 256;
// Pixel centres sit half a pixel in: pixel 3's centre is 3 * 256 + 128 = 896 subpixels.
constexpr std::int64_t half_pixel = subpixels / 2;

// Clamps to [0, 1]; NaN becomes 0 so that a misbehaving shading function can never
// turn into an out-of-range byte conversion.
double unit(double v) {
    // Every comparison with NaN is false, so NaN falls through to 0.0; unit(1.7) is 1.0 and
    // unit(-0.2) is 0.0.
    return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
}

// floor(v * 255 + 0.5) for v in [0, 1]: the sum is positive, so truncation is floor.
std::uint8_t unit_byte(double v) {
    // Example: 0.5 * 255 + 0.5 = 128.0 gives byte 128. Input outside [0, 1] is the caller's
    // responsibility; to_byte clamps first.
    return static_cast<std::uint8_t>(static_cast<int>(v * 255.0 + 0.5));
}

std::uint8_t to_byte(double v) {
    return unit_byte(unit(v));
}

// std::floor for |v| < 2^52, without a library call on the per-pixel path.
double floor_small(double v) {
    // The cast truncates toward zero, which lands above v for a negative fraction, so one is
    // subtracted: -2.5 truncates to -2 and becomes -3.
    const auto i = static_cast<double>(static_cast<std::int64_t>(v));
    return i > v ? i - 1.0 : i;
}

// std::llround (halves away from zero) for |v| < 2^52.
std::int64_t round_small(double v) {
    // Examples: 2.5 gives i = 2 and frac 0.5, so 3; -2.5 gives i = -2 and frac -0.5, so -3; -2.4
    // stays -2.
    const auto i = static_cast<std::int64_t>(v);
    const double frac = v - static_cast<double>(i); // exact below 2^52
    // Without branches: positions arrive in no predictable order.
    return i + static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
}

// Any code not listed falls to greater-than. For doubles, a NaN on either side fails every ordered
// test and passes only NOTEQUAL.
template <typename T>
[[gnu::always_inline]] inline bool compare(T fragment, T stored, std::uint32_t code) {
    switch (code) {
    case KR_RASTER_NEVER:
        return false;
    case KR_RASTER_ALWAYS:
        return true;
    case KR_RASTER_LESS:
        return fragment < stored;
    case KR_RASTER_LEQUAL:
        return fragment <= stored;
    case KR_RASTER_EQUAL:
        return fragment == stored;
    case KR_RASTER_NOTEQUAL:
        return fragment != stored;
    case KR_RASTER_GEQUAL:
        return fragment >= stored;
    default:
        return fragment > stored;
    }
}

bool raster_valid(const kr_raster* r) {
    // The pixel product is taken in 64 bits, so it cannot wrap before it is compared with
    // kr_raster_max_pixels.
    return r != nullptr && r->width != 0 && r->height != 0 && r->width <= kr_raster_max_side &&
           r->height <= kr_raster_max_side &&
           std::uint64_t{r->width} * r->height <= kr_raster_max_pixels && r->colour != nullptr &&
           r->depth != nullptr;
}

bool state_valid(const kr_raster_state& s) {
    // Each mode field must be within the range its switch or test handles; the colour mask has
    // four bits.
    if (s.depth_test > 1 || s.depth_write > 1 || s.depth_compare > 7 || s.alpha_compare > 7 ||
        s.cull > 3 || s.front_face > 1 || s.blend > 4 || s.colour_mask > 15) {
        return false;
    }
    // Factors are checked only when the factor blend is chosen. Codes 0 to 9 are the ten cases of
    // blend_factor, with 9 reaching its default.
    if (s.blend == KR_RASTER_BLEND_FACTORS) {
        for (std::uint8_t f : s.blend_factors) {
            if (f > 9) {
                return false;
            }
        }
    }
    return true;
}

bool image_ok(const kr_raster_image* image) {
    // Rows are tightly packed at 4 bytes per texel, so size must cover width * height * 4 bytes.
    // Both sides are capped first, so the product stays small.
    return image != nullptr && image->width != 0 && image->height != 0 &&
           image->width <= kr_raster_max_side && image->height <= kr_raster_max_side &&
           image->pixels != nullptr && image->size >= std::size_t{image->width} * image->height * 4;
}

bool sampler_ok(const kr_raster_sampler* sampler) {
    // Three wrap modes (0 to 2) and two filters (0 to 1).
    return sampler != nullptr && sampler->wrap_s <= 2 && sampler->wrap_t <= 2 &&
           sampler->filter <= 1;
}

// A texture coordinate brought into [0, 1] by the wrap mode. Coordinates that are
// not finite (only reachable through kr_raster_sample) count as 0.
double wrap_coordinate(double t, std::uint32_t mode) {
    // The result feeds w * su in sample, which must stay finite.
    if (!std::isfinite(t)) {
        return 0.0;
    }
    if (mode == KR_RASTER_WRAP_REPEAT) {
        // Beyond 2^52 a double has no fractional part left.
        return std::fabs(t) < 4503599627370496.0 ? t - floor_small(t) : 0.0;
    }
    if (mode == KR_RASTER_WRAP_MIRROR) {
        // fmod keeps the sign of t, so a negative remainder is moved up by 2. With t = -0.25, m
        // becomes 1.75, which mirrors to 0.25; t = 1.25 mirrors to 0.75.
        double m = std::fmod(t, 2.0);
        if (m < 0.0) {
            m += 2.0;
        }
        return m > 1.0 ? 2.0 - m : m;
    }
    // Any other mode clamps.
    return std::clamp(t, 0.0, 1.0);
}

// A texel index brought into [0, n) by the wrap mode.
std::int64_t wrap_index(std::int64_t k, std::int64_t n, std::uint32_t mode) {
    if (k >= 0 && k < n) {
        return k; // every mode leaves an index inside the image alone
    }
    if (mode == KR_RASTER_WRAP_REPEAT) {
        // C++ % truncates toward zero, so a negative remainder is shifted: k = -1, n = 4 gives -1,
        // then 3.
        std::int64_t m = k % n;
        return m < 0 ? m + n : m;
    }
    if (mode == KR_RASTER_WRAP_MIRROR) {
        // The period is 2n. With n = 4: k = -1 becomes 7, which mirrors to 8 - 1 - 7 = 0; k = 4
        // mirrors to 3.
        std::int64_t m = k % (2 * n);
        if (m < 0) {
            m += 2 * n;
        }
        return m < n ? m : 2 * n - 1 - m;
    }
    // Clamp mode repeats the edge texel.
    return std::clamp<std::int64_t>(k, 0, n - 1);
}

const std::uint8_t* texel(const kr_raster_image& image, std::int64_t x, std::int64_t y) {
    // Row-major, 4 bytes per texel. x and y must already be inside the image; every caller passes
    // them through wrap_index.
    return image.pixels +
           (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
}

[[gnu::always_inline]] inline void sample(const kr_raster_image& image,
                                          const kr_raster_sampler& sampler, double u, double v,
                                          double out[4]) {
    // Both coordinates end up in [0, 1], so every index below stays within a few texels of the
    // image.
    const double su = wrap_coordinate(u, sampler.wrap_s);
    const double sv = wrap_coordinate(v, sampler.wrap_t);
    const std::int64_t w = image.width;
    const std::int64_t h = image.height;
    if (sampler.filter == KR_RASTER_FILTER_NEAREST) {
        // su, sv are in [0, 1]: truncation is floor.
        const std::int64_t x = wrap_index(static_cast<std::int64_t>(w * su), w, sampler.wrap_s);
        const std::int64_t y = wrap_index(static_cast<std::int64_t>(h * sv), h, sampler.wrap_t);
        const std::uint8_t* p = texel(image, x, y);
        for (int c = 0; c < 4; ++c) {
            out[c] = p[c] / 255.0;
        }
        return;
    }
    // Texel centres sit at half-integers, hence the 0.5 shift. With w = 4 and su = 0.5, a = 1.5,
    // so x0 = 1 and fx = 0.5, weighting texels 1 and 2 equally. At su = 0, x0 = -1 and its
    // neighbour comes from the wrap mode: texel 0 twice under clamp, texel 3 under repeat.
    const double a = w * su - 0.5;
    const double b = h * sv - 0.5;
    const double fa = floor_small(a);
    const double fb = floor_small(b);
    const double fx = a - fa;
    const double fy = b - fb;
    const auto x0 = static_cast<std::int64_t>(fa);
    const auto y0 = static_cast<std::int64_t>(fb);
    const std::int64_t xa = wrap_index(x0, w, sampler.wrap_s);
    const std::int64_t xb = wrap_index(x0 + 1, w, sampler.wrap_s);
    const std::int64_t ya = wrap_index(y0, h, sampler.wrap_t);
    const std::int64_t yb = wrap_index(y0 + 1, h, sampler.wrap_t);
    const std::uint8_t* c00 = texel(image, xa, ya);
    const std::uint8_t* c10 = texel(image, xb, ya);
    const std::uint8_t* c01 = texel(image, xa, yb);
    const std::uint8_t* c11 = texel(image, xb, yb);
    // Interpolates along x in the top and bottom rows, then along y, and scales bytes to [0, 1].
    for (int c = 0; c < 4; ++c) {
        const double top = c00[c] + (c10[c] - c00[c]) * fx;
        const double bottom = c01[c] + (c11[c] - c01[c]) * fx;
        out[c] = (top * (1.0 - fy) + bottom * fy) / 255.0;
    }
}

// Colour factors use the given channel. Alpha factors always read channel 3, whichever channel is
// being blended.
double blend_factor(std::uint8_t code, const double s[4], const double d[4], int channel) {
    switch (code) {
    case KR_RASTER_FACTOR_ZERO:
        return 0.0;
    case KR_RASTER_FACTOR_ONE:
        return 1.0;
    case KR_RASTER_FACTOR_SRC_COLOUR:
        return s[channel];
    case KR_RASTER_FACTOR_ONE_MINUS_SRC_COLOUR:
        return 1.0 - s[channel];
    case KR_RASTER_FACTOR_DST_COLOUR:
        return d[channel];
    case KR_RASTER_FACTOR_ONE_MINUS_DST_COLOUR:
        return 1.0 - d[channel];
    case KR_RASTER_FACTOR_SRC_ALPHA:
        return s[3];
    case KR_RASTER_FACTOR_ONE_MINUS_SRC_ALPHA:
        return 1.0 - s[3];
    case KR_RASTER_FACTOR_DST_ALPHA:
        return d[3];
    default:
        return 1.0 - d[3];
    }
}

// Alpha test, blend, channel mask and depth write for one shaded fragment whose
// channels are already in [0, 1].
[[gnu::always_inline]] inline void write_fragment(const kr_raster_state& state, std::uint8_t* px,
                                                  double* depth, double z, const double s[4]) {
    // The alpha test works on the byte form of the alpha: 0.5 becomes 128 and is compared with
    // alpha_reference. A failing fragment changes neither colour nor depth.
    const std::uint8_t alpha_byte = unit_byte(s[3]);
    if (!compare(alpha_byte, state.alpha_reference, state.alpha_compare)) {
        return;
    }
    double out[4];
    if (state.blend == KR_RASTER_BLEND_REPLACE) {
        std::copy(s, s + 4, out);
    } else {
        double d[4];
        for (int c = 0; c < 4; ++c) {
            // The stored pixel is read back as [0, 1] channels.
            d[c] = px[c] / 255.0;
        }
        const double sa = s[3];
        switch (state.blend) {
        case KR_RASTER_BLEND_OVER: {
            // Source-over on non-premultiplied colours: each colour is weighted by its alpha and
            // divided by the result alpha oa. With sa = 0.5 and destination alpha 1, oa = 1 and
            // each channel is half source, half destination. When both alphas are 0, colours
            // become 0.
            const double oa = sa + d[3] * (1.0 - sa);
            for (int c = 0; c < 3; ++c) {
                out[c] = oa > 0.0 ? (s[c] * sa + d[c] * d[3] * (1.0 - sa)) / oa : 0.0;
            }
            out[3] = oa;
            break;
        }
        case KR_RASTER_BLEND_SOURCE_ALPHA:
            // A straight mix by source alpha; the alpha channel is mixed too, giving sa * sa + da
            // * (1 - sa).
            for (int c = 0; c < 4; ++c) {
                out[c] = s[c] * sa + d[c] * (1.0 - sa);
            }
            break;
        case KR_RASTER_BLEND_ADD_SOURCE_ALPHA:
            for (int c = 0; c < 4; ++c) {
                // Additive, saturating at 1.
                out[c] = std::min(1.0, d[c] + s[c] * sa);
            }
            break;
        default:
            for (int c = 0; c < 4; ++c) {
                // blend_factors[0] and [1] are the source and destination factors for red, green
                // and blue; [2] and [3] are those for alpha.
                const int k = c < 3 ? 0 : 2;
                const double fs = blend_factor(state.blend_factors[k], s, d, c);
                const double fd = blend_factor(state.blend_factors[k + 1], s, d, c);
                // Factors and channels are all in [0, 1], so only the upper clamp is needed.
                out[c] = std::min(1.0, s[c] * fs + d[c] * fd);
            }
            break;
        }
    }
    for (int c = 0; c < 4; ++c) {
        // Bit c enables channel c: 15 writes all four, 8 writes only alpha.
        if (state.colour_mask & (1u << c)) {
            px[c] = to_byte(out[c]);
        }
    }
    // Depth is written for every fragment that passed the alpha test, even when colour_mask blocks
    // every channel.
    if (state.depth_write) {
        *depth = z;
    }
}

// What produces the fragment colour.
enum class source { vertex, texture, shade, varying4, varying8 };

// One attribute across the triangle: q = q0 + (q1 - q0) * w1 + (q2 - q0) * w2.
struct lerp {
    // q0 is the value at corner 0, and d1, d2 are the differences to corners 1 and 2; w1 and w2
    // are the barycentric weights of corners 1 and 2.
    double q0, d1, d2;
    double at(double w1, double w2) const { return q0 + d1 * w1 + d2 * w2; }
};

// Example: values 1, 3, 5 give {1, 2, 4}, and at(0.5, 0.25) = 1 + 1 + 1 = 3.
lerp make_lerp(double q0, double q1, double q2) {
    return {q0, q1 - q0, q2 - q0};
}

// Everything fill needs for one triangle, built by draw; the pointers are borrowed only for that
// draw.
struct fill_setup {
    kr_raster* raster;
    const kr_raster_state* state;
    const kr_raster_image* image;
    const kr_raster_sampler* sampler;
    kr_raster_shade_fn shade;
    kr_raster_varying_fn varying_shade;
    void* user;
    std::int64_t xmin, xmax, ymin, ymax;
    std::int64_t row_e[3];   // edge functions at the centre of (xmin, ymin)
    std::int64_t step_x[3];  // change per pixel to the right
    std::int64_t step_y[3];  // change per row down
    std::int64_t exclude[3]; // 1 when a zero on that edge is not covered, else 0
    // Twice the triangle's area in square subpixels, positive after draw reorients the corners.
    // Each edge value divided by it gives that corner's weight.
    double area;
    lerp z, u, v;
    lerp colour[4];
    lerp varyings[8];
};

// Scans the clipped bounding box row by row. Edge values are carried incrementally by adding
// step_x per pixel and step_y per row, so the inner loop has no multiplication.
template <source Source>
void fill(const fill_setup& f) {
    const kr_raster_state& state = *f.state;
    const std::uint32_t width = f.raster->width;
    std::int64_t r0 = f.row_e[0], r1 = f.row_e[1], r2 = f.row_e[2];
    for (std::int64_t y = f.ymin; y <= f.ymax; ++y) {
        // Each row restarts from r0..r2, which advance by one row's step per iteration.
        std::int64_t e0 = r0, e1 = r1, e2 = r2;
        bool inside = false;
        const std::size_t row = static_cast<std::size_t>(y) * width;
        for (std::int64_t x = f.xmin; x <= f.xmax; ++x) {
            // Subtracting exclude turns a zero on a non-owning edge into -1, so a pixel centre
            // exactly on an edge shared by two triangles is drawn by only one of them. The OR of
            // the three values is negative exactly when any of them is, because the sign bit
            // survives the OR.
            if (((e0 - f.exclude[0]) | (e1 - f.exclude[1]) | (e2 - f.exclude[2])) >= 0) {
                inside = true;
                const std::size_t i = row + static_cast<std::size_t>(x);
                // Edge k's value is proportional to the distance from the edge opposite corner k,
                // so e1 / area is corner 1's weight: it equals 1 at corner 1 and 0 on the opposite
                // edge.
                const double w1 = static_cast<double>(e1) / f.area;
                const double w2 = static_cast<double>(e2) / f.area;
                const double z = f.z.at(w1, w2);
                double* depth = f.raster->depth + i;
                // With the depth test off, every covered fragment continues; the stored depth is
                // then read only for the write.
                if (!state.depth_test || compare(z, *depth, state.depth_compare)) {
                    const double u = f.u.at(w1, w2);
                    const double v = f.v.at(w1, w2);
                    double s[4];
                    if constexpr (Source == source::vertex || Source == source::texture) {
                        // For the vertex source, t stays 1, so the colour is the interpolated
                        // vertex colour; the texture source multiplies it by the sample.
                        double t[4] = {1.0, 1.0, 1.0, 1.0};
                        if constexpr (Source == source::texture) {
                            sample(*f.image, *f.sampler, u, v, t);
                        }
                        for (int c = 0; c < 4; ++c) {
                            s[c] = unit(f.colour[c].at(w1, w2) * t[c]);
                        }
                    } else {
                        double colour[4];
                        for (int c = 0; c < 4; ++c) {
                            colour[c] = unit(f.colour[c].at(w1, w2));
                        }
                        // Shading callbacks start from a zeroed output; whatever they leave is
                        // clamped below.
                        s[0] = s[1] = s[2] = s[3] = 0.0;
                        if constexpr (Source == source::shade) {
                            f.shade(f.user, u, v, colour, s);
                        } else {
                            constexpr int count = Source == source::varying4 ? 4 : 8;
                            // Zero-filled, so a callback given four varyings sees 0 in slots 4 to
                            // 7.
                            double vary[8] = {};
                            for (int k = 0; k < count; ++k) {
                                vary[k] = f.varyings[k].at(w1, w2);
                            }
                            f.varying_shade(f.user, u, v, colour, vary, s);
                        }
                        // NaN or out-of-range callback output becomes a value in [0, 1] before
                        // write_fragment.
                        for (double& c : s) {
                            c = unit(c);
                        }
                    }
                    write_fragment(state, f.raster->colour + i * 4, depth, z, s);
                }
            } else if (inside) {
                break; // a row crosses a convex triangle in one run
            }
            // Stepping happens after the test, so e0..e2 always describe the current column's
            // centre.
            e0 += f.step_x[0];
            e1 += f.step_x[1];
            e2 += f.step_x[2];
        }
        r0 += f.step_y[0];
        r1 += f.step_y[1];
        r2 += f.step_y[2];
    }
}

std::int64_t floor_div256(std::int64_t a) {
    return a >> 8; // arithmetic shift: rounds toward negative infinity
}

std::int64_t ceil_div256(std::int64_t a) {
    // ceil(a / 256) = -floor(-a / 256): 257 gives -floor(-257 / 256) = -(-2) = 2.
    return -floor_div256(-a);
}

// The one routine behind every draw entry point.
int draw(kr_raster* raster, const kr_raster_vertex* vertices, const kr_raster_image* image,
         const kr_raster_sampler* sampler, source src, kr_raster_shade_fn shade,
         kr_raster_varying_fn varying_shade, const double* varyings, int varying_count, void* user,
         const kr_raster_state* state) {
    // Rejects any unusable record or state before looking at the vertices.
    if (!raster_valid(raster) || vertices == nullptr || state == nullptr || !state_valid(*state)) {
        return KR_RASTER_INVALID_ARGUMENT;
    }
    // A texture needs a valid sampler; without an image the sampler is never read.
    if (image != nullptr && (!image_ok(image) || !sampler_ok(sampler))) {
        return KR_RASTER_INVALID_ARGUMENT;
    }
    if ((src == source::shade && shade == nullptr) ||
        ((src == source::varying4 || src == source::varying8) &&
         (varying_shade == nullptr || varyings == nullptr))) {
        return KR_RASTER_INVALID_ARGUMENT;
    }

    // Validate every corner first; positions are snapped and attributes gathered
    // only for a triangle that turns out to touch the record's pixels.
    for (int k = 0; k < 3; ++k) {
        const kr_raster_vertex& p = vertices[k];
        // f - f is 0 for a finite f and NaN for NaN or an infinity; one sum tests all
        // nine fields without a branch each.
        const double finite_sum = (p.x - p.x) + (p.y - p.y) + (p.z - p.z) + (p.u - p.u) +
                                  (p.v - p.v) + (p.r - p.r) + (p.g - p.g) + (p.b - p.b) +
                                  (p.a - p.a);
        // The colour channels are only required to be finite here; unit clamps them later.
        if (finite_sum != 0.0) {
            return KR_RASTER_INVALID_ARGUMENT;
        }
        // Positions are bounded by kr_raster_max_position and z, u, v by kr_raster_max_attribute,
        // which keeps the snapped coordinates and the edge products within int64.
        if (std::fabs(p.x) > kr_raster_max_position || std::fabs(p.y) > kr_raster_max_position ||
            std::fabs(p.z) > kr_raster_max_attribute || std::fabs(p.u) > kr_raster_max_attribute ||
            std::fabs(p.v) > kr_raster_max_attribute) {
            return KR_RASTER_LIMIT_EXCEEDED;
        }
        // Varyings are stored corner-major: corner k's value j is at k * varying_count + j.
        for (int j = 0; j < varying_count; ++j) {
            const double q = varyings[k * varying_count + j];
            if (!std::isfinite(q)) {
                return KR_RASTER_INVALID_ARGUMENT;
            }
            if (std::fabs(q) > kr_raster_max_attribute) {
                return KR_RASTER_LIMIT_EXCEEDED;
            }
        }
    }

    // The rows come first: a triangle outside this record's band is the common case
    // when bands are drawn in parallel, and it would return 0 below whatever its
    // area or winding. Snapping is monotonic, so the extreme rows follow from the
    // extreme unsnapped coordinates.
    const double top_y = std::min({vertices[0].y, vertices[1].y, vertices[2].y});
    const double bottom_y = std::max({vertices[0].y, vertices[1].y, vertices[2].y});
    // Rows whose centres lie between the snapped extremes. With top_y = 1.4, 358 - 128 = 230 and
    // ceil(230 / 256) = 1, so row 1 (centre 1.5) is first. With bottom_y = 3.5, 896 - 128 = 768
    // gives row 3, whose centre sits on the bound and is left to the edge rule.
    std::int64_t ymin = ceil_div256(round_small(top_y * subpixels) - half_pixel);
    std::int64_t ymax = floor_div256(round_small(bottom_y * subpixels) - half_pixel);
    ymin = std::max<std::int64_t>(ymin, 0);
    ymax = std::min<std::int64_t>(ymax, raster->height - 1);
    // An empty or reversed band means the whole height.
    if (raster->row_begin < raster->row_end) {
        ymin = std::max<std::int64_t>(ymin, raster->row_begin);
        ymax = std::min<std::int64_t>(ymax, std::int64_t{raster->row_end} - 1);
    }
    // Nothing visible here: the draw succeeds without touching the budget.
    if (ymin > ymax) {
        return KR_RASTER_OK;
    }

    std::int64_t X[3], Y[3];
    for (int k = 0; k < 3; ++k) {
        // Snapping to 24.8: x = 10.3 gives round(2636.8) = 2637.
        X[k] = round_small(vertices[k].x * subpixels);
        Y[k] = round_small(vertices[k].y * subpixels);
    }
    // Cross product of the edges from corner 0, twice the signed area in square subpixels. For (0,
    // 0), (256, 0), (0, 256) it is 65536.
    std::int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
    // A triangle that collapses to a line after snapping draws nothing, and so does cull-all.
    if (area == 0 || state->cull == KR_RASTER_CULL_ALL) {
        return KR_RASTER_OK;
    }
    // Positive area counts as front when front_face is 1; negative area counts as front when it is
    // 0.
    const bool front = (area > 0) == (state->front_face == 1);
    if ((state->cull == KR_RASTER_CULL_BACK && !front) ||
        (state->cull == KR_RASTER_CULL_FRONT && front)) {
        return KR_RASTER_OK;
    }
    // corner[k]: the input corner at position k of the positively oriented triangle.
    int corner[3] = {0, 1, 2};
    // Swapping corners 1 and 2 flips the sign, so afterwards the area is positive and edge values
    // are non-negative inside. corner records which input vertex now sits at each position.
    if (area < 0) {
        std::swap(X[1], X[2]);
        std::swap(Y[1], Y[2]);
        std::swap(corner[1], corner[2]);
        area = -area;
    }

    // Columns whose centres lie inside the bounding box, clipped to the image.
    std::int64_t xmin = ceil_div256(std::min({X[0], X[1], X[2]}) - half_pixel);
    std::int64_t xmax = floor_div256(std::max({X[0], X[1], X[2]}) - half_pixel);
    xmin = std::max<std::int64_t>(xmin, 0);
    xmax = std::min<std::int64_t>(xmax, raster->width - 1);
    if (xmin > xmax) {
        return KR_RASTER_OK;
    }

    // The budget counts the whole clipped box, not just the covered pixels.
    const auto box = static_cast<std::uint64_t>((xmax - xmin + 1) * (ymax - ymin + 1));
    // The first test keeps the subtraction from underflowing once the counter has been pushed past
    // the budget.
    if (raster->budget_used > kr_raster_pixel_budget ||
        box > kr_raster_pixel_budget - raster->budget_used) {
        // Once the budget has refused a draw it stays spent until the next clear,
        // so a frame never ends up with an arbitrary subset of its later triangles.
        raster->budget_used = kr_raster_pixel_budget + 1;
        return KR_RASTER_LIMIT_EXCEEDED;
    }
    raster->budget_used += box;

    fill_setup f;
    f.raster = raster;
    f.state = state;
    f.image = image;
    f.sampler = sampler;
    f.shade = shade;
    f.varying_shade = varying_shade;
    f.user = user;
    f.xmin = xmin;
    f.xmax = xmax;
    f.ymin = ymin;
    f.ymax = ymax;
    // Edge k runs between the two positions other than k and weighs position k.
    const int from[3] = {1, 2, 0};
    const int to[3] = {2, 0, 1};
    // The centre of pixel (xmin, ymin) in subpixels, where the edge functions start.
    const std::int64_t cx = xmin * subpixels + half_pixel;
    const std::int64_t cy = ymin * subpixels + half_pixel;
    for (int k = 0; k < 3; ++k) {
        const int a = from[k];
        const int b = to[k];
        const std::int64_t dx = X[b] - X[a];
        const std::int64_t dy = Y[b] - Y[a];
        // The cross product of the edge direction with the vector from the edge's start to the
        // point: 0 on the edge and equal to area at corner k.
        f.row_e[k] = dx * (cy - Y[a]) - dy * (cx - X[a]);
        // Moving one pixel right adds 256 to the point's x, which changes the value by -256 * dy;
        // one row down adds 256 * dx.
        f.step_x[k] = -subpixels * dy;
        f.step_y[k] = subpixels * dx;
        const bool top = dy == 0 && dx > 0;
        const bool left = dy < 0;
        // Edges the code treats as top (horizontal with dx > 0) or left (dy < 0) keep points that
        // lie exactly on them; every other edge needs a strictly positive value.
        f.exclude[k] = top || left ? 0 : 1;
    }
    f.area = static_cast<double>(area);

    // Attributes are read in the reoriented order, so w1 and w2 in fill weight the right vertices.
    const kr_raster_vertex& p0 = vertices[corner[0]];
    const kr_raster_vertex& p1 = vertices[corner[1]];
    const kr_raster_vertex& p2 = vertices[corner[2]];
    f.z = make_lerp(p0.z, p1.z, p2.z);
    f.u = make_lerp(p0.u, p1.u, p2.u);
    f.v = make_lerp(p0.v, p1.v, p2.v);
    // Corner colours are clamped first, so the colour interpolated at covered pixel centres stays
    // in [0, 1].
    f.colour[0] = make_lerp(unit(p0.r), unit(p1.r), unit(p2.r));
    f.colour[1] = make_lerp(unit(p0.g), unit(p1.g), unit(p2.g));
    f.colour[2] = make_lerp(unit(p0.b), unit(p1.b), unit(p2.b));
    f.colour[3] = make_lerp(unit(p0.a), unit(p1.a), unit(p2.a));
    for (int j = 0; j < varying_count; ++j) {
        f.varyings[j] = make_lerp(varyings[corner[0] * varying_count + j],
                                  varyings[corner[1] * varying_count + j],
                                  varyings[corner[2] * varying_count + j]);
    }

    // One template instance per source keeps the per-pixel loop free of a branch on the source.
    switch (src) {
    case source::vertex:
        fill<source::vertex>(f);
        break;
    case source::texture:
        fill<source::texture>(f);
        break;
    case source::shade:
        fill<source::shade>(f);
        break;
    case source::varying4:
        fill<source::varying4>(f);
        break;
    case source::varying8:
        fill<source::varying8>(f);
        break;
    }
    return KR_RASTER_OK;
}

} // namespace

// The record is zeroed before any other check, so every failure leaves null buffers that
// kr_raster_free accepts. Zero sides are an invalid argument; oversized ones exceed the limit.
int kr_raster_create(std::uint32_t width, std::uint32_t height, kr_raster* raster) {
    if (raster == nullptr) {
        return KR_RASTER_INVALID_ARGUMENT;
    }
    *raster = kr_raster{};
    if (width == 0 || height == 0) {
        return KR_RASTER_INVALID_ARGUMENT;
    }
    if (width > kr_raster_max_side || height > kr_raster_max_side ||
        std::uint64_t{width} * height > kr_raster_max_pixels) {
        return KR_RASTER_LIMIT_EXCEEDED;
    }
    const std::size_t pixels = std::size_t{width} * height;
    // malloc leaves both buffers uninitialised until kr_raster_clear fills them.
    auto* colour = static_cast<std::uint8_t*>(std::malloc(pixels * 4));
    auto* depth = static_cast<double*>(std::malloc(pixels * sizeof(double)));
    // Either allocation failing frees both; std::free ignores a null pointer.
    if (colour == nullptr || depth == nullptr) {
        std::free(colour);
        std::free(depth);
        return KR_RASTER_OUT_OF_MEMORY;
    }
    raster->width = width;
    raster->height = height;
    raster->colour = colour;
    raster->depth = depth;
    return KR_RASTER_OK;
}

int kr_raster_clear(kr_raster* raster, const std::uint8_t* rgba, double depth) {
    // A NaN or negative-infinity depth is refused; positive infinity is accepted, so a LESS test
    // passes any finite fragment.
    if (!raster_valid(raster) || rgba == nullptr || std::isnan(depth) || depth == -INFINITY) {
        return KR_RASTER_INVALID_ARGUMENT;
    }
    const std::size_t pixels = std::size_t{raster->width} * raster->height;
    // One pixel, then copies of what is already filled, doubling each time.
    const std::size_t bytes = pixels * 4;
    std::memcpy(raster->colour, rgba, 4);
    // Each copy doubles the filled prefix and never overlaps it, since n <= done. For 3 pixels (12
    // bytes), 4 bytes are copied to reach 8, then 4 more to reach 12.
    for (std::size_t done = 4; done < bytes;) {
        const std::size_t n = std::min(done, bytes - done);
        std::memcpy(raster->colour + done, raster->colour, n);
        done += n;
    }
    std::fill(raster->depth, raster->depth + pixels, depth);
    // Only clear resets the budget, including one that was spent by a refused draw.
    raster->budget_used = 0;
    return KR_RASTER_OK;
}

// Zeroing after freeing makes a second call free null pointers.
void kr_raster_free(kr_raster* raster) {
    if (raster == nullptr) {
        return;
    }
    std::free(raster->colour);
    std::free(raster->depth);
    *raster = kr_raster{};
}

// Starts from a zeroed state, then enables the depth test and depth write with LESS, lets every
// alpha pass and writes all four channels.
kr_raster_state* kr_raster_default_state(kr_raster_state* state) {
    if (state != nullptr) {
        *state = kr_raster_state{};
        state->depth_test = 1;
        state->depth_write = 1;
        state->depth_compare = KR_RASTER_LESS;
        state->alpha_compare = KR_RASTER_ALWAYS;
        state->colour_mask = 15;
    }
    return state;
}

// Returns 1 when draw would accept this image and sampler, else 0.
int kr_raster_image_valid(const kr_raster_image* image, const kr_raster_sampler* sampler) {
    return image_ok(image) && sampler_ok(sampler) ? 1 : 0;
}

void kr_raster_sample(const kr_raster_image* image, const kr_raster_sampler* sampler, double u,
                      double v, double out[4]) {
    // Without an image the sample is white, the same multiplier fill uses for untextured drawing.
    if (image == nullptr) {
        out[0] = out[1] = out[2] = out[3] = 1.0;
        return;
    }
    sample(*image, *sampler, u, v, out);
}

int kr_raster_draw(kr_raster* raster, const kr_raster_vertex* vertices,
                   const kr_raster_image* image, const kr_raster_sampler* sampler,
                   const kr_raster_state* state) {
    // The texture source is chosen only when an image is given.
    return draw(raster, vertices, image, sampler, image ? source::texture : source::vertex, nullptr,
                nullptr, nullptr, 0, nullptr, state);
}

int kr_raster_draw_shaded(kr_raster* raster, const kr_raster_vertex* vertices,
                          kr_raster_shade_fn shade, void* user, const kr_raster_state* state) {
    return draw(raster, vertices, nullptr, nullptr, source::shade, shade, nullptr, nullptr, 0, user,
                state);
}

int kr_raster_draw_varying(kr_raster* raster, const kr_raster_vertex* vertices,
                           const double* varyings, kr_raster_varying_fn shade, void* user,
                           const kr_raster_state* state) {
    // Four varyings per corner; kr_raster_draw_varying8 below passes eight.
    return draw(raster, vertices, nullptr, nullptr, source::varying4, nullptr, shade, varyings, 4,
                user, state);
}

int kr_raster_draw_varying8(kr_raster* raster, const kr_raster_vertex* vertices,
                            const double* varyings, kr_raster_varying_fn shade, void* user,
                            const kr_raster_state* state) {
    return draw(raster, vertices, nullptr, nullptr, source::varying8, nullptr, shade, varyings, 8,
                user, state);
}

const char* kr_raster_result_string(int code) {
    // Negative or unknown codes get a fixed message instead of an out-of-range index.
    return code >= 0 && code < static_cast<int>(std::size(messages)) ? messages[code]
                                                                     : "unknown raster result";
}
