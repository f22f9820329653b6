/*
 * Tests the kr_raster software rasterizer through its C interface: creating and clearing records,
 * default state, texture sampling, triangle coverage, clipping to the image and to a row band, the
 * per-record pixel budget, depth and alpha tests, blending, colour masks and the shading
 * callbacks. Most expectations are checked against small reference models in the anonymous
 * namespace: a fixed-point edge-function coverage test with barycentric weights, and a sampler
 * with clamp, repeat and mirror wrapping. raster_owner creates, clears and frees a raster for each
 * test. draw_mask and drawn_mask turn the red channel into rows of '#' and '.', so drawn and
 * reference coverage compare as strings. The last test draws a random scene in eight row bands on
 * threads and requires colour and depth identical to one band.
 */
#include "gpu/raster.h"
#include "host/thread_sdl.h"
#include "tests/support/alloc_limit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Default cleared depth. Under the default depth compare (code 2, which DepthCompare shows passing
// when the fragment is below the stored value), any finite fragment depth passes against it.
constexpr double pinf = std::numeric_limits<double>::infinity();
// Used to feed non-finite values to clear, to vertex fields, to varyings and to shading output.
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
// All-zero background, so drawn_mask can detect any pixel that a white or red-carrying fragment
// wrote.
constexpr std::uint8_t black[4] = {0, 0, 0, 0};

// Owns a raster for the length of a test.
struct raster_owner {
    // Value-initialised, so the record is all zero before kr_raster_create fills it.
    kr_raster r{};
    raster_owner(std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba = black,
                 double depth = pinf) {
        // EXPECT rather than ASSERT: a failure is recorded and the test goes on. The clear then
        // sets every pixel and depth to known values, so later comparisons against vectors of
        // zeros and +infinity hold.
        EXPECT_EQ(kr_raster_create(w, h, &r), KR_RASTER_OK);
        EXPECT_EQ(kr_raster_clear(&r, rgba, depth), KR_RASTER_OK);
    }
    // kr_raster_free leaves colour null and width zero (CreateChecksSizes checks this), so the
    // buffers are released once per owner.
    ~raster_owner() { kr_raster_free(&r); }
    // Copying is deleted because two owners would free the same buffers.
    raster_owner(const raster_owner&) = delete;
    raster_owner& operator=(const raster_owner&) = delete;

    // Snapshots the RGBA bytes, four per pixel, so a test can compare a whole image before and
    // after a call. The size is widened to size_t before multiplying.
    std::vector<std::uint8_t> colour() const {
        return {r.colour, r.colour + std::size_t{r.width} * r.height * 4};
    }
    // Snapshots the depth buffer, one double per pixel, row-major like colour.
    std::vector<double> depth() const {
        return {r.depth, r.depth + std::size_t{r.width} * r.height};
    }
    // Byte offset of pixel (x, y), computed in uint32. For example, (1, 1) on a 2-wide image is
    // (1*2+1)*4 = 12.
    std::uint8_t* px(std::uint32_t x, std::uint32_t y) { return r.colour + (y * r.width + x) * 4; }
};

// Defaults give depth 0, texture coordinates 0 and opaque white. A triangle built only from
// positions therefore writes red 255, which drawn_mask counts as drawn.
kr_raster_vertex vtx(double x, double y, double z = 0, double u = 0, double v = 0, double r = 1,
                     double g = 1, double b = 1, double a = 1) {
    return {x, y, z, u, v, r, g, b, a};
}

// Wraps three vertices so that triangles can be copied by value and kept in arrays and vectors.
struct tri {
    kr_raster_vertex v[3];
};

// Covers every pixel of a w x h image with one flat colour and depth.
tri covering(std::uint32_t w, std::uint32_t h, double z = 0.5, double r = 1, double g = 1,
             double b = 1, double a = 1) {
    // The corners lie a pixel outside the top-left and at twice the size on each axis. The
    // hypotenuse therefore stays beyond the last pixel centre. For w = h = 4, the centre (3.5,
    // 3.5) gives 4.5/11 + 4.5/11 = 0.82 < 1, so every centre is inside.
    return {{vtx(-1, -1, z, 0, 0, r, g, b, a), vtx(2.0 * w + 2, -1, z, 0, 0, r, g, b, a),
             vtx(-1, 2.0 * h + 2, z, 0, 0, r, g, b, a)}};
}

// Default state with the depth test and depth write off, so a draw neither skips pixels because of
// stored depth nor changes the depth buffer. The result is pure coverage and colour.
kr_raster_state plain_state() {
    kr_raster_state s;
    kr_raster_default_state(&s);
    s.depth_test = 0;
    s.depth_write = 0;
    return s;
}

// Indexes r, g, b, a as 0..3 so that per-channel loops can treat vertex colours uniformly.
double channel(const kr_raster_vertex& v, int c) {
    const double rgba[4] = {v.r, v.g, v.b, v.a};
    return rgba[c];
}

// The 0..1 to byte conversion the tests hold the rasterizer to: clamp, then round halves up. For
// example, 0.5 gives floor(127.5 + 0.5) = 128, and 0.4/255 gives byte 0.
std::uint8_t byte_of(double v) {
    v = std::clamp(v, 0.0, 1.0);
    return static_cast<std::uint8_t>(std::floor(v * 255 + 0.5));
}

// ---- A reference triangle, evaluated pixel by pixel with direct products -------

struct ref_triangle {
    // Corner positions in 1/256-pixel fixed point.
    std::int64_t X[3], Y[3];
    std::int64_t area; // positive once the corners are ordered
    int order[3];      // which input corner sits at each position
};

// Snaps each coordinate to the nearest 1/256 with llround, which rounds halfway cases away from
// zero; SnapsHalfwayPositionsAwayFromZero relies on this. The corners are then ordered so that the
// doubled signed area is non-negative. For (0,0), (1,0), (0,1) the snapped values are X = 0, 256,
// 0 and Y = 0, 0, 256, giving area 256*256 = 65536.
ref_triangle ref_setup(const kr_raster_vertex* v) {
    ref_triangle t{};
    for (int k = 0; k < 3; ++k) {
        t.X[k] = std::llround(v[k].x * 256);
        t.Y[k] = std::llround(v[k].y * 256);
        t.order[k] = k;
    }
    // This cross product is twice the triangle's area in 1/256² units. For corners inside the
    // ±1,000,000 limit that VertexLimits checks, each difference is at most 512,000,000, so the
    // products stay below 2.7e17, within int64.
    t.area = (t.X[1] - t.X[0]) * (t.Y[2] - t.Y[0]) - (t.X[2] - t.X[0]) * (t.Y[1] - t.Y[0]);
    // A negative area means the corners run the other way on screen. Swapping positions 1 and 2
    // flips the sign. order records which input corner now sits at each position, so ref_lerp
    // still reads each attribute from its own corner.
    if (t.area < 0) {
        std::swap(t.X[1], t.X[2]);
        std::swap(t.Y[1], t.Y[2]);
        std::swap(t.order[1], t.order[2]);
        t.area = -t.area;
    }
    return t;
}

struct ref_pixel {
    // Whether the pixel centre is inside under the fill rule.
    bool covered;
    // Barycentric weights of positions 1 and 2. The weight of position 0 is implied as 1 - w1 -
    // w2. Both stay zero for uncovered pixels.
    double w1, w2;
};

// Pixel (i, j) has its centre at (i + 0.5, j + 0.5), which is i*256 + 128 in 1/256 units. e[k] is
// the edge function of the edge opposite position k, running from a to b. With positive area it is
// non-negative inside and equals the area at corner k: for (0,0), (256,0), (0,256), e[1] at corner
// 1 is 65536. Dividing by the area therefore gives that corner's weight.
ref_pixel ref_at(const ref_triangle& t, std::int64_t i, std::int64_t j) {
    const std::int64_t cx = i * 256 + 128;
    const std::int64_t cy = j * 256 + 128;
    ref_pixel p{true, 0, 0};
    std::int64_t e[3];
    // Edge k runs from corner a_of[k] to corner b_of[k]: 1 to 2, 2 to 0 and 0 to 1. Each edge is
    // the one facing corner k.
    const int a_of[3] = {1, 2, 0};
    const int b_of[3] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        const int a = a_of[k], b = b_of[k];
        e[k] = (t.X[b] - t.X[a]) * (cy - t.Y[a]) - (t.Y[b] - t.Y[a]) * (cx - t.X[a]);
        // The top-left rule decides centres that lie exactly on an edge. A horizontal edge running
        // toward +x is a top edge, and an edge whose y falls from a to b is a left edge. Only
        // these claim their centres, so two triangles sharing an edge never both draw a pixel on
        // it. FillRuleCases lists examples.
        const bool top = t.Y[a] == t.Y[b] && t.X[b] > t.X[a];
        const bool left = t.Y[b] < t.Y[a];
        if (e[k] < 0 || (e[k] == 0 && !top && !left)) {
            p.covered = false;
        }
    }
    // A zero-area triangle covers nothing, even where every edge function is zero. This also keeps
    // the division below from using a zero area.
    if (t.area == 0) {
        p.covered = false;
    }
    if (p.covered) {
        p.w1 = static_cast<double>(e[1]) / static_cast<double>(t.area);
        p.w2 = static_cast<double>(e[2]) / static_cast<double>(t.area);
    }
    return p;
}

// An attribute given per input corner, interpolated at a covered pixel.
double ref_lerp(const ref_triangle& t, const double q[3], const ref_pixel& p) {
    // The attribute is taken from q0 and moved along the two edge directions by the weights. For
    // example, q = {0, 1, 2} with w1 = 0.25 and w2 = 0.5 gives 0 + 0.25 + 1.0 = 1.25.
    const double q0 = q[t.order[0]], q1 = q[t.order[1]], q2 = q[t.order[2]];
    return q0 + (q1 - q0) * p.w1 + (q2 - q0) * p.w2;
}

// "#" for covered pixel centres, "." elsewhere, one string per row.
std::vector<std::string> ref_mask(const kr_raster_vertex* v, int w, int h) {
    const ref_triangle t = ref_setup(v);
    std::vector<std::string> rows(h, std::string(w, '.'));
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            if (ref_at(t, i, j).covered) {
                rows[j][i] = '#';
            }
        }
    }
    return rows;
}

// Pixels whose red byte is not 0, in the same form.
std::vector<std::string> drawn_mask(const kr_raster& r) {
    std::vector<std::string> rows(r.height, std::string(r.width, '.'));
    for (std::uint32_t j = 0; j < r.height; ++j) {
        for (std::uint32_t i = 0; i < r.width; ++i) {
            if (r.colour[(j * r.width + i) * 4] != 0) {
                rows[j][i] = '#';
            }
        }
    }
    return rows;
}

// Draws one flat white triangle onto a fresh black raster with plain_state and returns its mask.
// The draw result is checked but the mask is returned anyway.
std::vector<std::string> draw_mask(const tri& t, std::uint32_t w, std::uint32_t h) {
    raster_owner o(w, h);
    const kr_raster_state s = plain_state();
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), KR_RASTER_OK);
    return drawn_mask(o.r);
}

// ---- A reference sampler -------------------------------------------------------

struct texture {
    std::uint32_t w, h;
    std::vector<std::uint8_t> px;
    // The view borrows px, so the texture must outlive every image made from it. The byte count is
    // passed as the vector's size.
    kr_raster_image image() const { return {w, h, px.data(), px.size()}; }
};

// Each channel varies differently with x and y, so a wrong texel shows up as a wrong value. For
// the sizes used here (at most 4 by 4) every value stays within 0..255. For example, alpha at (3,
// 3) is 100 + 120 + 27 = 247, so no cast wraps.
texture make_texture(std::uint32_t w, std::uint32_t h) {
    texture t{w, h, std::vector<std::uint8_t>(w * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &t.px[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(20 + 60 * x);
            p[1] = static_cast<std::uint8_t>(10 + 70 * y);
            p[2] = static_cast<std::uint8_t>(255 - 30 * (x + y));
            p[3] = static_cast<std::uint8_t>(100 + 40 * x + 9 * y);
        }
    }
    return t;
}

// Maps a texture coordinate into [0, 1]. Mode 0 clamps. Mode 1 keeps the fractional part. Mode 2
// mirrors with period 2, so 1.25 maps to 0.75 and -0.1 maps to 0.1 (fmod gives -0.1, then +2 gives
// 1.9, then 2 - 1.9).
double ref_wrap_coordinate(double t, std::uint32_t mode) {
    switch (mode) {
    case 0:
        return t < 0 ? 0 : t > 1 ? 1 : t;
    case 1:
        // Every double of magnitude 2^52 or more is a whole number, so its fractional part is 0.
        // The guard returns that directly and also keeps an infinity from producing inf - inf.
        return std::fabs(t) >= 4503599627370496.0 ? 0 : t - std::floor(t);
    default: {
        double m = std::fmod(t, 2.0);
        if (m < 0) {
            m += 2;
        }
        return m > 1 ? 2 - m : m;
    }
    }
}

// Wraps an integer texel index, which can fall outside after the ±1 neighbour step of linear
// filtering. Repeat adds n so that negative remainders land in range: k = -1 with n = 4 gives 3.
// Mirror uses period 2n, so -1 maps to 0 and the edge texel is repeated.
std::int64_t ref_wrap_index(std::int64_t k, std::int64_t n, std::uint32_t mode) {
    switch (mode) {
    case 0:
        return k < 0 ? 0 : k > n - 1 ? n - 1 : k;
    case 1:
        return ((k % n) + n) % n;
    default: {
        const std::int64_t m = ((k % (2 * n)) + 2 * n) % (2 * n);
        return m < n ? m : 2 * n - 1 - m;
    }
    }
}

// Reference nearest and bilinear sampling, returning channels in 0..1. Nearest takes floor(size *
// coordinate) and relies on index wrapping to handle a coordinate of exactly 1. With clamp, u = 1
// on width 4 gives index 4, which is clamped to 3.
void ref_sample(const texture& t, const kr_raster_sampler& s, double u, double v, double out[4]) {
    const double su = ref_wrap_coordinate(u, s.wrap_s);
    const double sv = ref_wrap_coordinate(v, s.wrap_t);
    // Reads channel c of the texel at wrapped indices. Each axis uses its own mode.
    auto at = [&](std::int64_t x, std::int64_t y, int c) -> double {
        x = ref_wrap_index(x, t.w, s.wrap_s);
        y = ref_wrap_index(y, t.h, s.wrap_t);
        return t.px[(y * t.w + x) * 4 + c];
    };
    if (s.filter == 0) {
        const auto x = static_cast<std::int64_t>(std::floor(t.w * su));
        const auto y = static_cast<std::int64_t>(std::floor(t.h * sv));
        for (int c = 0; c < 4; ++c) {
            out[c] = at(x, y, c) / 255.0;
        }
        return;
    }
    // The half-texel shift puts texel k's centre at a = k. For example, u = 2/4 on width 4 gives a
    // = 1.5, so x0 = 1 and fx = 0.5: an even mix of columns 1 and 2.
    const double a = t.w * su - 0.5, b = t.h * sv - 0.5;
    const double x0 = std::floor(a), y0 = std::floor(b);
    const double fx = a - x0, fy = b - y0;
    const auto xi = static_cast<std::int64_t>(x0);
    const auto yi = static_cast<std::int64_t>(y0);
    for (int c = 0; c < 4; ++c) {
        // Blends along x in rows yi and yi + 1, then blends those two results along y.
        const double top = at(xi, yi, c) + (at(xi + 1, yi, c) - at(xi, yi, c)) * fx;
        const double bottom = at(xi, yi + 1, c) + (at(xi + 1, yi + 1, c) - at(xi, yi + 1, c)) * fx;
        out[c] = (top * (1 - fy) + bottom * fy) / 255.0;
    }
}

// Pointer to the RGBA bytes of texel (x, y), so tests can read expected values directly instead of
// through a formula.
const std::uint8_t* texel(const texture& t, int x, int y) {
    return &t.px[(y * t.w + x) * 4];
}

} // namespace

// ---- Records, results and lifecycle ------------------------------------------------

TEST(Raster, ResultStrings) {
    // Codes 0 to 3 have their own text. Any other value, including negative and large ones, maps
    // to the same "unknown" string.
    const std::pair<int, const char*> rows[] = {
        {0, "ok"},
        {1, "invalid raster argument"},
        {2, "raster limit exceeded"},
        {3, "out of memory"},
        {4, "unknown raster result"},
        {-1, "unknown raster result"},
        {1000, "unknown raster result"},
    };
    for (auto [code, text] : rows) {
        EXPECT_STREQ(kr_raster_result_string(code), text) << code;
    }
}

// The rows show that each side must be between 1 and 4096 and that the pixel count may not exceed
// 4,194,304 (4096 x 1024). A zero side gives 1 (invalid argument). An oversized side or count
// gives 2 (limit). 2048 x 2049 = 4,196,352 is refused, and 2048 x 2048 = 4,194,304 is accepted.
TEST(Raster, CreateChecksSizes) {
    struct row {
        std::uint32_t w, h;
        int result;
    };
    const row rows[] = {
        {1, 1, 0},       {0, 1, 1},       {1, 0, 1},       {4096, 1, 0},
        {4097, 1, 2},    {1, 4097, 2},    {4096, 1024, 0}, // exactly 4,194,304 pixels
        {4096, 1025, 2}, {2048, 2049, 2}, {2048, 2048, 0},
    };
    for (const row& r : rows) {
        kr_raster ras;
        // Filling with 0xAB proves that create writes every checked field itself, on success and
        // on failure, instead of relying on a zeroed record.
        std::memset(&ras, 0xAB, sizeof ras);
        EXPECT_EQ(kr_raster_create(r.w, r.h, &ras), r.result) << r.w << "x" << r.h;
        if (r.result == 0) {
            EXPECT_EQ(ras.width, r.w);
            EXPECT_EQ(ras.height, r.h);
            EXPECT_NE(ras.colour, nullptr);
            EXPECT_NE(ras.depth, nullptr);
            EXPECT_EQ(ras.budget_used, 0u);
            EXPECT_EQ(ras.row_begin, 0u);
            EXPECT_EQ(ras.row_end, 0u);
        } else {
            EXPECT_EQ(ras.width, 0u);
            EXPECT_EQ(ras.colour, nullptr);
            EXPECT_EQ(ras.depth, nullptr);
        }
        // Free is called after both outcomes. After a failed create it must accept the zeroed
        // record, and afterwards the fields read as empty.
        kr_raster_free(&ras);
        EXPECT_EQ(ras.colour, nullptr);
        EXPECT_EQ(ras.width, 0u);
    }
    EXPECT_EQ(kr_raster_create(4, 4, nullptr), KR_RASTER_INVALID_ARGUMENT);
    // Freeing a null record must simply return.
    kr_raster_free(nullptr);
}

// The lambda's result is 0 only when create reports out of memory and leaves the record all zero.
// A partly allocated record must not be left behind when the second buffer fails.
TEST(Raster, CreateReportsAllocationFailure) {
    // 4096 x 1024 needs 16 MiB of colour and 32 MiB of depth: 20 MiB of headroom lets
    // the first allocation through and stops the second; 1 MiB stops the first.
    for (std::size_t headroom : {std::size_t{20} << 20, std::size_t{1} << 20}) {
        const int r = kr_test::run_with_allocation_limit(headroom, [] {
            kr_raster ras;
            // Garbage first, so the comparison with a value-initialised record proves that create
            // cleared it.
            std::memset(&ras, 0xAB, sizeof ras);
            const int rc = kr_raster_create(4096, 1024, &ras);
            const kr_raster zero{};
            const bool cleared = std::memcmp(&ras, &zero, sizeof ras) == 0;
            return rc == KR_RASTER_OUT_OF_MEMORY && cleared ? 0 : 1;
        });
        EXPECT_EQ(r, 0) << headroom;
    }
}

TEST(Raster, ClearFillsTheWholeImageWhateverTheBand) {
    raster_owner o(5, 4);
    // A band and a non-zero budget are set first, to show that clear ignores the band and resets
    // the budget.
    o.r.row_begin = 1;
    o.r.row_end = 2;
    o.r.budget_used = 99;
    const std::uint8_t rgba[4] = {0x16, 0x1B, 0x24, 0xFF};
    ASSERT_EQ(kr_raster_clear(&o.r, rgba, 7.5), KR_RASTER_OK);
    EXPECT_EQ(o.r.budget_used, 0u);
    // 20 = 5 x 4 pixels, every one checked for colour and depth.
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(std::memcmp(o.r.colour + i * 4, rgba, 4), 0) << i;
        EXPECT_EQ(o.r.depth[i], 7.5) << i;
    }
    // +infinity is accepted as a clear depth. NaN and -infinity are refused in the next test.
    EXPECT_EQ(kr_raster_clear(&o.r, rgba, pinf), KR_RASTER_OK);
    EXPECT_EQ(o.r.depth[19], pinf);
}

TEST(Raster, ClearRejectsBadArgumentsAndChangesNothing) {
    raster_owner o(3, 2);
    const std::uint8_t rgba[4] = {9, 8, 7, 6};
    ASSERT_EQ(kr_raster_clear(&o.r, rgba, 1.0), KR_RASTER_OK);
    // A non-zero budget makes an unwanted reset visible.
    o.r.budget_used = 5;
    const auto colour = o.colour();
    const auto depth = o.depth();
    const std::uint8_t other[4] = {1, 2, 3, 4};

    EXPECT_EQ(kr_raster_clear(&o.r, other, qnan), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(kr_raster_clear(&o.r, other, -pinf), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(kr_raster_clear(&o.r, nullptr, 0.0), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(kr_raster_clear(nullptr, other, 0.0), KR_RASTER_INVALID_ARGUMENT);
    // Broken records: every invariant in turn.
    auto broken = [&](auto change) {
        kr_raster copy = o.r;
        change(copy);
        return kr_raster_clear(&copy, other, 0.0);
    };
    EXPECT_EQ(broken([](kr_raster& r) { r.width = 0; }), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(broken([](kr_raster& r) { r.height = 0; }), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(broken([](kr_raster& r) { r.width = 4097; }), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(broken([](kr_raster& r) { r.height = 4097; }), KR_RASTER_INVALID_ARGUMENT);
    // Each side is within 4096, but 4096 x 1025 = 4,198,400 pixels is over the limit.
    EXPECT_EQ(broken([](kr_raster& r) { r.width = 4096, r.height = 1025; }),
              KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(broken([](kr_raster& r) { r.colour = nullptr; }), KR_RASTER_INVALID_ARGUMENT);
    EXPECT_EQ(broken([](kr_raster& r) { r.depth = nullptr; }), KR_RASTER_INVALID_ARGUMENT);

    // A refused clear must leave pixels, depths and budget exactly as before.
    EXPECT_EQ(o.colour(), colour);
    EXPECT_EQ(o.depth(), depth);
    EXPECT_EQ(o.r.budget_used, 5u);
}

TEST(Raster, DefaultState) {
    kr_raster_state s;
    // Filling with 0xCD proves that the default writes every field. It also returns its argument.
    std::memset(&s, 0xCD, sizeof s);
    EXPECT_EQ(kr_raster_default_state(&s), &s);
    EXPECT_EQ(s.depth_test, 1u);
    EXPECT_EQ(s.depth_write, 1u);
    // Code 2 is the compare that DepthCompare shows passing when the fragment is below the stored
    // depth. alpha_compare 1 always passes, and colour_mask 15 enables all four channel bits.
    EXPECT_EQ(s.depth_compare, 2u);
    EXPECT_EQ(s.alpha_compare, 1u);
    EXPECT_EQ(s.alpha_reference, 0u);
    EXPECT_EQ(s.cull, 0u);
    EXPECT_EQ(s.front_face, 0u);
    EXPECT_EQ(s.blend, 0u);
    EXPECT_EQ(s.colour_mask, 15u);
    for (std::uint8_t f : s.blend_factors) {
        EXPECT_EQ(f, 0u);
    }
}

// An image needs width x height x 4 bytes and sides from 1 to 4096. A sampler needs wrap_s and
// wrap_t from 0 to 2 and a filter of 0 or 1, judging by the rows.
TEST(Raster, ImageValidity) {
    // 32,768 bytes is enough for 4097 x 1 (16,388 bytes). That row therefore fails on the side
    // limit, not on the byte count.
    std::vector<std::uint8_t> px(4096 * 2 * 4);
    struct row {
        kr_raster_image image;
        kr_raster_sampler sampler;
        int valid;
    };
    const kr_raster_sampler ok{2, 2, 1};
    const row rows[] = {
        {{2, 3, px.data(), 24}, ok, 1},
        {{2, 3, px.data(), 23}, ok, 0}, // one byte short
        {{2, 3, nullptr, 24}, ok, 0},
        {{0, 3, px.data(), 24}, ok, 0},
        {{2, 0, px.data(), 24}, ok, 0},
        {{4096, 2, px.data(), px.size()}, ok, 1},
        {{4097, 1, px.data(), px.size()}, ok, 0},
        {{1, 4097, px.data(), px.size()}, ok, 0},
        {{2, 3, px.data(), 24}, {3, 0, 0}, 0},
        {{2, 3, px.data(), 24}, {0, 3, 0}, 0},
        {{2, 3, px.data(), 24}, {0, 0, 2}, 0},
    };
    int i = 0;
    for (const row& r : rows) {
        EXPECT_EQ(kr_raster_image_valid(&r.image, &r.sampler), r.valid) << i++;
    }
    EXPECT_EQ(kr_raster_image_valid(nullptr, &ok), 0);
    EXPECT_EQ(kr_raster_image_valid(&rows[0].image, nullptr), 0);
}

// ---- Sampling --------------------------------------------------------------------

TEST(Raster, NearestSamplingWrapsCoordinates) {
    // Each row gives a wrap mode, a coordinate and the column expected. For example, repeat at
    // -0.1 gives 0.9 and floor(3.6) = 3; mirror at 3.1 gives fmod 1.1, reflected to 0.9, which is
    // also column 3; clamp at 0.49 gives floor(1.96) = 1.
    const texture t = make_texture(4, 3);
    const kr_raster_image img = t.image();
    struct row {
        std::uint32_t wrap;
        double u;
        int column; // texel column expected, read independently of any formula
    };
    const row rows[] = {
        {0, 1.0, 3}, // clamp at u = 1 reads the last column
        {0, -5.0, 0}, {0, 7.0, 3}, {0, 0.49, 1},  {1, 1.0, 0}, // repeat at u = 1 reads the first
        {1, -0.1, 3}, {1, 2.3, 1}, {1, 1e300, 0},              // beyond 2^52 repeat gives 0
        {2, 1.25, 3}, // mirror at 1.25 reads the texel of 0.75
        {2, 0.75, 3}, {2, 1.4, 2}, {2, 0.6, 2},   {2, -0.1, 0},
        {2, 1.9, 0},  {2, 3.1, 3}, {2, -1.1, 3},
    };
    for (const row& r : rows) {
        const kr_raster_sampler s{r.wrap, 0, 0};
        double out[4];
        // v = 0.1 on three rows gives floor(0.3) = 0, so every row reads from texel row 0.
        kr_raster_sample(&img, &s, r.u, 0.1, out);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(out[c], texel(t, r.column, 0)[c] / 255.0)
                << "wrap " << r.wrap << " u " << r.u << " channel " << c;
        }
        // The same on the vertical axis.
        const kr_raster_sampler sv{0, r.wrap, 0};
        // A 3 x 4 texture has four rows on the vertical axis, matching the four columns used
        // above. Green depends only on y (10 + 70y), so it alone identifies the row read.
        const texture tt = make_texture(3, 4);
        const kr_raster_image timg = tt.image();
        kr_raster_sample(&timg, &sv, 0.1, r.u, out);
        EXPECT_EQ(out[1], texel(tt, 0, r.column)[1] / 255.0) << "t wrap " << r.wrap << " " << r.u;
    }
}

TEST(Raster, LinearSamplingBlendsNeighbours) {
    const texture t = make_texture(4, 3);
    const kr_raster_image img = t.image();
    double out[4];
    // At a texel centre the texel comes back exactly.
    for (std::uint32_t wrap = 0; wrap < 3; ++wrap) {
        const kr_raster_sampler s{wrap, wrap, 1};
        // u = 2.5/4 and v = 1.5/3 give a = 2 and b = 1 exactly. Both fractions are zero, so texel
        // (2, 1) comes back unblended under every wrap mode.
        kr_raster_sample(&img, &s, 2.5 / 4, 1.5 / 3, out);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(out[c], texel(t, 2, 1)[c] / 255.0) << wrap;
        }
    }
    // Half-way between columns 1 and 2 of row 0 (v at the row centre).
    const kr_raster_sampler clamp{0, 0, 1};
    kr_raster_sample(&img, &clamp, 2.0 / 4, 0.5 / 3, out);
    for (int c = 0; c < 4; ++c) {
        // DOUBLE_EQ allows last-bit differences between (p + q)/2 and p + (q - p) * 0.5.
        EXPECT_DOUBLE_EQ(out[c], (texel(t, 1, 0)[c] + texel(t, 2, 0)[c]) / 2 / 255.0);
    }
    // Clamped at the corner only the corner texel contributes; repeat reaches
    // across to the opposite edge; mirror reflects onto the edge texel itself.
    kr_raster_sample(&img, &clamp, 0.0, 0.0, out);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(out[c], texel(t, 0, 0)[c] / 255.0);
    }
    const kr_raster_sampler repeat{1, 0, 1};
    // Repeat sends index -1 to column 3, giving an even mix of columns 3 and 0.
    kr_raster_sample(&img, &repeat, 0.0, 0.5 / 3, out);
    for (int c = 0; c < 4; ++c) {
        EXPECT_DOUBLE_EQ(out[c], (texel(t, 3, 0)[c] + texel(t, 0, 0)[c]) / 2 / 255.0);
    }
    const kr_raster_sampler mirror{2, 0, 1};
    // Mirror reflects index -1 onto 0, so, as with clamp, only column 0 contributes.
    kr_raster_sample(&img, &mirror, 0.0, 0.5 / 3, out);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(out[c], texel(t, 0, 0)[c] / 255.0);
    }
    // Off-centre in both directions against the written-out formula.
    const double u = 0.3, v = 0.7;
    kr_raster_sample(&img, &clamp, u, v, out);
    const double a = 4 * u - 0.5, b = 3 * v - 0.5;
    // u = 0.3 gives a = 0.7 (x0 = 0, fx = 0.7). v = 0.7 gives b = 1.6 (y0 = 1, fy = 0.6).
    const double fx = a - 0, fy = b - 1; // texels (0..1, 1..2)
    for (int c = 0; c < 4; ++c) {
        const double top = texel(t, 0, 1)[c] + (texel(t, 1, 1)[c] - texel(t, 0, 1)[c]) * fx;
        const double bottom = texel(t, 0, 2)[c] + (texel(t, 1, 2)[c] - texel(t, 0, 2)[c]) * fx;
        EXPECT_DOUBLE_EQ(out[c], (top * (1 - fy) + bottom * fy) / 255.0);
    }
}

TEST(Raster, SamplingWithoutAnImageGivesWhite) {
    const kr_raster_sampler s{0, 0, 0};
    double out[4] = {0, 0, 0, 0};
    // With no image, every channel must be 1, so the sample multiplies a vertex colour by white.
    kr_raster_sample(nullptr, &s, 0.3, 0.3, out);
    for (double c : out) {
        EXPECT_EQ(c, 1.0);
    }
}

// ---- Coverage ----------------------------------------------------------------------

TEST(Raster, FillRuleCases) {
    struct row {
        const char* name;
        tri t;
        std::vector<std::string> expected;
    };
    // Each case lists the expected 6 x 7 mask. Coordinates on .5 put corners and edges exactly on
    // pixel centres, so each row exercises the tie-breaking rule.
    const row rows[] = {
        // Centres on a horizontal top edge (row 1) and on a left edge (column 0) are
        // drawn; the corner at (4.5, 1.5) lies on the right-hand diagonal and is not.
        {"top and left edges",
         {{vtx(0.5, 1.5), vtx(4.5, 1.5), vtx(0.5, 5.5)}},
         {"......", "####..", "###...", "##....", "#.....", "......", "......"}},
        // Centres on a horizontal bottom edge (row 5) are not drawn.
        {"bottom edge",
         {{vtx(0.5, 1.5), vtx(4.5, 5.5), vtx(0.5, 5.5)}},
         // The corner at (0.5, 1.5) sits on the left edge but also on the diagonal,
         // which is neither top nor left, so it is not drawn either.
         {"......", "......", "#.....", "##....", "###...", "......", "......"}},
        // Centres on a vertical right edge (column 4) are not drawn.
        {"right edge",
         {{vtx(4.5, 0.5), vtx(4.5, 4.5), vtx(0.5, 4.5)}},
         {"......", "...#..", "..##..", ".###..", "......", "......", "......"}},
        // Listed the other way round, the same triangles draw the same pixels.
        {"top and left edges, other winding",
         {{vtx(0.5, 1.5), vtx(0.5, 5.5), vtx(4.5, 1.5)}},
         {"......", "####..", "###...", "##....", "#.....", "......", "......"}},
        // A triangle smaller than a pixel that holds no centre draws nothing.
        {"between centres",
         {{vtx(1.6, 1.6), vtx(2.4, 1.6), vtx(1.6, 2.4)}},
         {"......", "......", "......", "......", "......", "......", "......"}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(draw_mask(r.t, 6, 7), r.expected) << r.name;
        // The same masks are checked against the reference as well, so the reference model is
        // itself pinned to hand-drawn answers.
        EXPECT_EQ(ref_mask(r.t.v, 6, 7), r.expected) << r.name << " (reference)";
    }
}

TEST(Raster, CoverageMatchesTheReferenceOnRandomTriangles) {
    // A fixed seed, so a failing triangle number always refers to the same triangle.
    std::mt19937 rng(1234);
    // Corners on the 1/256 grid, half of them on pixel centres or edges, some
    // outside the image.
    std::uniform_int_distribution<int> sub(-3 * 256, 19 * 256);
    // Multiples of 0.5 over -3..19 land on pixel centres (x.5) and pixel edges (whole numbers).
    // Even-numbered triangles use arbitrary 1/256 positions instead.
    std::uniform_int_distribution<int> half(-6, 38);
    for (int n = 0; n < 400; ++n) {
        tri t;
        for (auto& v : t.v) {
            if (n % 2 == 0) {
                v = vtx(sub(rng) / 256.0, sub(rng) / 256.0);
            } else {
                v = vtx(half(rng) / 2.0, half(rng) / 2.0);
            }
        }
        // ASSERT stops at the first mismatch, so one bad triangle does not flood the log.
        ASSERT_EQ(draw_mask(t, 16, 12), ref_mask(t.v, 16, 12)) << "triangle " << n;
    }
}

TEST(Raster, SharedEdgesAreDrawnExactlyOnce) {
    // A fan of triangles around an off-grid centre, and a quad split along a
    // diagonal through pixel centres: every pixel of the union exactly once.
    struct shape {
        std::vector<tri> tris;
    };
    // Each fan triangle shares its two spokes with its neighbours. The ring points are not all on
    // .5, so the spokes pass at varied positions between centres.
    const double cx = 6.5, cy = 5.25;
    const kr_raster_vertex ring[] = {vtx(0.5, 0.5),  vtx(6.5, 0.1),   vtx(12.5, 0.5),
                                     vtx(12.9, 5.5), vtx(12.5, 10.5), vtx(6.5, 10.5),
                                     vtx(0.5, 10.5), vtx(0.1, 5.5)};
    shape fan;
    for (int k = 0; k < 8; ++k) {
        fan.tris.push_back({{vtx(cx, cy), ring[k], ring[(k + 1) % 8]}});
    }
    shape quad;
    quad.tris.push_back({{vtx(1.5, 1.5), vtx(11.5, 1.5), vtx(11.5, 9.5)}});
    quad.tris.push_back({{vtx(1.5, 1.5), vtx(11.5, 9.5), vtx(1.5, 9.5)}});
    const shape shapes[] = {fan, quad};
    for (const shape& s : shapes) {
        // Per-pixel draw counts over all triangles of a shape. Any count above 1 means a shared
        // edge was drawn twice.
        std::vector<int> count(14 * 12, 0);
        for (const tri& t : s.tris) {
            const auto mask = draw_mask(t, 14, 12);
            for (int j = 0; j < 12; ++j) {
                for (int i = 0; i < 14; ++i) {
                    count[j * 14 + i] += mask[j][i] == '#';
                }
            }
        }
        int drawn = 0;
        for (int c : count) {
            EXPECT_LE(c, 1);
            drawn += c;
        }
        // The quad alone holds 10 x 8 centres. This lower bound shows that the shapes really drew.
        EXPECT_GE(drawn, 80); // the quad covers 10 x 8 centres, the fan more
    }
    // The quad's union is exactly the pixels whose centres lie in [1.5, 11.5) x [1.5, 9.5).
    std::vector<int> count(14 * 12, 0);
    for (const tri& t : quad.tris) {
        const auto mask = draw_mask(t, 14, 12);
        for (int j = 0; j < 12; ++j) {
            for (int i = 0; i < 14; ++i) {
                count[j * 14 + i] += mask[j][i] == '#';
            }
        }
    }
    for (int j = 0; j < 12; ++j) {
        for (int i = 0; i < 14; ++i) {
            const bool inside = i >= 1 && i <= 10 && j >= 1 && j <= 8;
            EXPECT_EQ(count[j * 14 + i], inside ? 1 : 0) << i << "," << j;
        }
    }
}

TEST(Raster, SnapsHalfwayPositionsAwayFromZero) {
    // Corners half a subpixel off the 1/256 grid snap away from zero: the result
    // must equal a reference drawn from the snapped positions themselves.
    const double half = 0.5 / 256;
    struct row {
        double x, y;                 // the first corner as given
        double snapped_x, snapped_y; // where it must land
    };
    const row rows[] = {
        {2.5 + half, 0.5, 2.5 + 2 * half, 0.5}, // column 2's centres fall outside
        {-half, -half, -2 * half, -2 * half},
        {-3 * half, 1.0 + half, -4 * half, 1.0 + 2 * half},
        {0.49 / 256, -0.49 / 256, 0.0, 0.0},
    };
    for (const row& r : rows) {
        const tri given{{vtx(r.x, r.y, 0.0), vtx(6.5, 0.5, 1.0), vtx(r.x, 6.5, 2.0)}};
        tri snapped = given;
        // Corner 2 shares corner 0's x, so both move together and the left edge stays vertical.
        // Only corner 0's y is changed.
        snapped.v[0].x = snapped.v[2].x = r.snapped_x;
        snapped.v[0].y = r.snapped_y;
        raster_owner o(8, 8);
        kr_raster_state s;
        kr_raster_default_state(&s);
        // The default state (depth test and write on, cleared to +infinity) stores the
        // interpolated z. The depth buffer therefore also shows where the snapped corners landed.
        ASSERT_EQ(kr_raster_draw(&o.r, given.v, nullptr, nullptr, &s), 0);
        EXPECT_EQ(drawn_mask(o.r), ref_mask(snapped.v, 8, 8)) << r.x;
        const ref_triangle rt = ref_setup(snapped.v);
        const double z[3] = {0.0, 1.0, 2.0};
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 8; ++i) {
                const ref_pixel p = ref_at(rt, i, j);
                // Depth is compared exactly with the reference interpolation of z = 0, 1, 2 at the
                // snapped positions, and uncovered pixels keep +infinity.
                EXPECT_EQ(o.r.depth[j * 8 + i], p.covered ? ref_lerp(rt, z, p) : pinf)
                    << r.x << " at " << i << "," << j;
            }
        }
    }
    // The first row: its left edge sits just right of the centres of column 2.
    const tri first{{vtx(2.5 + half, 0.5), vtx(6.5, 0.5), vtx(2.5 + half, 6.5)}};
    EXPECT_EQ(draw_mask(first, 8, 3)[1], "...###..");
}

TEST(Raster, DegenerateTrianglesDrawNothing) {
    // Cases are collinear corners, two equal corners and three equal corners. 5.001 snaps to
    // 1280/256 = 5, so the second case is collinear after snapping.
    const tri rows[] = {
        {{vtx(0, 0), vtx(5, 5), vtx(10, 10)}},
        {{vtx(0, 0), vtx(5, 5.001), vtx(10, 10)}}, // collinear once snapped to 1/256
        {{vtx(3, 3), vtx(3, 3), vtx(7, 1)}},
        {{vtx(2, 2), vtx(2, 2), vtx(2, 2)}},
    };
    for (const tri& t : rows) {
        raster_owner o(12, 12);
        const kr_raster_state s = plain_state();
        EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), KR_RASTER_OK);
        // A triangle with zero area charges no budget, unlike one whose box merely holds no
        // covered centres.
        EXPECT_EQ(o.r.budget_used, 0u);
        EXPECT_EQ(o.colour(), std::vector<std::uint8_t>(12 * 12 * 4, 0));
    }
}

TEST(Raster, Culling) {
    // Clockwise on the image (rows grow downward): positive signed area.
    const tri cw{{vtx(1, 1), vtx(7, 1), vtx(1, 7)}};
    const tri ccw{{vtx(1, 1), vtx(1, 7), vtx(7, 1)}};
    struct row {
        std::uint32_t cull, front_face;
        bool draws_cw, draws_ccw;
    };
    // The rows read as cull 0 none, 1 back, 2 front, 3 both. With front_face 0 the ccw triangle is
    // the front; front_face 1 swaps this.
    const row rows[] = {
        {0, 0, true, true},  {0, 1, true, true},  {1, 0, false, true},  {1, 1, true, false},
        {2, 0, true, false}, {2, 1, false, true}, {3, 0, false, false}, {3, 1, false, false},
    };
    for (const row& r : rows) {
        for (int w = 0; w < 2; ++w) {
            raster_owner o(8, 8);
            kr_raster_state s = plain_state();
            s.cull = r.cull;
            s.front_face = r.front_face;
            EXPECT_EQ(kr_raster_draw(&o.r, (w == 0 ? cw : ccw).v, nullptr, nullptr, &s), 0);
            // Pixel (2, 2) has its centre (2.5, 2.5) inside both triangles, so its red byte tells
            // whether the draw happened.
            const bool drawn = o.r.colour[(2 * 8 + 2) * 4] != 0;
            EXPECT_EQ(drawn, w == 0 ? r.draws_cw : r.draws_ccw)
                << "cull " << r.cull << " front " << r.front_face << " winding " << w;
            // A culled triangle is not charged to the budget.
            EXPECT_EQ(o.r.budget_used != 0, drawn);
        }
    }
}

TEST(Raster, WindingNeverChangesPixels) {
    // Each corner has distinct position, depth, texture coordinates and colour, so an attribute
    // carried with the wrong corner after reordering changes the image.
    const kr_raster_vertex a = vtx(0.3, 0.7, 0.1, 0.0, 0.0, 1.0, 0.0, 0.2, 1.0);
    const kr_raster_vertex b = vtx(9.6, 1.2, 0.9, 1.0, 0.0, 0.0, 1.0, 0.4, 0.5);
    const kr_raster_vertex c = vtx(4.1, 8.8, 0.4, 0.0, 1.0, 0.3, 0.2, 1.0, 0.8);
    const tri orders[] = {{{a, b, c}}, {{a, c, b}}, {{b, a, c}}, {{c, b, a}}};
    std::vector<std::uint8_t> first_colour;
    std::vector<double> first_depth;
    for (const tri& t : orders) {
        raster_owner o(10, 10);
        kr_raster_state s;
        kr_raster_default_state(&s);
        ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
        if (first_colour.empty()) {
            first_colour = o.colour();
            first_depth = o.depth();
        } else {
            // Colour bytes must match exactly across all four orders.
            EXPECT_EQ(o.colour(), first_colour);
            // Reordering corners changes which differences are taken, so the
            // interpolated depth may differ in the last bits.
            const auto d = o.depth();
            for (std::size_t i = 0; i < d.size(); ++i) {
                if (first_depth[i] == pinf) {
                    // A pixel left at +infinity by the first order must also be uncovered in the
                    // others.
                    EXPECT_EQ(d[i], pinf) << i;
                } else {
                    EXPECT_NEAR(d[i], first_depth[i], 1e-12) << i;
                }
            }
        }
    }
}

// ---- Argument checks ------------------------------------------------------------------

TEST(Raster, VertexLimits) {
    // Rows show that x and y are limited to ±1,000,000 and z, u and v to ±1e12, giving result 2
    // past these. Non-finite values in any field give 1. A finite colour out of range is accepted
    // and later clamped.
    struct row {
        const char* name;
        int corner;
        void (*change)(kr_raster_vertex&);
        int result;
    };
    const row rows[] = {
        {"x at the limit", 0, [](kr_raster_vertex& v) { v.x = 1000000; }, 0},
        {"x past the limit", 0, [](kr_raster_vertex& v) { v.x = 1000000.5; }, 2},
        {"y below the limit", 1, [](kr_raster_vertex& v) { v.y = -1000000.5; }, 2},
        {"z at the limit", 2, [](kr_raster_vertex& v) { v.z = -1e12; }, 0},
        {"z past the limit", 2, [](kr_raster_vertex& v) { v.z = 1.0000001e12; }, 2},
        {"u past the limit", 1, [](kr_raster_vertex& v) { v.u = -2e12; }, 2},
        {"v past the limit", 0, [](kr_raster_vertex& v) { v.v = 2e12; }, 2},
        {"NaN colour", 1, [](kr_raster_vertex& v) { v.g = qnan; }, 1},
        {"infinite alpha", 2, [](kr_raster_vertex& v) { v.a = pinf; }, 1},
        {"NaN x", 0, [](kr_raster_vertex& v) { v.x = qnan; }, 1},
        {"infinite u", 0, [](kr_raster_vertex& v) { v.u = -pinf; }, 1},
        {"huge colour is clamped", 0, [](kr_raster_vertex& v) { v.r = 1e300; }, 0},
    };
    for (const row& r : rows) {
        raster_owner o(8, 8);
        // A non-zero budget shows that a refused draw leaves it untouched.
        o.r.budget_used = 3;
        tri t{{vtx(1, 1, 0.5), vtx(7, 1, 0.5), vtx(1, 7, 0.5)}};
        r.change(t.v[r.corner]);
        kr_raster_state s;
        kr_raster_default_state(&s);
        EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), r.result) << r.name;
        if (r.result != 0) {
            EXPECT_EQ(o.colour(), std::vector<std::uint8_t>(8 * 8 * 4, 0)) << r.name;
            EXPECT_EQ(o.depth(), std::vector<double>(64, pinf)) << r.name;
            EXPECT_EQ(o.r.budget_used, 3u) << r.name;
        }
    }
    // Corners are checked in turn: a limit on corner 0 wins over a NaN on corner 1.
    raster_owner o(8, 8);
    // Corner 0 exceeds the position limit and corner 1 is NaN. Result 2 shows that corner 0 is
    // checked, and reported, first.
    const tri t{{vtx(2e6, 1), vtx(qnan, 1), vtx(1, 7)}};
    const kr_raster_state s = plain_state();
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 2);
}

TEST(Raster, StateAndArgumentChecks) {
    raster_owner o(8, 8);
    const tri t{{vtx(1, 1), vtx(7, 1), vtx(1, 7)}};
    struct row {
        const char* name;
        void (*change)(kr_raster_state&);
        int result;
    };
    // Every state field is range-checked. Blend factors 0 to 9 are valid, and a factor is only
    // checked when blend 4 uses the factors: 10 is refused with blend 4 and ignored with blend 2.
    const row rows[] = {
        {"depth_test 2", [](kr_raster_state& s) { s.depth_test = 2; }, 1},
        {"depth_write 2", [](kr_raster_state& s) { s.depth_write = 2; }, 1},
        {"depth_compare 8", [](kr_raster_state& s) { s.depth_compare = 8; }, 1},
        {"alpha_compare 8", [](kr_raster_state& s) { s.alpha_compare = 8; }, 1},
        {"cull 4", [](kr_raster_state& s) { s.cull = 4; }, 1},
        {"front_face 2", [](kr_raster_state& s) { s.front_face = 2; }, 1},
        {"blend 5", [](kr_raster_state& s) { s.blend = 5; }, 1},
        {"colour_mask 16", [](kr_raster_state& s) { s.colour_mask = 16; }, 1},
        {"factor 10 with blend 4", [](kr_raster_state& s) { s.blend = 4, s.blend_factors[3] = 10; },
         1},
        {"factor 10 unused", [](kr_raster_state& s) { s.blend = 2, s.blend_factors[0] = 10; }, 0},
        {"factors at 9",
         [](kr_raster_state& s) {
             s.blend = 4;
             std::fill(std::begin(s.blend_factors), std::end(s.blend_factors), 9);
         },
         0},
    };
    for (const row& r : rows) {
        kr_raster_state s = plain_state();
        r.change(s);
        EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), r.result) << r.name;
    }

    ASSERT_EQ(kr_raster_clear(&o.r, black, pinf), 0);
    const kr_raster_state s = plain_state();
    const texture tex = make_texture(2, 2);
    const kr_raster_image img = tex.image();
    // 15 bytes, one short of the 16 that a 2 x 2 image needs.
    const kr_raster_image short_img{2, 2, tex.px.data(), 15};
    const kr_raster_sampler samp{0, 0, 0};
    const kr_raster_sampler bad_samp{0, 0, 2};
    // 24 slots hold eight varyings for each of three corners, enough for both varying forms.
    double var[24] = {};
    // Captureless lambdas, so they convert to the plain function pointers the draw calls take.
    auto shade = [](void*, double, double, const double*, double out[4]) {
        out[0] = out[1] = out[2] = out[3] = 1;
    };
    auto vshade = [](void*, double, double, const double*, const double*, double out[4]) {
        out[0] = out[1] = out[2] = out[3] = 1;
    };
    // A copy sharing the buffers with only colour nulled, so the owner still frees the real
    // buffers.
    kr_raster no_colour = o.r;
    no_colour.colour = nullptr;
    EXPECT_EQ(kr_raster_draw(nullptr, t.v, nullptr, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw(&no_colour, t.v, nullptr, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw(&o.r, nullptr, nullptr, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, nullptr), 1);
    // Texture or sampler problems refuse the draw just as state problems do, and so do a shaded
    // draw without a function and a varying draw missing its array or its function.
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, &short_img, &samp, &s), 1);
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, &img, &bad_samp, &s), 1);
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, &img, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw_shaded(&o.r, t.v, nullptr, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw_varying(&o.r, t.v, var, nullptr, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw_varying(&o.r, t.v, nullptr, vshade, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw_varying8(&o.r, t.v, var, nullptr, nullptr, &s), 1);
    EXPECT_EQ(kr_raster_draw_varying8(&o.r, t.v, nullptr, vshade, nullptr, &s), 1);
    // None of the refused draws wrote a pixel or charged the budget.
    EXPECT_EQ(o.colour(), std::vector<std::uint8_t>(8 * 8 * 4, 0));
    EXPECT_EQ(o.r.budget_used, 0u);

    // Varyings: non-finite gives 1, past 1e12 gives 2, checked per corner after the
    // corner's own fields.
    struct vrow {
        int slot;
        double value;
        int result;
    };
    // Slot k belongs to corner k/8 in the eight-varying layout and to corner k/4 in the
    // four-varying one. 1e12 is accepted, larger magnitudes give 2, and non-finite values give 1.
    const vrow vrows[] = {{0, qnan, 1},    {3, pinf, 1},   {7, 1e12, 0},
                          {5, -1.5e12, 2}, {20, -pinf, 1}, {23, 2e12, 2}};
    for (const vrow& r : vrows) {
        double v8[24] = {};
        v8[r.slot] = r.value;
        EXPECT_EQ(kr_raster_draw_varying8(&o.r, t.v, v8, vshade, nullptr, &s), r.result) << r.slot;
        // The four-varying form has only 12 slots, so higher slots apply only to the eight-varying
        // draw.
        if (r.slot < 12) {
            double v4[12] = {};
            v4[r.slot] = r.value;
            EXPECT_EQ(kr_raster_draw_varying(&o.r, t.v, v4, vshade, nullptr, &s), r.result)
                << r.slot;
        }
    }
    // A valid shaded draw on the same raster still succeeds after all the refusals.
    EXPECT_EQ(kr_raster_draw_shaded(&o.r, t.v, shade, nullptr, &s), 0);
}

// ---- Clipping, bands and the budget ---------------------------------------------------

TEST(Raster, ClipsToTheImage) {
    const std::uint32_t w = 9, h = 7;
    // The triangle overhangs every side of the 9 x 7 image, so the mask checks clipping and the
    // budget checks the clipped box.
    const tri t{{vtx(-3.3, 2.2), vtx(12.7, -4.1), vtx(5.2, 11.9)}};
    raster_owner o(w, h);
    const kr_raster_state s = plain_state();
    ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
    EXPECT_EQ(drawn_mask(o.r), ref_mask(t.v, w, h));
    // The box of pixel centres, (-3.3..12.7) x (-4.1..11.9), clipped to the image.
    EXPECT_EQ(o.r.budget_used, std::uint64_t{w} * h);

    // The box covers centres at x = 2.5 to 6.5 and y = 1.5 to 4.5. The budget charges these 20
    // pixels, not the fewer centres the triangle actually covers.
    const tri small{{vtx(2.2, 1.2), vtx(6.9, 1.4), vtx(3.1, 4.6)}};
    raster_owner p(w, h);
    ASSERT_EQ(kr_raster_draw(&p.r, small.v, nullptr, nullptr, &s), 0);
    // Centres from x = 2.5 to 6.5 (5 columns) and y = 1.5 to 4.5 (4 rows).
    EXPECT_EQ(p.r.budget_used, 20u);
    EXPECT_EQ(drawn_mask(p.r), ref_mask(small.v, w, h));

    // Each box misses every pixel centre, since centres run from 0.5 to 8.5 across and from 0.5 to
    // 6.5 down.
    const tri outside[] = {
        {{vtx(-9, 1), vtx(-1, 1), vtx(-5, 6)}},   // left of the image
        {{vtx(9.6, 1), vtx(20, 1), vtx(15, 6)}},  // right: no centre at x >= 9.5 is a pixel
        {{vtx(1, 7.5), vtx(8, 7.5), vtx(4, 20)}}, // below
        {{vtx(1, -5), vtx(8, -5), vtx(4, 0.4)}},  // above: the first centre row is 0.5
    };
    for (const tri& x : outside) {
        raster_owner q(w, h);
        EXPECT_EQ(kr_raster_draw(&q.r, x.v, nullptr, nullptr, &s), 0);
        // No centre in the clipped box means no charge at all.
        EXPECT_EQ(q.r.budget_used, 0u);
        EXPECT_EQ(q.colour(), std::vector<std::uint8_t>(w * h * 4, 0));
    }
}

TEST(Raster, DrawsOnlyInsideItsBand) {
    const std::uint32_t w = 9, h = 8;
    // The box spans every row and column of the 9 x 8 image, so a banded draw charges exactly
    // width x band rows.
    const tri t{{vtx(-3.3, 0.2), vtx(12.7, -4.1), vtx(5.2, 11.9)}};
    const auto full = ref_mask(t.v, w, h);
    const kr_raster_state s = plain_state();
    struct row {
        std::uint32_t begin, end;
        std::uint32_t first, last; // rows that may change
    };
    // Rows are taken from row_begin up to but not including row_end, and an end past the image is
    // cut to the height (6..100 means rows 6 and 7). An empty range, or one with begin after end,
    // means no band is in force.
    const row rows[] = {
        {2, 5, 2, 4},   {0, 1, 0, 0}, {7, 8, 7, 7},
        {6, 100, 6, 7}, {0, 0, 0, 7}, // no band in force: every row
        {5, 3, 0, 7},                 // likewise
    };
    for (const row& r : rows) {
        raster_owner o(w, h);
        o.r.row_begin = r.begin;
        o.r.row_end = r.end;
        ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
        auto expected = full;
        // Rows outside the band must stay background, while rows inside must match the full
        // reference.
        for (std::uint32_t j = 0; j < h; ++j) {
            if (j < r.first || j > r.last) {
                expected[j] = std::string(w, '.');
            }
        }
        EXPECT_EQ(drawn_mask(o.r), expected) << r.begin << ".." << r.end;
        EXPECT_EQ(o.r.budget_used, std::uint64_t{w} * (r.last - r.first + 1));
    }
    // A triangle wholly outside the band: nothing drawn, nothing charged.
    raster_owner o(w, h);
    o.r.row_begin = 5;
    o.r.row_end = 8;
    // Centres in rows 0 to 3 lie above band 5..8, so clipping to the band leaves an empty box.
    const tri high{{vtx(1, 0), vtx(8, 0), vtx(4, 4.4)}};
    EXPECT_EQ(kr_raster_draw(&o.r, high.v, nullptr, nullptr, &s), 0);
    EXPECT_EQ(o.r.budget_used, 0u);
    EXPECT_EQ(o.colour(), std::vector<std::uint8_t>(w * h * 4, 0));
}

TEST(Raster, BudgetBoundary) {
    // A 4 x 4 image and a triangle whose box is the whole image: 16 pixels charged.
    struct row {
        std::uint64_t used;
        int result;
        std::uint64_t after;
    };
    // 67,108,864 = 16 x 4,194,304, sixteen draws of the largest image.
    constexpr std::uint64_t limit = 67108864;
    // A draw is allowed while used + 16 stays within the limit: limit - 16 ends exactly at the
    // limit. A refused draw returns 2 and sets the budget to limit + 1, even when it was already
    // over.
    const row rows[] = {
        {0, 0, 16},
        {limit - 16, 0, limit},
        {limit - 15, 2, limit + 1},
        {limit, 2, limit + 1},
        {limit + 1, 2, limit + 1},
    };
    for (const row& r : rows) {
        raster_owner o(4, 4);
        o.r.budget_used = r.used;
        const tri t = covering(4, 4);
        const kr_raster_state s = plain_state();
        EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), r.result) << r.used;
        EXPECT_EQ(o.r.budget_used, r.after) << r.used;
        // covering draws white, so red 255 marks a successful draw and red 0 a refused one.
        EXPECT_EQ(o.r.colour[0], r.result == 0 ? 255 : 0) << r.used;
        if (r.result != 0) {
            // A refusal spends the budget: even one pixel is refused until a clear.
            const tri dot{{vtx(0, 0), vtx(1, 0), vtx(0, 1)}};
            // Even a one-pixel draw is refused while the budget stands at limit + 1. Only a clear
            // resets it.
            EXPECT_EQ(kr_raster_draw(&o.r, dot.v, nullptr, nullptr, &s), 2) << r.used;
        }
    }
}

TEST(Raster, BudgetRunsOutAfterSixteenFullImageDraws) {
    // 2048 x 2048 = 4,194,304 pixels, the largest image allowed.
    raster_owner o(2048, 2048);
    const kr_raster_state s = plain_state();
    // Thin slivers whose boxes span the whole image but cover few pixels.
    auto sliver = [](double shift) { return tri{{vtx(0, 0), vtx(2048, 2048), vtx(0, 1 + shift)}}; };
    for (int n = 1; n <= 16; ++n) {
        const tri t = sliver(n * 0.01);
        ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0) << n;
        EXPECT_EQ(o.r.budget_used, std::uint64_t(n) * 4194304u);
    }
    const auto colour = o.colour();
    const tri seventeenth = sliver(0.5);
    const tri tiny{{vtx(100, 100), vtx(103, 100), vtx(100, 103)}};
    EXPECT_EQ(kr_raster_draw(&o.r, seventeenth.v, nullptr, nullptr, &s), 2);
    EXPECT_EQ(kr_raster_draw(&o.r, tiny.v, nullptr, nullptr, &s), 2);
    // The refused seventeenth draw sets the budget to limit + 1 = 67,108,865. The tiny draw after
    // it changes nothing.
    EXPECT_EQ(o.r.budget_used, 67108865u);
    EXPECT_TRUE(o.colour() == colour);
    ASSERT_EQ(kr_raster_clear(&o.r, black, pinf), 0);
    EXPECT_EQ(kr_raster_draw(&o.r, tiny.v, nullptr, nullptr, &s), 0);
    // After the clear, the tiny triangle's box holds centres 100.5 to 102.5 on each axis: 3 x 3 =
    // 9.
    EXPECT_EQ(o.r.budget_used, 9u);
}

// ---- Depth, alpha, blending and masks -------------------------------------------------

TEST(Raster, DepthCompare) {
    // Stored depths 0.25, 0.5, 0.75 and +infinity against a fragment at 0.5.
    const double stored[4] = {0.25, 0.5, 0.75, pinf};
    struct row {
        std::uint32_t code;
        bool pass[4];
    };
    // Codes 0 to 7 are never, always, less, less-equal, equal, not-equal, greater-equal and
    // greater, comparing the fragment (0.5) with the stored depth. Code 5, for instance, fails
    // only at the stored 0.5.
    const row rows[] = {
        {0, {false, false, false, false}}, {1, {true, true, true, true}},
        {2, {false, false, true, true}},   {3, {false, true, true, true}},
        {4, {false, true, false, false}},  {5, {true, false, true, true}},
        {6, {true, true, false, false}},   {7, {true, false, false, false}},
    };
    for (const row& r : rows) {
        for (std::uint32_t test = 0; test < 2; ++test) {
            raster_owner o(4, 1);
            std::copy(stored, stored + 4, o.r.depth);
            kr_raster_state s;
            kr_raster_default_state(&s);
            s.depth_test = test;
            s.depth_compare = r.code;
            // The user pointer counts shading calls, so the test can check that fragments failing
            // the depth test skip the shading function.
            int calls = 0;
            auto shade = [](void* user, double, double, const double*, double out[4]) {
                ++*static_cast<int*>(user);
                out[0] = out[1] = out[2] = out[3] = 1;
            };
            const tri t = covering(4, 1, 0.5);
            ASSERT_EQ(kr_raster_draw_shaded(&o.r, t.v, shade, &calls, &s), 0);
            int passed = 0;
            for (int i = 0; i < 4; ++i) {
                // With depth_test 0 every fragment passes, and the default depth write stores 0.5
                // everywhere.
                const bool pass = test == 0 || r.pass[i];
                passed += pass;
                EXPECT_EQ(o.r.colour[i * 4], pass ? 255 : 0) << r.code << " " << i;
                EXPECT_EQ(o.r.depth[i], pass ? 0.5 : stored[i]) << r.code << " " << i;
            }
            // Hidden fragments never reach the shading function.
            EXPECT_EQ(calls, passed) << r.code;
        }
    }
}

TEST(Raster, DepthWriteStoresTheInterpolatedDepth) {
    const std::uint32_t w = 7, h = 6;
    // The depths span -3 to 200,000, so any rounding in interpolation would show against the exact
    // comparison.
    const tri t{{vtx(0.2, 0.1, -3.0), vtx(7.9, 1.3, 2e5), vtx(2.5, 5.9, 11.0)}};
    for (std::uint32_t write = 0; write < 2; ++write) {
        raster_owner o(w, h);
        kr_raster_state s;
        kr_raster_default_state(&s);
        s.depth_write = write;
        ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
        const ref_triangle rt = ref_setup(t.v);
        const double z[3] = {t.v[0].z, t.v[1].z, t.v[2].z};
        for (std::uint32_t j = 0; j < h; ++j) {
            for (std::uint32_t i = 0; i < w; ++i) {
                const ref_pixel p = ref_at(rt, i, j);
                // With write off, covered pixels keep the cleared +infinity.
                const double expected = p.covered && write ? ref_lerp(rt, z, p) : pinf;
                EXPECT_EQ(o.r.depth[j * w + i], expected) << i << "," << j;
            }
        }
    }
}

TEST(Raster, AlphaCompare) {
    // Fragment alphas whose bytes are 0, 0, 1, 128, 255 against reference 1.
    const double alpha[5] = {0.0, 0.4 / 255, 0.6 / 255, 128.0 / 255, 1.0};
    const int bytes[5] = {0, 0, 1, 128, 255};
    const int ref = 1;
    // The same eight compare codes as for depth, applied to the fragment's alpha byte against the
    // reference.
    auto ok = [&](std::uint32_t code, int b) {
        switch (code) {
        case 0:
            return false;
        case 1:
            return true;
        case 2:
            return b < ref;
        case 3:
            return b <= ref;
        case 4:
            return b == ref;
        case 5:
            return b != ref;
        case 6:
            return b >= ref;
        default:
            return b > ref;
        }
    };
    for (std::uint32_t code = 0; code < 8; ++code) {
        for (int k = 0; k < 5; ++k) {
            raster_owner o(2, 2);
            kr_raster_state s;
            kr_raster_default_state(&s);
            s.alpha_compare = code;
            s.alpha_reference = ref;
            const tri t = covering(2, 2, 0.5, 1, 1, 1, alpha[k]);
            ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
            const bool pass = ok(code, bytes[k]);
            // Blend 0 writes the fragment's alpha byte unchanged where the test passes.
            EXPECT_EQ(o.r.colour[3], pass ? bytes[k] : 0) << code << " " << k;
            EXPECT_EQ(o.r.colour[0], pass ? 255 : 0) << code << " " << k;
            // A discarded fragment leaves the depth alone even with depth_write set.
            EXPECT_EQ(o.r.depth[3], pass ? 0.5 : pinf) << code << " " << k;
        }
    }
    // Greater than 0 discards exactly the fragments whose alpha rounds to byte 0.
    for (int k = 0; k < 5; ++k) {
        raster_owner o(1, 1);
        kr_raster_state s;
        kr_raster_default_state(&s);
        // The default alpha reference is 0, so this is "greater than 0".
        s.alpha_compare = 7;
        const tri t = covering(1, 1, 0.5, 1, 1, 1, alpha[k]);
        ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
        EXPECT_EQ(o.r.depth[0] == pinf, bytes[k] == 0) << k;
    }
}

namespace {

// Blends the flat fragment `src` onto one stored pixel and returns the result.
std::vector<std::uint8_t> blend_one(const kr_raster_state& s, const std::uint8_t stored[4],
                                    const double src[4]) {
    // A one-pixel raster cleared to stored. The flat covering triangle delivers src as the
    // fragment colour.
    raster_owner o(1, 1, stored);
    const tri t = covering(1, 1, 0.5, src[0], src[1], src[2], src[3]);
    EXPECT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
    return o.colour();
}

double factor_value(int code, const double s[4], const double d[4], int c) {
    // Codes 0 to 9 are zero, one, source channel, one minus it, destination channel, one minus it,
    // source alpha, one minus it, destination alpha and one minus it. c selects the channel, and
    // alpha uses c = 3.
    const double table[10] = {0, 1, s[c], 1 - s[c], d[c], 1 - d[c], s[3], 1 - s[3], d[3], 1 - d[3]};
    return table[code];
}

} // namespace

TEST(Raster, BlendModes) {
    const std::uint8_t stored[4] = {200, 40, 90, 150};
    const double d[4] = {200 / 255.0, 40 / 255.0, 90 / 255.0, 150 / 255.0};
    const double src[4] = {0.3, 0.9, 0.55, 0.6};
    const double sa = src[3];
    kr_raster_state s = plain_state();

    auto expect = [&](std::uint32_t mode, const double out[4]) {
        s.blend = mode;
        const auto got = blend_one(s, stored, src);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(got[c], byte_of(out[c])) << "mode " << mode << " channel " << c;
        }
    };
    { expect(0, src); }
    {
        // Mode 1 composites over a destination with its own alpha. For example, sa = 0.6 and a
        // destination alpha of 150/255 give 0.6 + 0.588 x 0.4 ≈ 0.835, and colours are divided by
        // this output alpha.
        const double oa = sa + d[3] * (1 - sa);
        double out[4];
        for (int c = 0; c < 3; ++c) {
            out[c] = (src[c] * sa + d[c] * d[3] * (1 - sa)) / oa;
        }
        out[3] = oa;
        expect(1, out);
    }
    {
        double out[4];
        // Mode 2 mixes all four channels, alpha included, by source alpha.
        for (int c = 0; c < 4; ++c) {
            out[c] = src[c] * sa + d[c] * (1 - sa);
        }
        expect(2, out);
    }
    {
        double out[4];
        for (int c = 0; c < 4; ++c) {
            // Mode 3 adds the source scaled by its alpha and saturates at 1.
            out[c] = std::min(1.0, d[c] + src[c] * sa);
        }
        expect(3, out);
    }
    // Every factor code in each of the four slots.
    s.blend = 4;
    for (int slot = 0; slot < 4; ++slot) {
        for (int code = 0; code < 10; ++code) {
            // Slots 0 and 1 weight the source and destination colour, and slots 2 and 3 weight
            // alpha. Setting the untested slots to one isolates the slot under test.
            std::uint8_t f[4] = {1, 1, 1, 1}; // one for the slots not under test
            f[slot] = static_cast<std::uint8_t>(code);
            std::copy(f, f + 4, s.blend_factors);
            const auto got = blend_one(s, stored, src);
            for (int c = 0; c < 4; ++c) {
                // Picks the colour pair for channels 0 to 2 and the alpha pair for channel 3.
                const int k = c < 3 ? 0 : 2;
                const double out = std::min(1.0, src[c] * factor_value(f[k], src, d, c) +
                                                     d[c] * factor_value(f[k + 1], src, d, c));
                EXPECT_EQ(got[c], byte_of(out)) << "slot " << slot << " code " << code << " " << c;
            }
        }
    }
}

TEST(Raster, BlendOverOntoTransparentPixels) {
    const std::uint8_t clear[4] = {50, 60, 70, 0};
    kr_raster_state s = plain_state();
    s.blend = 1;
    const double src[4] = {0.2, 0.4, 0.8, 0.5};
    const auto got = blend_one(s, clear, src);
    // A destination alpha of 0 contributes nothing, so the colour is the source's: 0.2, 0.4 and
    // 0.8 give 51, 102 and 204.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{51, 102, 204, byte_of(0.5)}));
    const double none[4] = {0.2, 0.4, 0.8, 0.0};
    // When both alphas are 0 the output alpha is 0, and every byte, colour included, is expected
    // to be 0.
    EXPECT_EQ(blend_one(s, clear, none), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Raster, ColourMask) {
    const std::uint8_t stored[4] = {10, 20, 30, 40};
    // Bit c enables channel c, with red as bit 0. All 16 masks are tried.
    for (std::uint8_t mask = 0; mask < 16; ++mask) {
        // Cleared depth 9.0 is above the fragment's 0.25, so the default depth test passes.
        raster_owner o(2, 1, stored, 9.0);
        kr_raster_state s;
        kr_raster_default_state(&s);
        s.colour_mask = mask;
        const tri t = covering(2, 1, 0.25, 1, 0.6, 0.2, 0.8);
        ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
        const std::uint8_t drawn[4] = {255, byte_of(0.6), byte_of(0.2), byte_of(0.8)};
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(o.r.colour[4 + c], (mask >> c) & 1 ? drawn[c] : stored[c])
                << int(mask) << " " << c;
        }
        // The depth is written whatever the mask, mask 0 included.
        EXPECT_EQ(o.r.depth[1], 0.25);
    }
}

// ---- Fragment colour sources ----------------------------------------------------------

TEST(Raster, FlatColourIsInterpolatedAndClamped) {
    const std::uint32_t w = 8, h = 7;
    // Corner colours include values above 1 and below 0, and blue 9.0.
    const tri t{{vtx(0.3, 0.2, 0, 0, 0, 1.5, 0.0, 0.5, 1.0),
                 vtx(8.1, 2.6, 0, 0, 0, -0.5, 1.0, 0.25, 0.5),
                 vtx(1.7, 7.4, 0, 0, 0, 0.2, 0.7, 9.0, 0.0)}};
    raster_owner o(w, h);
    const kr_raster_state s = plain_state();
    ASSERT_EQ(kr_raster_draw(&o.r, t.v, nullptr, nullptr, &s), 0);
    const ref_triangle rt = ref_setup(t.v);
    int covered = 0;
    for (std::uint32_t j = 0; j < h; ++j) {
        for (std::uint32_t i = 0; i < w; ++i) {
            const ref_pixel p = ref_at(rt, i, j);
            for (int c = 0; c < 4; ++c) {
                // Each corner's channel is clamped to 0..1 before interpolation. Red 1.5 counts as
                // 1 and -0.5 as 0, so the result differs from clamping after interpolation.
                const double in[3] = {std::clamp(channel(t.v[0], c), 0.0, 1.0),
                                      std::clamp(channel(t.v[1], c), 0.0, 1.0),
                                      std::clamp(channel(t.v[2], c), 0.0, 1.0)};
                const std::uint8_t expected = p.covered ? byte_of(ref_lerp(rt, in, p)) : 0;
                EXPECT_EQ(o.r.colour[(j * w + i) * 4 + c], expected) << i << "," << j << " " << c;
            }
            covered += p.covered;
        }
    }
    // Guards against a triangle that missed the image, which would make the test pass trivially.
    EXPECT_GT(covered, 15);
}

TEST(Raster, TexturedColourIsVertexColourTimesTexel) {
    const std::uint32_t w = 9, h = 8;
    const texture tex = make_texture(3, 2);
    const kr_raster_image img = tex.image();
    // u and v run beyond [0, 1] so that every wrap mode matters.
    const tri t{{vtx(0.1, 0.3, 0, -0.6, -0.4, 1.0, 0.5, 1.0, 1.0),
                 vtx(9.0, 0.0, 0, 1.7, -0.2, 0.9, 1.0, 0.2, 0.6),
                 vtx(0.4, 8.0, 0, 0.1, 1.9, 0.3, 0.8, 1.0, 1.0)}};
    const ref_triangle rt = ref_setup(t.v);
    const double u[3] = {t.v[0].u, t.v[1].u, t.v[2].u};
    const double v[3] = {t.v[0].v, t.v[1].v, t.v[2].v};
    // 2 filters x 3 x 3 wrap pairs give 18 draws, each compared pixel by pixel with the reference
    // sampler at interpolated u and v.
    for (std::uint32_t filter = 0; filter < 2; ++filter) {
        for (std::uint32_t ws = 0; ws < 3; ++ws) {
            for (std::uint32_t wt = 0; wt < 3; ++wt) {
                const kr_raster_sampler samp{ws, wt, filter};
                raster_owner o(w, h);
                const kr_raster_state s = plain_state();
                ASSERT_EQ(kr_raster_draw(&o.r, t.v, &img, &samp, &s), 0);
                for (std::uint32_t j = 0; j < h; ++j) {
                    for (std::uint32_t i = 0; i < w; ++i) {
                        const ref_pixel p = ref_at(rt, i, j);
                        double tx[4] = {0, 0, 0, 0};
                        if (p.covered) {
                            ref_sample(tex, samp, ref_lerp(rt, u, p), ref_lerp(rt, v, p), tx);
                        }
                        for (int c = 0; c < 4; ++c) {
                            // These vertex colours already lie in 0..1, so they are used
                            // unclamped.
                            const double in[3] = {channel(t.v[0], c), channel(t.v[1], c),
                                                  channel(t.v[2], c)};
                            const std::uint8_t expected =
                                p.covered ? byte_of(ref_lerp(rt, in, p) * tx[c]) : 0;
                            ASSERT_EQ(o.r.colour[(j * w + i) * 4 + c], expected)
                                << "filter " << filter << " wrap " << ws << wt << " at " << i << ","
                                << j << " channel " << c;
                        }
                    }
                }
            }
        }
    }
}

namespace {

struct fragment_call {
    double u, v;
    double colour[4];
    double varyings[8];
};

// calls records every invocation in order. out is what each invocation returns as the fragment
// colour.
struct recorder {
    std::vector<fragment_call> calls;
    double out[4];
};

void record_shade(void* user, double u, double v, const double colour[4], double out[4]) {
    auto* r = static_cast<recorder*>(user);
    fragment_call c{u, v, {}, {}};
    std::copy(colour, colour + 4, c.colour);
    r->calls.push_back(c);
    std::copy(r->out, r->out + 4, out);
}

// Copies all eight varyings in either varying form. For the four-varying draw the test expects
// slots 4 to 7 to be 0.
void record_varying(void* user, double u, double v, const double colour[4],
                    const double varyings[8], double out[4]) {
    auto* r = static_cast<recorder*>(user);
    fragment_call c{u, v, {}, {}};
    std::copy(colour, colour + 4, c.colour);
    std::copy(varyings, varyings + 8, c.varyings);
    r->calls.push_back(c);
    std::copy(r->out, r->out + 4, out);
}

} // namespace

TEST(Raster, ShadingFunctionsReceiveInterpolatedInputs) {
    const std::uint32_t w = 7, h = 6;
    // Corner colours out of range (2.0 and -1.0) check that the colour reaching the shader is
    // clamped.
    const tri given{{vtx(0.2, 0.4, 0, 0.0, 1.0, 2.0, -1.0, 0.5, 0.25),
                     vtx(7.3, 0.9, 0, 1.0, 0.5, 0.0, 0.5, 0.5, 0.75),
                     vtx(3.0, 6.2, 0, 0.25, 0.0, 1.0, 1.0, 0.5, 1.0)}};
    double given_vary[24];
    for (int k = 0; k < 24; ++k) {
        // Values from -5.5 to 4.5 that differ between slots, so a varying taken from the wrong
        // corner or slot shows.
        given_vary[k] = (k * 37 % 11) - 5.5;
    }
    const kr_raster_state s = plain_state();
    // Both windings: the second lists corners 1 and 2 the other way round, so the
    // rasterizer must carry every attribute along when it reorders them.
    const int orders[2][3] = {{0, 1, 2}, {0, 2, 1}};
    for (const auto& order : orders) {
        for (int form = 0; form < 3; ++form) { // shaded, 4 varyings, 8 varyings
            const int count = form == 0 ? 0 : form == 1 ? 4 : 8;
            tri t;
            double vary[24] = {};
            for (int k = 0; k < 3; ++k) {
                t.v[k] = given.v[order[k]];
                for (int j = 0; j < count; ++j) {
                    // The layout is corner-major: corner k's slot j sits at k x count + j.
                    vary[k * count + j] = given_vary[order[k] * count + j];
                }
            }
            const ref_triangle rt = ref_setup(t.v);
            raster_owner o(w, h);
            recorder rec{{}, {0.25, 0.5, 0.75, 1.0}};
            int rc;
            if (form == 0) {
                rc = kr_raster_draw_shaded(&o.r, t.v, record_shade, &rec, &s);
            } else if (form == 1) {
                rc = kr_raster_draw_varying(&o.r, t.v, vary, record_varying, &rec, &s);
            } else {
                rc = kr_raster_draw_varying8(&o.r, t.v, vary, record_varying, &rec, &s);
            }
            ASSERT_EQ(rc, 0);
            // Calls come row by row, left to right.
            std::size_t n = 0;
            for (std::uint32_t j = 0; j < h; ++j) {
                for (std::uint32_t i = 0; i < w; ++i) {
                    const ref_pixel p = ref_at(rt, i, j);
                    if (!p.covered) {
                        EXPECT_EQ(o.r.colour[(j * w + i) * 4], 0);
                        continue;
                    }
                    // Guards the index before reading, so a missing call fails cleanly.
                    ASSERT_LT(n, rec.calls.size());
                    const fragment_call& c = rec.calls[n++];
                    const double u[3] = {t.v[0].u, t.v[1].u, t.v[2].u};
                    const double v[3] = {t.v[0].v, t.v[1].v, t.v[2].v};
                    EXPECT_EQ(c.u, ref_lerp(rt, u, p));
                    EXPECT_EQ(c.v, ref_lerp(rt, v, p));
                    for (int ch = 0; ch < 4; ++ch) {
                        const double in[3] = {std::clamp(channel(t.v[0], ch), 0.0, 1.0),
                                              std::clamp(channel(t.v[1], ch), 0.0, 1.0),
                                              std::clamp(channel(t.v[2], ch), 0.0, 1.0)};
                        // The corners are clamped and then the interpolated value is clamped
                        // again.
                        EXPECT_EQ(c.colour[ch], std::clamp(ref_lerp(rt, in, p), 0.0, 1.0));
                    }
                    for (int k = 0; k < 8 && form != 0; ++k) {
                        double expected = 0;
                        // Slots beyond count must arrive as 0.
                        if (k < count) {
                            const double q[3] = {vary[k], vary[count + k], vary[2 * count + k]};
                            expected = ref_lerp(rt, q, p);
                        }
                        EXPECT_EQ(c.varyings[k], expected) << "form " << form << " slot " << k;
                    }
                    const std::uint8_t* px = o.px(i, j);
                    EXPECT_EQ(px[0], byte_of(0.25));
                    EXPECT_EQ(px[1], byte_of(0.5));
                    EXPECT_EQ(px[2], byte_of(0.75));
                    EXPECT_EQ(px[3], 255);
                }
            }
            // No calls beyond the covered pixels.
            EXPECT_EQ(n, rec.calls.size());
            EXPECT_GT(n, 10u);
        }
    }
}

TEST(Raster, ShadingOutputIsClamped) {
    // Out-of-range outputs are clamped; a NaN output counts as 0.
    recorder rec{{}, {2.0, -1.0, qnan, 0.5}};
    // The black background means the stored colour adds nothing under blend 2, so each byte shows
    // only the clamped output times its alpha.
    raster_owner o(2, 2, black, pinf);
    kr_raster_state s = plain_state();
    s.blend = 2; // source-alpha: the stored colour shows where the output counts
    const tri t = covering(2, 2);
    ASSERT_EQ(kr_raster_draw_shaded(&o.r, t.v, record_shade, &rec, &s), 0);
    EXPECT_EQ(rec.calls.size(), 4u);
    const std::uint8_t* px = o.px(1, 1);
    // Red 2.0 clamps to 1, scaled by alpha 0.5, giving byte 128. Green -1 and NaN blue both become
    // 0. Alpha is 0.5 x 0.5 = 0.25, giving byte 64.
    EXPECT_EQ(px[0], byte_of(1.0 * 0.5));
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
    EXPECT_EQ(px[3], byte_of(0.5 * 0.5));
}

// ---- Row bands on threads -------------------------------------------------------------

namespace {

// Parallel vectors indexed by triangle number, plus the texture and sampler that textured and
// varying draws use.
struct scene {
    std::vector<tri> tris;
    std::vector<kr_raster_state> states;
    std::vector<int> kinds; // 0 flat, 1 textured, 2 shaded, 3 four varyings, 4 eight
    std::vector<std::array<double, 24>> varyings;
    texture tex;
    kr_raster_sampler sampler;
};

// Output depends only on its inputs, so every band produces the same value for the same fragment.
void mix_shade(void*, double u, double v, const double colour[4], double out[4]) {
    out[0] = colour[0] * 0.5 + u * 0.5;
    out[1] = colour[1] * v;
    out[2] = 1 - colour[2];
    out[3] = colour[3];
}

void mix_varying(void* user, double u, double v, const double colour[4], const double var[8],
                 double out[4]) {
    // user is the scene, passed through draw_scene with const_cast because the callback pointer is
    // void *. Sampling uses the library's own kr_raster_sample.
    const auto* sc = static_cast<const scene*>(user);
    const kr_raster_image img = sc->tex.image();
    double t[4];
    kr_raster_sample(&img, &sc->sampler, u, v, t);
    for (int c = 0; c < 4; ++c) {
        // In the four-varying form, var[4] to var[7] arrive as 0.
        out[c] = colour[c] * t[c] * 0.5 + var[c] * 0.1 + var[c + 4] * 0.05;
    }
}

// Seeded, so the one-band and eight-band runs draw identical scenes. Corner positions range over
// -0.2 to 1.2 of each side, so many triangles are clipped. Every third triangle is large (0.6 w)
// and the others are about 6 pixels.
scene make_scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    scene sc;
    sc.tex = make_texture(4, 4);
    sc.sampler = {1, 2, 1};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> px(-0.2 * w, 1.2 * w);
    std::uniform_real_distribution<double> py(-0.2 * h, 1.2 * h);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> small(0, 99);
    for (int n = 0; n < 300; ++n) {
        tri t;
        const double cx = px(rng), cy = py(rng);
        const double size = n % 3 == 0 ? 0.6 * w : 6.0;
        for (auto& v : t.v) {
            v = vtx(cx + (unit(rng) - 0.5) * size, cy + (unit(rng) - 0.5) * size, unit(rng),
                    unit(rng) * 2 - 0.5, unit(rng) * 2 - 0.5, unit(rng), unit(rng), unit(rng),
                    unit(rng));
        }
        kr_raster_state s;
        kr_raster_default_state(&s);
        // Each random state stays within the ranges StateAndArgumentChecks accepts, so every draw
        // should return 0. Depth compare is 2 or 3, depth write is on about 80% of the time, blend
        // is 0 to 4, alpha compare is 7 about a quarter of the time and otherwise always-pass, and
        // cull is back-face about a third of the time.
        s.depth_compare = 2 + small(rng) % 2;
        s.depth_write = small(rng) % 5 != 0;
        s.blend = small(rng) % 5;
        for (auto& f : s.blend_factors) {
            f = static_cast<std::uint8_t>(small(rng) % 10);
        }
        s.alpha_compare = small(rng) % 4 == 0 ? 7 : 1;
        s.alpha_reference = static_cast<std::uint8_t>(small(rng));
        s.colour_mask = static_cast<std::uint8_t>(small(rng) % 8 == 0 ? small(rng) % 16 : 15);
        s.cull = small(rng) % 3 == 0 ? 1 : 0;
        std::array<double, 24> var;
        for (double& x : var) {
            x = unit(rng) * 4 - 2;
        }
        sc.tris.push_back(t);
        sc.states.push_back(s);
        // Kinds cycle 0 to 4, so each draw entry point gets 60 triangles.
        sc.kinds.push_back(n % 5);
        sc.varyings.push_back(var);
    }
    return sc;
}

// One cache line each: every draw updates its record's budget.
struct alignas(64) band_job {
    const scene* sc;
    kr_raster raster; // a copy sharing the buffers, with its own band
    // Left at -1 until the job runs, so a job that never ran fails the check in draw_in_bands.
    int result;
};

// Draws every triangle, in scene order, into the job's banded record and stops at the first
// non-zero result. Depth tests and blending depend on earlier draws, so each band must see the
// same sequence for its rows to match the single-band result.
int draw_scene(band_job* job) {
    const scene& sc = *job->sc;
    const kr_raster_image img = sc.tex.image();
    for (std::size_t n = 0; n < sc.tris.size(); ++n) {
        const kr_raster_vertex* v = sc.tris[n].v;
        const kr_raster_state* s = &sc.states[n];
        int rc = 0;
        switch (sc.kinds[n]) {
        case 0:
            rc = kr_raster_draw(&job->raster, v, nullptr, nullptr, s);
            break;
        case 1:
            rc = kr_raster_draw(&job->raster, v, &img, &sc.sampler, s);
            break;
        case 2:
            rc = kr_raster_draw_shaded(&job->raster, v, mix_shade, nullptr, s);
            break;
        case 3:
            rc = kr_raster_draw_varying(&job->raster, v, sc.varyings[n].data(), mix_varying,
                                        const_cast<scene*>(&sc), s);
            break;
        default:
            rc = kr_raster_draw_varying8(&job->raster, v, sc.varyings[n].data(), mix_varying,
                                         const_cast<scene*>(&sc), s);
            break;
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Thread entry. It always returns 0, and the draw result travels in job->result.
int band_entry(void* arg) {
    auto* job = static_cast<band_job*>(arg);
    job->result = draw_scene(job);
    return 0;
}

// Draws the scene in `bands` row bands: band 0 here, the others on threads. An
// empty band is skipped: an empty range would mean "no band" to the rasterizer.
bool draw_in_bands(const scene& sc, kr_raster& target, std::uint32_t bands) {
    std::vector<band_job> jobs(bands);
    std::vector<kr_thread*> threads(bands, nullptr);
    for (std::uint32_t k = 0; k < bands; ++k) {
        jobs[k].sc = &sc;
        jobs[k].raster = target;
        // For h = 7 and eight bands, the bounds k x 7 / 8 are 0, 0, 1, ..., 7. Band 0 is then [0,
        // 0), which is empty, and bands 1 to 7 get one row each. For one band the range is [0, h).
        jobs[k].raster.row_begin = k * target.height / bands;
        jobs[k].raster.row_end = (k + 1) * target.height / bands;
        jobs[k].result = -1;
    }
    bool ok = true;
    for (std::uint32_t k = 1; k < bands; ++k) {
        if (jobs[k].raster.row_begin == jobs[k].raster.row_end) {
            jobs[k].result = 0;
            continue;
        }
        threads[k] = kr_thread_create(band_entry, &jobs[k], "band", 0, -2);
        // A failed creation marks the run failed but still lets the other bands proceed.
        ok = ok && threads[k] != nullptr;
    }
    // Band 0 runs on the calling thread while the others run.
    if (jobs[0].raster.row_begin < jobs[0].raster.row_end) {
        band_entry(&jobs[0]);
    } else {
        jobs[0].result = 0;
    }
    for (std::uint32_t k = 1; k < bands; ++k) {
        // The join is written before && ok, so every thread is still joined after an earlier
        // failure.
        ok = kr_thread_join(threads[k]) == 0 && ok;
    }
    for (const band_job& j : jobs) {
        // A job still at -1 never ran and fails the run.
        ok = ok && j.result == 0;
    }
    return ok;
}

} // namespace

TEST(Raster, EightBandsOnEightThreadsMatchOneBand) {
    // 40 x 7 leaves band 0 empty with eight bands, and 33 x 8 gives each band one row.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{61, 53}, {40, 7}, {33, 8}};
    for (auto [w, h] : sizes) {
        const scene sc = make_scene(w, h, w * 1000 + h);
        const std::uint8_t bg[4] = {0x16, 0x1B, 0x24, 0xFF};
        raster_owner one(w, h, bg);
        raster_owner eight(w, h, bg);
        ASSERT_TRUE(draw_in_bands(sc, one.r, 1));
        ASSERT_TRUE(draw_in_bands(sc, eight.r, 8));
        EXPECT_TRUE(one.colour() == eight.colour()) << w << "x" << h;
        // Depths are compared byte for byte rather than by value.
        EXPECT_EQ(std::memcmp(one.r.depth, eight.r.depth, std::size_t{w} * h * sizeof(double)), 0)
            << w << "x" << h;
        // The scene really drew something and left some background.
        const auto c = one.colour();
        std::size_t changed = 0;
        for (std::size_t i = 0; i < c.size(); i += 4) {
            changed += std::memcmp(&c[i], bg, 4) != 0;
        }
        // More than half of the pixels must differ from the background.
        EXPECT_GT(changed, c.size() / 4 / 2);
    }
}
