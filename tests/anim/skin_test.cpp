/*
 * Tests the skinning module: world matrices from bone rest values or animated locals, affine
 * inverses, one-vertex skinning in the smooth, rigid and unskinned modes, posing every index of a
 * model, and baking a skinned model into its rest pose. Reference matrices are built here from
 * rotation, scaling and translation definitions, as three stored rows of four with an implied
 * fourth row (0, 0, 0, 1), and composed as T x Rz x Ry x Rx x S. Two small hand-built models and
 * one file written by the test BCH writer feed the cases, and each failure case checks that
 * outputs keep their preset values.
 */
#include "anim/skin.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/bch_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

using namespace kr_test;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// Large enough that a product with a coordinate of 2 leaves the doubles.
constexpr double huge = 1e308;
// Rest values are floats: a float pi/2 leaves about 4e-8 of cosine behind.
constexpr double float_tolerance = 1e-5;

using vec3 = std::array<double, 3>;

// Reference matrices, written out from their definitions.

kr_skin_matrix mat(std::initializer_list<double> values) {
    // Values fill the twelve elements in the order given, row by row, four per row.
    kr_skin_matrix m;
    int i = 0;
    for (double v : values) {
        m.m[i++] = v;
    }
    return m;
}

kr_skin_matrix translation(double x, double y, double z) {
    // The translation sits in the fourth element of each row.
    return mat({1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z});
}

kr_skin_matrix scaling(double x, double y, double z) {
    return mat({x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0});
}

// Right-handed turns: rot_z(pi / 2) sends x (1, 0, 0) to (0, 1, 0) and y to (-1, 0, 0), the same
// as quarter_z.
kr_skin_matrix rot_x(double a) {
    const double c = std::cos(a);
    const double s = std::sin(a);
    return mat({1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0});
}

kr_skin_matrix rot_y(double a) {
    const double c = std::cos(a);
    const double s = std::sin(a);
    // The sine signs sit the other way round from rot_x and rot_z, so a quarter turn about y sends
    // z to x.
    return mat({c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0});
}

kr_skin_matrix rot_z(double a) {
    const double c = std::cos(a);
    const double s = std::sin(a);
    return mat({c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0});
}

// A quarter turn about z, exactly.
const kr_skin_matrix quarter_z = mat({0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0});

// The 4 x 4 product with both fourth rows (0, 0, 0, 1).
kr_skin_matrix mul(const kr_skin_matrix& a, const kr_skin_matrix& b) {
    kr_skin_matrix r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            // b's implied fourth row is (0, 0, 0, 1), so only the translation column picks up a's
            // own translation; the loop over k covers b's three stored rows.
            double sum = j == 3 ? a.m[4 * i + 3] : 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += a.m[4 * i + k] * b.m[4 * k + j];
            }
            r.m[4 * i + j] = sum;
        }
    }
    return r;
}

kr_skin_matrix transpose_linear(const kr_skin_matrix& a) {
    // Only the 3 x 3 linear part is written, which for a pure rotation is its inverse.
    kr_skin_matrix r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.m[4 * i + j] = a.m[4 * j + i];
        }
    }
    return r;
}

vec3 apply(const kr_skin_matrix& a, const vec3& p) {
    vec3 r{};
    for (int i = 0; i < 3; ++i) {
        // A point transform: the fourth element of each row adds the translation.
        r[i] = a.m[4 * i] * p[0] + a.m[4 * i + 1] * p[1] + a.m[4 * i + 2] * p[2] + a.m[4 * i + 3];
    }
    return r;
}

void expect_matrix(const kr_skin_matrix& actual, const kr_skin_matrix& expected, double tolerance) {
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << "element " << i;
    }
}

void expect_vec(const double* actual, const vec3& expected, double tolerance) {
    for (int e = 0; e < 3; ++e) {
        EXPECT_NEAR(actual[e], expected[e], tolerance) << "component " << e;
    }
}

void expect_vec(const float* actual, const vec3& expected, double tolerance) {
    for (int e = 0; e < 3; ++e) {
        EXPECT_NEAR(actual[e], expected[e], tolerance) << "component " << e;
    }
}

bool same_matrix(const kr_skin_matrix& a, const kr_skin_matrix& b) {
    // Bitwise, so preset-value checks need no tolerance and also notice a NaN written into the
    // output.
    return std::memcmp(a.m, b.m, sizeof a.m) == 0;
}

kr_bch_bone bone(int parent, vec3 t = {}, vec3 r = {}, vec3 s = {1, 1, 1}) {
    // A bone with the given parent, rest values narrowed to floats and an identity inverse bind,
    // so a world matrix skins its vertices with no bind applied.
    kr_bch_bone b;
    b.parent = parent;
    for (int e = 0; e < 3; ++e) {
        b.translation[e] = static_cast<float>(t[e]);
        b.rotation[e] = static_cast<float>(r[e]);
        b.scale[e] = static_cast<float>(s[e]);
    }
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::copy(identity, identity + 12, b.inverse_bind);
    return b;
}

void set_inverse_bind(kr_bch_bone& b, const kr_skin_matrix& m) {
    for (int i = 0; i < 12; ++i) {
        // Narrowed to float, as the bone record stores it.
        b.inverse_bind[i] = static_cast<float>(m.m[i]);
    }
}

kr_skin_local local(vec3 t, vec3 r, vec3 s) {
    kr_skin_local l;
    for (int e = 0; e < 3; ++e) {
        l.translation[e] = static_cast<float>(t[e]);
        l.rotation[e] = static_cast<float>(r[e]);
        l.scale[e] = static_cast<float>(s[e]);
    }
    return l;
}

// The local matrix of rest or animated values, T x Rz x Ry x Rx x S, from the
// very floats the module receives.
kr_skin_matrix expected_local(const float t[3], const float r[3], const float s[3]) {
    // Evaluated innermost first, so scale acts before the x, y and z turns and translation comes
    // last.
    return mul(translation(t[0], t[1], t[2]),
               mul(rot_z(r[2]), mul(rot_y(r[1]), mul(rot_x(r[0]), scaling(s[0], s[1], s[2])))));
}

// ---------------------------------------------------------------------------
// World matrices

TEST(SkinWorld, RootBoneIsItsLocalMatrix) {
    struct row {
        const char* name;
        vec3 t, r, s;
        kr_skin_matrix expected; // empty: the product of elementary matrices
    };
    // In quarter_z_scaled the scale (2, 3, 4) makes x (2, 0, 0) and y (0, 3, 0); the turn sends
    // them to (0, 2, 0) and (-3, 0, 0), the first two columns, and the translation fills the last.
    const std::vector<row> rows = {
        // A quarter turn about z with a scale: scale first, then x goes to y.
        {"quarter_z_scaled",
         {5, 6, 7},
         {0, 0, pi / 2},
         {2, 3, 4},
         mat({0, -3, 0, 5, 2, 0, 0, 6, 0, 0, 4, 7})},
        {"general", {1.5, -2, 0.25}, {0.3, -0.7, 1.1}, {1.5, 0.5, 2}, {}},
        {"x_before_y", {0, 0, 0}, {pi / 2, pi / 2, 0}, {1, 1, 1}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const kr_bch_bone b = bone(-1, r.t, r.r, r.s);
        kr_skin_matrix world;
        ASSERT_EQ(kr_skin_rest_world(&b, 1, &world), 1);
        const kr_skin_matrix reference = expected_local(b.translation, b.rotation, b.scale);
        // A written matrix holds exact cosines, so it only matches the float angle within
        // float_tolerance; the reference product uses the same floats as the module and must agree
        // to 1e-12.
        const bool written = std::any_of(std::begin(r.expected.m), std::end(r.expected.m),
                                         [](double v) { return v != 0; });
        expect_matrix(world, written ? r.expected : reference, written ? float_tolerance : 1e-12);
    }

    // Rotating x by a quarter turn first sends y to z, and the y turn then sends z
    // to x; the other order would leave y at z.
    const kr_bch_bone b = bone(-1, {}, {pi / 2, pi / 2, 0});
    kr_skin_matrix world;
    ASSERT_EQ(kr_skin_rest_world(&b, 1, &world), 1);
    const vec3 y = apply(world, {0, 1, 0});
    expect_vec(y.data(), {1, 0, 0}, float_tolerance);
}

TEST(SkinWorld, ChildrenComposeWithTheirParents) {
    // Bone 3 is a second child of the root, so both the chain 0, 1, 2 and a sibling branch are
    // composed.
    const kr_bch_bone bones[4] = {
        bone(-1, {1, 0, 0}, {0, 0, pi / 2}),
        bone(0, {0, 2, 0}),
        bone(1, {0, 0, 1}, {0, 0, 0}, {2, 2, 2}),
        bone(0, {0, 0, 3}, {0.4, 0.2, -0.5}, {1, 0.5, 1}),
    };
    kr_skin_matrix world[4];
    ASSERT_EQ(kr_skin_rest_world(bones, 4, world), 1);

    // The child's origin: (1, 0, 0) plus the quarter-turned (0, 2, 0).
    const vec3 origin = apply(world[1], {0, 0, 0});
    expect_vec(origin.data(), {-1, 0, 0}, float_tolerance);
    // The grandchild scales by 2 after its parents' turn: its x axis points along y.
    const vec3 x = apply(world[2], {1, 0, 0});
    expect_vec(x.data(), {-1, 2, 1}, float_tolerance);

    kr_skin_matrix expected[4];
    for (int i = 0; i < 4; ++i) {
        const kr_skin_matrix l =
            expected_local(bones[i].translation, bones[i].rotation, bones[i].scale);
        // Parents come before children, so expected[parent] is already filled when a child needs
        // it.
        expected[i] = bones[i].parent < 0 ? l : mul(expected[bones[i].parent], l);
        SCOPED_TRACE(i);
        expect_matrix(world[i], expected[i], 1e-12);
    }
}

TEST(SkinWorld, LocalsReplaceRestValues) {
    // Rest values far from the locals, so any use of them instead of the locals would show.
    kr_bch_bone bones[2] = {bone(-1, {9, 9, 9}, {1, 1, 1}, {5, 5, 5}), bone(0, {7, 7, 7})};
    const kr_skin_local locals[2] = {local({0, 1, 0}, {0, 0, pi / 2}, {1, 1, 1}),
                                     local({3, 0, 0}, {0.2, 0.1, 0}, {1, 2, 1})};
    kr_skin_matrix world[2];
    ASSERT_EQ(kr_skin_world_from_locals(bones, 2, locals, world), 1);
    const kr_skin_matrix w0 =
        expected_local(locals[0].translation, locals[0].rotation, locals[0].scale);
    expect_matrix(world[0], w0, 1e-12);
    expect_matrix(
        world[1],
        mul(w0, expected_local(locals[1].translation, locals[1].rotation, locals[1].scale)), 1e-12);
    // Local 1's T(3, 0, 0) puts the origin at (3, 0, 0); bone 0's quarter turn makes it (0, 3, 0)
    // and its T(0, 1, 0) gives (0, 4, 0).
    const vec3 origin = apply(world[1], {0, 0, 0});
    expect_vec(origin.data(), {0, 4, 0}, float_tolerance);
}

TEST(SkinWorld, ParentsMustPrecedeTheirChildren) {
    struct row {
        const char* name;
        std::int32_t parent; // of bone 2
        int result;
    };
    // A parent is valid only when it is -1 or an index below the bone's own, so bone 2 accepts -1,
    // 0 and 1 and rejects 2, 3, -2 and 99.
    const row rows[] = {
        {"root", -1, 1}, {"earlier", 0, 1},          {"previous", 1, 1},   {"itself", 2, 0},
        {"later", 3, 0}, {"below_minus_one", -2, 0}, {"far_later", 99, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kr_bch_bone bones[4] = {bone(-1, {1, 0, 0}), bone(0), bone(r.parent), bone(-1)};
        // Zeroed locals have zero scale, which is still finite, so the parent alone decides the
        // locals variant's result.
        const kr_skin_local locals[4] = {};
        kr_skin_matrix sentinel = translation(42, 42, 42);
        kr_skin_matrix world[4] = {sentinel, sentinel, sentinel, sentinel};
        EXPECT_EQ(kr_skin_rest_world(bones, 4, world), r.result);
        if (r.result == 0) {
            // Checked before anything is written.
            for (const kr_skin_matrix& w : world) {
                EXPECT_TRUE(same_matrix(w, sentinel));
            }
        }
        // The same parent rule holds when locals replace the rest values.
        EXPECT_EQ(kr_skin_world_from_locals(bones, 4, locals, world), r.result);
    }
}

TEST(SkinWorld, ArgumentsAndNonFiniteResults) {
    const kr_bch_bone b = bone(-1);
    const kr_skin_local l = local({}, {}, {1, 1, 1});
    kr_skin_matrix world;
    // A count of zero succeeds even with every pointer null.
    EXPECT_EQ(kr_skin_rest_world(nullptr, 0, nullptr), 1);
    EXPECT_EQ(kr_skin_world_from_locals(nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(kr_skin_rest_world(nullptr, 1, &world), 0);
    EXPECT_EQ(kr_skin_rest_world(&b, 1, nullptr), 0);
    EXPECT_EQ(kr_skin_world_from_locals(nullptr, 1, &l, &world), 0);
    EXPECT_EQ(kr_skin_world_from_locals(&b, 1, nullptr, &world), 0);
    EXPECT_EQ(kr_skin_world_from_locals(&b, 1, &l, nullptr), 0);

    const float inf = std::numeric_limits<float>::infinity();
    kr_bch_bone nan_scale = bone(-1);
    nan_scale.scale[1] = std::numeric_limits<float>::quiet_NaN();
    // A non-finite rest or animated value fails the whole call.
    EXPECT_EQ(kr_skin_rest_world(&nan_scale, 1, &world), 0);
    kr_skin_local inf_rotation = l;
    inf_rotation.rotation[0] = inf;
    EXPECT_EQ(kr_skin_world_from_locals(&b, 1, &inf_rotation, &world), 0);

    // Every scale is a finite float, but the chain's product leaves the doubles.
    std::vector<kr_bch_bone> chain;
    for (int i = 0; i < 10; ++i) {
        // Bone i hangs below bone i - 1, so world scales multiply: eight bones reach 1e304, within
        // the doubles' maximum near 1.8e308, while a ninth would reach 1e342 and overflow.
        chain.push_back(bone(i - 1, {}, {}, {1e38, 1e38, 1e38}));
    }
    std::vector<kr_skin_matrix> worlds(chain.size());
    EXPECT_EQ(kr_skin_rest_world(chain.data(), 8, worlds.data()), 1);
    EXPECT_EQ(kr_skin_rest_world(chain.data(), 10, worlds.data()), 0);
}

// ---------------------------------------------------------------------------
// Affine inverse

TEST(SkinInverse, KnownInverses) {
    // T(t) x R inverts to T(-R^-1 t) x R^-1, and R^-1 is R's transpose.
    const kr_skin_matrix r = mul(rot_z(0.4), rot_x(-1.2));
    const vec3 t = {3, -2, 5};
    const kr_skin_matrix rt = transpose_linear(r);
    const vec3 back = apply(rt, t);
    // The reference inverse: the rotation's transpose, after a translation by the rotated-back t
    // negated.
    const kr_skin_matrix expected_rigid = mul(translation(-back[0], -back[1], -back[2]), rt);

    // No closed-form inverse is written for this shear, so only its products with the identity are
    // checked.
    const kr_skin_matrix sheared = mat({2, 1, 0, 4, 0, 3, -1, 1, 0.5, 0, 1, -2});

    struct row {
        const char* name;
        kr_skin_matrix m;
        kr_skin_matrix expected; // empty: only M x M^-1 = I is checked
    };
    // For T(1, 1, 1) x S(2, 4, 0.5) the inverse is S(0.5, 0.25, 2) x T(-1, -1, -1), whose
    // translation column is (-0.5, -0.25, -2).
    const std::vector<row> rows = {
        {"rigid", mul(translation(t[0], t[1], t[2]), r), expected_rigid},
        {"scale", mul(translation(1, 1, 1), scaling(2, 4, 0.5)),
         mat({0.5, 0, 0, -0.5, 0, 0.25, 0, -0.25, 0, 0, 2, -2})},
        {"identity", translation(0, 0, 0), translation(0, 0, 0)},
        {"sheared", sheared, {}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        kr_skin_matrix inverse;
        ASSERT_EQ(kr_skin_affine_inverse(&c.m, &inverse), 1);
        if (std::any_of(std::begin(c.expected.m), std::end(c.expected.m),
                        [](double v) { return v != 0; })) {
            expect_matrix(inverse, c.expected, 1e-12);
        }
        // translation(0, 0, 0) is the identity; checking both orders catches a result that only
        // inverts on one side.
        expect_matrix(mul(c.m, inverse), translation(0, 0, 0), 1e-12);
        expect_matrix(mul(inverse, c.m), translation(0, 0, 0), 1e-12);
    }

    // The output may be the input.
    kr_skin_matrix in_place = sheared;
    // The input is read while the output is written, and the result must still be the true
    // inverse.
    ASSERT_EQ(kr_skin_affine_inverse(&in_place, &in_place), 1);
    expect_matrix(mul(sheared, in_place), translation(0, 0, 0), 1e-12);
}

TEST(SkinInverse, SingularAndNonFiniteFail) {
    struct row {
        const char* name;
        kr_skin_matrix m;
    };
    // dependent_rows has a second row twice the first, so its determinant is zero;
    // determinant_overflow has a determinant of 1e600, past the doubles; inverse_overflow has a
    // finite determinant of 1e-200, but its inverse's translation would be -1e200 / 1e-200 =
    // -1e400.
    const std::vector<row> rows = {
        {"zero_scale", mul(translation(1, 2, 3), scaling(1, 0, 1))},
        {"dependent_rows", mat({1, 2, 3, 0, 2, 4, 6, 0, 0, 1, 1, 0})},
        {"nan_linear", mat({1, 0, 0, 0, 0, nan_value, 0, 0, 0, 0, 1, 0})},
        {"nan_translation", translation(0, nan_value, 0)},
        {"determinant_overflow", scaling(1e200, 1e200, 1e200)},
        {"inverse_overflow", mat({1e-200, 0, 0, 1e200, 0, 1, 0, 0, 0, 0, 1, 0})},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const kr_skin_matrix sentinel = translation(42, 42, 42);
        kr_skin_matrix inverse = sentinel;
        EXPECT_EQ(kr_skin_affine_inverse(&c.m, &inverse), 0);
        // A failure leaves the output bit for bit as it was.
        EXPECT_TRUE(same_matrix(inverse, sentinel));
    }
    kr_skin_matrix m = translation(0, 0, 0);
    EXPECT_EQ(kr_skin_affine_inverse(nullptr, &m), 0);
    EXPECT_EQ(kr_skin_affine_inverse(&m, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Skinning one vertex

// One vertex, one mesh and one smooth submesh of twenty slots over four bones:
// slots 0..3 name bones 0..3, slot 19 names bone 3, the others bone 0. Bone 0's
// inverse bind is T(1, 0, 0); the others' are the identity.
kr_bch_model vertex_model() {
    kr_bch_model m;
    m.bones = {bone(-1), bone(-1), bone(-1), bone(-1)};
    // Only bone 0 carries a bind, so only smooth skinning through bone 0 shows it.
    set_inverse_bind(m.bones[0], translation(1, 0, 0));
    m.bone_count = 4;
    m.positions = {1, 2, 3};
    m.normals = {0, 1, 0};
    m.texcoords = {0, 0};
    m.colours = {1, 1, 1, 1};
    // The vertex's four influences name slots 0..3, with all weight on slot 0.
    m.bone_indices = {0, 1, 2, 3};
    m.bone_weights = {1, 0, 0, 0};
    m.vertex_count = 1;
    m.indices = {0};
    m.index_count = 1;
    kr_bch_mesh mesh;
    mesh.vertex_count = 1;
    mesh.index_count = 1;
    mesh.submesh_count = 1;
    mesh.bone_weight_components = 4;
    m.meshes = {mesh};
    m.mesh_count = 1;
    kr_bch_submesh sub;
    sub.index_count = 1;
    // Mode 1 is the smooth mode in these tests; 2 is rigid, 0 unskinned, and 3 fails.
    sub.skinning_mode = 1;
    // Twenty slots make 19 the last valid slot.
    sub.bone_count = 20;
    for (std::uint16_t s = 0; s < 4; ++s) {
        sub.bones[s] = s;
    }
    sub.bones[19] = 3;
    m.submeshes = {sub};
    m.submesh_count = 1;
    return m;
}

// The bones' world matrices the vertex tests skin against. With the vertex at
// p = (1, 2, 3), the smooth palette entries move it to
//   bone 0: quarter_z x T(1, 0, 0) -> (-2, 2, 3)
//   bone 1: T(10, 0, 0)            -> (11, 2, 3)
//   bone 2: S(2, 2, 2)             -> (2, 4, 6)
//   bone 3: T(0, 0, -5)            -> (1, 2, -2)
// and the normal n = (0, 1, 0) to (-1, 0, 0), n, 2n and n.
const std::array<kr_skin_matrix, 4> vertex_worlds = {quarter_z, translation(10, 0, 0),
                                                     scaling(2, 2, 2), translation(0, 0, -5)};

int skin(const kr_bch_model& m, const kr_skin_matrix* worlds, double* p, double* n,
         std::uint32_t vertex = 0) {
    // Always skins through mesh 0 and submesh 0 of the model.
    return kr_skin_vertex(&m, &m.meshes[0], &m.submeshes[0], worlds, vertex, p, n);
}

TEST(SkinVertex, SmoothInfluences) {
    struct row {
        const char* name;
        std::array<std::uint8_t, 4> indices;
        std::array<float, 4> weights;
        std::uint32_t components;
        vec3 position;
        vec3 normal; // weighted, not renormalised
    };
    // Each row replaces vertex 0's indices, weights and component count; average_of_two is 0.5
    // (-2, 2, 3) + 0.5 (11, 2, 3) = (4.5, 2, 3). An index of 25, past the twenty slots, is
    // expected to skin like slot 19.
    const row rows[] = {
        {"first_bone_alone", {0, 1, 2, 3}, {1, 0, 0, 0}, 4, {-2, 2, 3}, {-1, 0, 0}},
        {"average_of_two", {0, 1, 2, 3}, {0.5f, 0.5f, 0, 0}, 4, {4.5, 2, 3}, {-0.5, 0.5, 0}},
        {"index_25_is_slot_19", {25, 1, 2, 3}, {1, 0, 0, 0}, 4, {1, 2, -2}, {0, 1, 0}},
        // 0.5 (-2, 2, 3) + 0.25 (11, 2, 3) + 0.25 (1, 2, -2), influence 2 skipped.
        {"fourth_without_third",
         {0, 1, 2, 3},
         {0.5f, 0.25f, 0, 0.25f},
         4,
         {2, 2, 1.75},
         {-0.5, 0.5, 0}},
        // Three declared components: the fourth weight never counts.
        {"three_components",
         {0, 1, 2, 3},
         {0.5f, 0.25f, 0, 0.25f},
         3,
         {1.75, 1.5, 2.25},
         {-0.5, 0.25, 0}},
        // 0.25 (-2, 2, 3) + 0.25 (11, 2, 3) + 0.5 (2, 4, 6).
        {"three_influences",
         {0, 1, 2, 3},
         {0.25f, 0.25f, 0.5f, 0},
         3,
         {3.25, 3, 4.5},
         {-0.25, 1.25, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kr_bch_model m = vertex_model();
        std::copy(r.indices.begin(), r.indices.end(), m.bone_indices.begin());
        std::copy(r.weights.begin(), r.weights.end(), m.bone_weights.begin());
        // The component count decides how many of the four weights take part.
        m.meshes[0].bone_weight_components = r.components;
        double p[3];
        double n[3];
        ASSERT_EQ(skin(m, vertex_worlds.data(), p, n), 1);
        expect_vec(p, r.position, 1e-12);
        expect_vec(n, r.normal, 1e-12);
    }
}

TEST(SkinVertex, RigidAndUnskinnedUseOneBoneWithoutInverseBind) {
    struct row {
        const char* name;
        std::uint32_t mode;
        std::uint8_t first_index;
        vec3 position;
        vec3 normal;
    };
    // Rigid and unskinned vertices use one bone's world matrix alone, so bone 0's T(1, 0, 0) bind
    // never applies; unskinned uses bone 0 whatever the first index says, and index 30 is expected
    // to resolve to slot 19 like 25.
    const row rows[] = {
        // quarter_z alone: (1, 2, 3) -> (-2, 1, 3).
        {"rigid_bone_0", 2, 0, {-2, 1, 3}, {-1, 0, 0}},
        {"rigid_bone_1", 2, 1, {11, 2, 3}, {0, 1, 0}},
        {"rigid_index_30_is_slot_19", 2, 30, {1, 2, -2}, {0, 1, 0}},
        {"none_ignores_indices", 0, 3, {-2, 1, 3}, {-1, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kr_bch_model m = vertex_model();
        m.submeshes[0].skinning_mode = r.mode;
        m.bone_indices[0] = r.first_index;
        m.bone_weights = {0.25f, 0.25f, 0.25f, 0.25f}; // ignored: the weight is 1
        double p[3];
        double n[3];
        ASSERT_EQ(skin(m, vertex_worlds.data(), p, n), 1);
        expect_vec(p, r.position, 1e-12);
        expect_vec(n, r.normal, 1e-12);
    }
}

TEST(SkinVertex, InfluencesThatDoNotApplyAreNotChecked) {
    // Only slots 0 and 1 exist; influence 2 has no weight and influence 3 is not
    // declared, so their slots 7 never need to.
    kr_bch_model m = vertex_model();
    m.submeshes[0].bone_count = 2;
    // Influence 2 names slot 7 with zero weight, and influence 3 names slot 7 beyond the three
    // declared components.
    m.bone_indices = {0, 1, 7, 7};
    m.bone_weights = {1, 0, 0, 0.5f};
    m.meshes[0].bone_weight_components = 3;
    double p[3];
    double n[3];
    ASSERT_EQ(skin(m, vertex_worlds.data(), p, n), 1);
    expect_vec(p, {-2, 2, 3}, 1e-12);
}

TEST(SkinVertex, Failures) {
    struct row {
        const char* name;
        std::function<void(kr_bch_model&, std::array<kr_skin_matrix, 4>&, std::uint32_t&)> change;
    };
    // Each row breaks one precondition of the default vertex; the outputs preset to 7 must come
    // back unchanged.
    const row rows[] = {
        {"mode_3", [](auto& m, auto&, auto&) { m.submeshes[0].skinning_mode = 3; }},
        {"vertex_past_mesh", [](auto&, auto&, auto& v) { v = 1; }},
        {"vertex_past_arrays",
         [](auto& m, auto&, auto& v) {
             // The mesh claims two vertices while the arrays hold one.
             m.meshes[0].vertex_count = 2;
             v = 1;
         }},
        {"mesh_first_vertex_past_arrays",
         [](auto& m, auto&, auto&) { m.meshes[0].first_vertex = 1; }},
        {"normals_too_short", [](auto& m, auto&, auto&) { m.normals.resize(2); }},
        {"no_bone_indices", [](auto& m, auto&, auto&) { m.bone_indices.clear(); }},
        {"no_bone_weights", [](auto& m, auto&, auto&) { m.bone_weights.clear(); }},
        // Influence 1 always applies, even without weight.
        {"second_slot_past_bone_count",
         [](auto& m, auto&, auto&) { m.submeshes[0].bone_count = 1; }},
        {"third_slot_past_bone_count",
         [](auto& m, auto&, auto&) {
             // Slot 2 now carries weight 0.25, so it applies and lies past the two slots.
             m.submeshes[0].bone_count = 2;
             m.bone_weights = {0.5f, 0.25f, 0.25f, 0};
         }},
        {"fourth_slot_past_bone_count",
         [](auto& m, auto&, auto&) {
             // Weight moves to the fourth influence, whose slot 3 lies past the three slots.
             m.submeshes[0].bone_count = 3;
             m.bone_weights = {0.5f, 0.25f, 0, 0.25f};
         }},
        {"unskinned_without_slots",
         [](auto& m, auto&, auto&) {
             // An unskinned submesh still needs slot 0 to name its bone.
             m.submeshes[0].skinning_mode = 0;
             m.submeshes[0].bone_count = 0;
         }},
        {"palette_bone_past_model", [](auto& m, auto&, auto&) { m.submeshes[0].bones[1] = 4; }},
        {"palette_bone_past_bone_array", [](auto& m, auto&, auto&) { m.bones.resize(1); }},
        // The palette source holds only bone_count matrices.
        {"palette_bone_past_bone_count", [](auto& m, auto&, auto&) { m.bone_count = 1; }},
        {"nan_world", [](auto&, auto& w, auto&) { w[1].m[3] = nan_value; }},
        {"overflowing_world", [](auto&, auto& w, auto&) { w[0] = scaling(huge, huge, huge); }},
        {"overflowing_normal",
         [](auto& m, auto& w, auto&) {
             // Zero positions keep the position finite, so only the normal's 1e10 x 1e308
             // overflows.
             m.positions = {0, 0, 0};
             w[0] = scaling(huge, huge, huge);
             m.normals = {0, 1e10, 0};
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kr_bch_model m = vertex_model();
        std::array<kr_skin_matrix, 4> worlds = vertex_worlds;
        std::uint32_t vertex = 0;
        r.change(m, worlds, vertex);
        double p[3] = {7, 7, 7};
        double n[3] = {7, 7, 7};
        EXPECT_EQ(skin(m, worlds.data(), p, n, vertex), 0);
        // Tolerance 0: a failure must not touch the outputs.
        expect_vec(p, {7, 7, 7}, 0);
        expect_vec(n, {7, 7, 7}, 0);
    }

    const kr_bch_model m = vertex_model();
    double p[3];
    double n[3];
    const kr_skin_matrix* w = vertex_worlds.data();
    // Each null argument fails on its own.
    EXPECT_EQ(kr_skin_vertex(nullptr, &m.meshes[0], &m.submeshes[0], w, 0, p, n), 0);
    EXPECT_EQ(kr_skin_vertex(&m, nullptr, &m.submeshes[0], w, 0, p, n), 0);
    EXPECT_EQ(kr_skin_vertex(&m, &m.meshes[0], nullptr, w, 0, p, n), 0);
    EXPECT_EQ(kr_skin_vertex(&m, &m.meshes[0], &m.submeshes[0], nullptr, 0, p, n), 0);
    EXPECT_EQ(kr_skin_vertex(&m, &m.meshes[0], &m.submeshes[0], w, 0, nullptr, n), 0);
    EXPECT_EQ(kr_skin_vertex(&m, &m.meshes[0], &m.submeshes[0], w, 0, p, nullptr), 0);
}

TEST(SkinVertex, ModelWithoutNormalsSkinsAZeroNormal) {
    kr_bch_model m = vertex_model();
    // Empty normals skin a zero normal, unlike normals that are present but short, which fail.
    m.normals.clear();
    double p[3];
    double n[3];
    ASSERT_EQ(skin(m, vertex_worlds.data(), p, n), 1);
    expect_vec(p, {-2, 2, 3}, 1e-12);
    expect_vec(n, {0, 0, 0}, 0);
}

// ---------------------------------------------------------------------------
// Posing every index and baking the rest pose

// Three vertices in two meshes and three submeshes:
//   mesh 0 (vertices 0..1, index positions 0..3)
//     submesh 0: rigid on bone 1, indices 0 1
//     submesh 1: unskinned on bone 0, indices 1 0
//   mesh 1 (vertex 2, index positions 4..5)
//     submesh 2: smooth on bones 2 and 3, indices 2 2
// The bones' rest values give the world matrices of pose_worlds.
kr_bch_model pose_model() {
    kr_bch_model m;
    // Rest values that give pose_worlds within float: bone 0 a quarter turn about z, bone 1 T(10,
    // 0, 0), bone 2 S(2, 2, 2), bone 3 T(0, 0, -5).
    m.bones = {bone(-1, {}, {0, 0, pi / 2}), bone(-1, {10, 0, 0}), bone(-1, {}, {}, {2, 2, 2}),
               bone(-1, {0, 0, -5})};
    set_inverse_bind(m.bones[0], translation(100, 0, 0)); // unused outside smooth mode
    // Vertex 2's smooth half on bone 2 goes through this bind: (1, 1, 2) becomes (1, 1, 3), then
    // (2, 2, 6).
    set_inverse_bind(m.bones[2], translation(0, 0, 1));
    m.bone_count = 4;
    m.positions = {1, 2, 3, 0, 0, 1, 1, 1, 2};
    // Vertex 0's normal (0, 0, 2) is expected back at unit length, (0, 0, 1); vertex 2's normal is
    // zero.
    m.normals = {0, 0, 2, 1, 0, 0, 0, 0, 0};
    m.texcoords = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    m.colours = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0.5f};
    // Four indices per vertex; vertex 2's pair (0, 1) names its submesh's slots 0 and 1, bones 2
    // and 3.
    m.bone_indices = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    m.bone_weights = {1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0};
    // Filled so that baking's clearing of the registers shows.
    m.input_registers.assign(3 * kr_bch_input_register_count * 4, 1.0f);
    m.vertex_count = 3;
    m.indices = {0, 1, 1, 0, 2, 2};
    m.index_count = 6;

    kr_bch_mesh a;
    a.first_vertex = 0;
    a.vertex_count = 2;
    a.first_index = 0;
    a.index_count = 4;
    a.first_submesh = 0;
    a.submesh_count = 2;
    a.bone_weight_components = 4;
    kr_bch_mesh b;
    b.first_vertex = 2;
    b.vertex_count = 1;
    b.first_index = 4;
    b.index_count = 2;
    b.first_submesh = 2;
    b.submesh_count = 1;
    // Mesh 1 declares two weight components, so only vertex 2's first two weights count.
    b.bone_weight_components = 2;
    m.meshes = {a, b};
    m.mesh_count = 2;

    kr_bch_submesh s0;
    s0.first_index = 0;
    s0.index_count = 2;
    s0.skinning_mode = 2;
    s0.bone_count = 1;
    s0.bones[0] = 1;
    kr_bch_submesh s1;
    s1.first_index = 2;
    s1.index_count = 2;
    s1.skinning_mode = 0;
    s1.bone_count = 1;
    s1.bones[0] = 0;
    kr_bch_submesh s2;
    s2.first_index = 4;
    s2.index_count = 2;
    s2.skinning_mode = 1;
    s2.bone_count = 2;
    s2.bones[0] = 2;
    s2.bones[1] = 3;
    m.submeshes = {s0, s1, s2};
    m.submesh_count = 3;
    return m;
}

// The same matrices as vertex_worlds, the exact form of what pose_model's rest values give.
const std::array<kr_skin_matrix, 4> pose_worlds = {quarter_z, translation(10, 0, 0),
                                                   scaling(2, 2, 2), translation(0, 0, -5)};

// Per index position: the skinned position and unit normal.
//   0: vertex 0 on bone 1            (1, 2, 3) + (10, 0, 0)
//   1: vertex 1 on bone 1            (0, 0, 1) + (10, 0, 0)
//   2: vertex 1 turned by bone 0     (0, 0, 1); normal (1, 0, 0) -> (0, 1, 0)
//   3: vertex 0 turned by bone 0     (1, 2, 3) -> (-2, 1, 3)
//   4, 5: vertex 2, half S(2) x T(0, 0, 1) and half T(0, 0, -5):
//         0.5 (2, 2, 6) + 0.5 (1, 1, -3); its zero normal stays zero
// No position lies below z = 1.
const vec3 posed_positions[6] = {{11, 2, 3}, {10, 0, 1},      {0, 0, 1},
                                 {-2, 1, 3}, {1.5, 1.5, 1.5}, {1.5, 1.5, 1.5}};
const vec3 posed_normals[6] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}};

TEST(SkinPose, SkinsEveryIndexAtItsPosition) {
    const kr_bch_model m = pose_model();
    // Six index positions of three floats each, preset to 7 so untouched entries would show.
    std::vector<float> positions(18, 7.0f);
    std::vector<float> normals(18, 7.0f);
    ASSERT_EQ(kr_skin_pose_indices(&m, pose_worlds.data(), positions.data(), normals.data()), 1);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        // The outputs are floats, hence 1e-6.
        expect_vec(&positions[3 * k], posed_positions[k], 1e-6);
        expect_vec(&normals[3 * k], posed_normals[k], 1e-6);
    }
}

TEST(SkinPose, AnyFailureLeavesTheOutputsAlone) {
    struct row {
        const char* name;
        std::function<void(kr_bch_model&, std::array<kr_skin_matrix, 4>&)> change;
    };
    // index_below_mesh points mesh 1 at vertex 1, which belongs to mesh 0; submesh_past_index_list
    // asks for index positions 4..6 from a list of six; position_past_float_range moves vertices
    // by 1e39, above the float maximum near 3.4e38.
    const row rows[] = {
        // The last vertex's second slot is past its submesh's two bones.
        {"slot_past_bone_count", [](auto& m, auto&) { m.bone_indices[9] = 2; }},
        {"index_below_mesh", [](auto& m, auto&) { m.indices[5] = 1; }},
        {"index_past_mesh", [](auto& m, auto&) { m.indices[5] = 3; }},
        {"submesh_past_index_list", [](auto& m, auto&) { m.submeshes[2].index_count = 3; }},
        {"submesh_past_index_count",
         [](auto& m, auto&) {
             m.indices.push_back(2);
             m.submeshes[2].index_count = 3;
         }},
        {"mesh_submeshes_past_list", [](auto& m, auto&) { m.meshes[1].submesh_count = 2; }},
        {"mesh_count_past_list", [](auto& m, auto&) { m.mesh_count = 3; }},
        {"nan_world", [](auto&, auto& w) { w[3].m[0] = nan_value; }},
        // A finite double that no float can hold.
        {"position_past_float_range", [](auto&, auto& w) { w[1] = translation(1e39, 0, 0); }},
        {"no_bone_weights", [](auto& m, auto&) { m.bone_weights.clear(); }},
        {"no_bone_indices", [](auto& m, auto&) { m.bone_indices.clear(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kr_bch_model m = pose_model();
        std::array<kr_skin_matrix, 4> worlds = pose_worlds;
        r.change(m, worlds);
        std::vector<float> positions(18, 7.0f);
        std::vector<float> normals(18, 7.0f);
        EXPECT_EQ(kr_skin_pose_indices(&m, worlds.data(), positions.data(), normals.data()), 0);
        // All or nothing: no partial output survives a failure.
        EXPECT_EQ(positions, std::vector<float>(18, 7.0f));
        EXPECT_EQ(normals, std::vector<float>(18, 7.0f));
    }

    const kr_bch_model m = pose_model();
    float out[18];
    EXPECT_EQ(kr_skin_pose_indices(nullptr, pose_worlds.data(), out, out), 0);
    EXPECT_EQ(kr_skin_pose_indices(&m, nullptr, out, out), 0);
    EXPECT_EQ(kr_skin_pose_indices(&m, pose_worlds.data(), nullptr, out), 0);
    EXPECT_EQ(kr_skin_pose_indices(&m, pose_worlds.data(), out, nullptr), 0);
}

TEST(SkinPose, ModelWithoutMeshesSucceeds) {
    kr_bch_model m = pose_model();
    m.mesh_count = 0;
    float out[3] = {7, 7, 7};
    // With no meshes nothing is written, not even to the buffer given for both outputs.
    EXPECT_EQ(kr_skin_pose_indices(&m, pose_worlds.data(), out, out), 1);
    expect_vec(out, {7, 7, 7}, 0);
}

// Everything baking may change.
void expect_same_geometry(const kr_bch_model& a, const kr_bch_model& b) {
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.normals, b.normals);
    EXPECT_EQ(a.texcoords, b.texcoords);
    EXPECT_EQ(a.colours, b.colours);
    EXPECT_EQ(a.bone_indices, b.bone_indices);
    EXPECT_EQ(a.bone_weights, b.bone_weights);
    EXPECT_EQ(a.input_registers, b.input_registers);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.vertex_count, b.vertex_count);
    EXPECT_EQ(a.index_count, b.index_count);
    ASSERT_EQ(a.meshes.size(), b.meshes.size());
    for (std::size_t i = 0; i < a.meshes.size(); ++i) {
        EXPECT_EQ(a.meshes[i].first_vertex, b.meshes[i].first_vertex);
        EXPECT_EQ(a.meshes[i].vertex_count, b.meshes[i].vertex_count);
        for (int e = 0; e < 3; ++e) {
            EXPECT_EQ(a.meshes[i].bbox_min[e], b.meshes[i].bbox_min[e]);
            EXPECT_EQ(a.meshes[i].bbox_max[e], b.meshes[i].bbox_max[e]);
        }
    }
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(a.bbox_min[e], b.bbox_min[e]);
        EXPECT_EQ(a.bbox_max[e], b.bbox_max[e]);
    }
}

TEST(SkinBake, OneVertexPerIndexInTheRestPose) {
    kr_bch_model m = pose_model();
    // A trailing mesh without indices.
    kr_bch_mesh empty;
    // Placed after the last index with a box of 9, so baking must reset the box and keep it out of
    // the model's.
    empty.first_index = 6;
    empty.first_submesh = 3;
    empty.bbox_min[0] = 9;
    empty.bbox_max[0] = 9;
    m.meshes.push_back(empty);
    m.mesh_count = 3;
    const kr_bch_model source = m;

    ASSERT_EQ(kr_skin_bake_rest(&m), 1);
    EXPECT_EQ(m.vertex_count, 6u);
    EXPECT_EQ(m.index_count, 6u);
    // One baked vertex per index, so the indices become 0..5.
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(m.bone_indices.empty());
    EXPECT_TRUE(m.bone_weights.empty());
    EXPECT_TRUE(m.input_registers.empty());
    ASSERT_EQ(m.positions.size(), 18u);
    ASSERT_EQ(m.normals.size(), 18u);
    ASSERT_EQ(m.texcoords.size(), 12u);
    ASSERT_EQ(m.colours.size(), 24u);
    for (std::size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        expect_vec(&m.positions[3 * k], posed_positions[k], float_tolerance);
        expect_vec(&m.normals[3 * k], posed_normals[k], float_tolerance);
        // v is the vertex the index named before baking; its texcoord and colour are copied
        // unchanged.
        const std::uint32_t v = source.indices[k];
        EXPECT_EQ(m.texcoords[2 * k], source.texcoords[2 * v]);
        EXPECT_EQ(m.texcoords[2 * k + 1], source.texcoords[2 * v + 1]);
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(m.colours[4 * k + e], source.colours[4 * v + e]);
        }
    }

    // Each mesh's first vertex becomes its old first index and its vertex count its index count;
    // mesh 0's box spans (11, 2, 3), (10, 0, 1), (0, 0, 1) and (-2, 1, 3).
    const std::uint32_t first[3] = {0, 4, 6};
    const std::uint32_t count[3] = {4, 2, 0};
    const vec3 box_min[3] = {{-2, 0, 1}, {1.5, 1.5, 1.5}, {0, 0, 0}};
    const vec3 box_max[3] = {{11, 2, 3}, {1.5, 1.5, 1.5}, {0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.meshes[i].first_vertex, first[i]);
        EXPECT_EQ(m.meshes[i].vertex_count, count[i]);
        expect_vec(m.meshes[i].bbox_min, box_min[i], float_tolerance);
        expect_vec(m.meshes[i].bbox_max, box_max[i], float_tolerance);
    }
    // The empty mesh's zero box takes no part: the model's box stays above z = 1.
    expect_vec(m.bbox_min, {-2, 0, 1}, float_tolerance);
    expect_vec(m.bbox_max, {11, 2, 3}, float_tolerance);

    // The baked record is no longer skinned.
    EXPECT_EQ(kr_skin_bake_rest(&m), 0);
}

TEST(SkinBake, FailureLeavesTheModelUnchanged) {
    struct row {
        const char* name;
        std::function<void(kr_bch_model&)> change;
    };
    // no_normals fails baking although one vertex skins without normals;
    // rest_pose_past_float_range sends vertex 0 through bone 1's scale, 1e30 x 1e30 = 1e60, finite
    // in doubles but not in floats; texcoords_short and colours_short hold only two vertices.
    const row rows[] = {
        {"no_normals", [](auto& m) { m.normals.clear(); }},
        {"no_bone_weights", [](auto& m) { m.bone_weights.clear(); }},
        {"no_bone_indices", [](auto& m) { m.bone_indices.clear(); }},
        {"no_bones",
         [](auto& m) {
             m.bones.clear();
             m.bone_count = 0;
         }},
        {"bone_array_short", [](auto& m) { m.bones.resize(3); }},
        {"parent_is_itself", [](auto& m) { m.bones[3].parent = 3; }},
        {"nan_rest_scale",
         [](auto& m) { m.bones[2].scale[0] = std::numeric_limits<float>::quiet_NaN(); }},
        // The last index's vertex names slot 2 of a two-bone submesh.
        {"slot_past_bone_count", [](auto& m) { m.bone_indices[9] = 2; }},
        {"index_below_mesh", [](auto& m) { m.indices[5] = 0; }},
        {"rest_pose_past_float_range",
         [](auto& m) {
             m.positions[0] = 1e30f;
             m.bones[1].scale[0] = 1e30f;
         }},
        {"texcoords_short", [](auto& m) { m.texcoords.resize(4); }},
        {"colours_short", [](auto& m) { m.colours.resize(8); }},
        {"index_count_past_list", [](auto& m) { m.index_count = 7; }},
        {"overlapping_submeshes", [](auto& m) { m.submeshes[1].first_index = 1; }},
        {"gap_between_submeshes",
         [](auto& m) {
             // Submesh 1 starts at 3 while submesh 0 ends at 2, leaving index position 2
             // uncovered.
             m.submeshes[1].first_index = 3;
             m.submeshes[1].index_count = 1;
         }},
        {"mesh_range_not_its_submeshes", [](auto& m) { m.meshes[0].index_count = 3; }},
        {"submeshes_short_of_index_list", [](auto& m) { m.submeshes[2].index_count = 1; }},
        {"mesh_submeshes_past_list", [](auto& m) { m.meshes[1].submesh_count = 2; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kr_bch_model m = pose_model();
        r.change(m);
        const kr_bch_model before = m;
        EXPECT_EQ(kr_skin_bake_rest(&m), 0);
        // Compares every field that baking may rewrite.
        expect_same_geometry(m, before);
    }
    EXPECT_EQ(kr_skin_bake_rest(nullptr), 0);
}

// A record of `count` indices, all naming one unskinned vertex.
kr_bch_model many_indices(std::uint32_t count) {
    // Unskinned, so every index skins through the submesh's first bone without weights.
    kr_bch_model m = vertex_model();
    m.submeshes[0].skinning_mode = 0;
    m.indices.assign(count, 0);
    m.index_count = count;
    m.meshes[0].index_count = count;
    m.submeshes[0].index_count = count;
    return m;
}

TEST(SkinBake, IndexLimitAndAllocationFailure) {
    // quarter_z x (1, 2, 3) from the rest value pi / 2.
    kr_bch_model at_limit = many_indices(kr_bch_index_total_limit);
    // Gives bone 0 a quarter turn so the baked position, (-2, 1, 3), differs from the source.
    at_limit.bones[0].rotation[2] = static_cast<float>(pi / 2);
    const kr_bch_model source = at_limit;

    // The child bakes its own copy of the record: copying it there would not fit.
    if (new_failure_throws()) {
        // 8u << 20 is 8 MiB. Status 42 means baking failed and left positions, indices, weights
        // and vertex count as they were; 2 and 3 tell the other outcomes apart.
        const int status = run_with_allocation_limit(8u << 20, [&] {
            kr_bch_model& m = at_limit;
            if (kr_skin_bake_rest(&m) != 0) {
                return 2;
            }
            return m.positions == source.positions && m.indices == source.indices &&
                           m.bone_weights == source.bone_weights && m.vertex_count == 1
                       ? 42
                       : 3;
        });
        EXPECT_EQ(status, 42);
    }

    ASSERT_EQ(kr_skin_bake_rest(&at_limit), 1);
    // At the limit baking succeeds with one vertex per index.
    EXPECT_EQ(at_limit.vertex_count, kr_bch_index_total_limit);
    expect_vec(&at_limit.positions[3 * (kr_bch_index_total_limit - 1)], {-2, 1, 3},
               float_tolerance);

    kr_bch_model past_limit = many_indices(kr_bch_index_total_limit + 1);
    // One index past the limit fails and keeps the single source vertex.
    EXPECT_EQ(kr_skin_bake_rest(&past_limit), 0);
    EXPECT_EQ(past_limit.vertex_count, 1u);
}

// A decoded file: two bones, "root" at (0, 1, 0) and "arm" a quarter turn about z
// at (2, 0, 0) below it, so that
//   W0 p = p + (0, 1, 0)      W1 p = (2 - y, 1 + x, z)
// Mesh 0 is smooth over two weight components (the decoder's fourth weight and
// index stay out of it); its second submesh lists the bones the other way round.
// Mesh 1 is rigid on the arm.
bch_model_desc decoded_desc() {
    bch_model_desc model;
    bch_bone_desc root;
    root.name = "root";
    root.translation = {0, 1, 0};
    bch_bone_desc arm;
    arm.name = "arm";
    arm.parent = 0;
    arm.translation = {2, 0, 0};
    arm.rotation = {0, 0, static_cast<float>(pi / 2)};
    model.bones = {root, arm};

    bch_mesh_desc smooth = bch_triangle_mesh({{1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {0, 1, 2});
    // With this scale the u8 weights 100 and 50 stand for 1 and 0.5.
    smooth.weight_scale = 0.01f;
    smooth.attributes.push_back({bch_normal, bch_type::f32, 3, 1, {0, 0, 1, 1, 0, 0, 0, 1, 0}});
    smooth.attributes.push_back(
        {bch_texcoord0, bch_type::f32, 2, 1, {0.125f, 0.25f, 0.5f, 0.75f, 1, 0}});
    // Every vertex names slots 0 and 1; the weights put vertex 0 all on slot 0, vertex 1 half on
    // each and vertex 2 all on slot 1.
    smooth.attributes.push_back({bch_bone_index, bch_type::u8, 2, 1, {0, 1, 0, 1, 0, 1}});
    smooth.attributes.push_back({bch_bone_weight, bch_type::u8, 2, 1, {100, 0, 50, 50, 0, 100}});
    smooth.submeshes[0].skinning_mode = 1;
    smooth.submeshes[0].bones = {0, 1};
    // Index order 2, 0, 1 with the bone list swapped, so the same vertices skin through the other
    // bone.
    bch_submesh_desc reversed = bch_submesh({2, 0, 1});
    reversed.skinning_mode = 1;
    reversed.bones = {1, 0};
    smooth.submeshes.push_back(reversed);

    bch_mesh_desc rigid = bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 0, 2}}, {0, 1, 2});
    // The rigid mesh names slot 0, which lists bone 1, the arm.
    rigid.attributes.push_back({bch_bone_index, bch_type::u8, 1, 1, {0, 0, 0}});
    rigid.submeshes[0].skinning_mode = 2;
    rigid.submeshes[0].bones = {1};
    model.meshes = {smooth, rigid};
    return model;
}

TEST(SkinBake, DecodedModelBakesToItsRestPose) {
    const byte_vec file = bch_build({decoded_desc()});
    kr_bch_model m;
    ASSERT_EQ(kr_bch_model_decode_skinned(file.data(), file.size(), 0, &m), kr_bch_model_ok);
    // Three indices per submesh over two meshes of three vertices each.
    ASSERT_EQ(m.index_count, 9u);
    ASSERT_EQ(m.vertex_count, 6u);
    const kr_bch_model source = m;

    ASSERT_EQ(kr_skin_bake_rest(&m), 1);
    // h normalises (1, 1, 0): vertex 1's normal (1, 0, 0) averages the root's unturned (1, 0, 0)
    // and the arm's turned (0, 1, 0) into (0.5, 0.5, 0).
    const double h = std::sqrt(0.5);
    // index: vertex, submesh -> position; normal
    const vec3 positions[9] = {
        {1, 1, 0},     // 0, s0: W0 (1, 0, 0)
        {0.5, 1.5, 0}, // 1, s0: 0.5 W0 (0, 1, 0) + 0.5 W1 (0, 1, 0) = 0.5 (0, 2, 0) + 0.5 (1, 1, 0)
        {1, 2, 1},     // 2, s0: W1 (1, 1, 1)
        {1, 2, 1},     // 2, s1: slot 1 is bone 0 now: W0 (1, 1, 1)
        {2, 2, 0},     // 0, s1: slot 0 is bone 1 now: W1 (1, 0, 0)
        {0.5, 1.5, 0}, // 1, s1: the same average
        {2, 1, 0},     // rigid: W1 (0, 0, 0)
        {2, 2, 0},     //        W1 (1, 0, 0)
        {2, 1, 2},     //        W1 (0, 0, 2)
    };
    // The rigid mesh has no normals, so its baked normals are zero.
    const vec3 normals[9] = {
        {0, 0, 1}, {h, h, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1},
        {h, h, 0}, {0, 0, 0}, {0, 0, 0},  {0, 0, 0},
    };
    for (std::size_t k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(m.indices[k], k);
        expect_vec(&m.positions[3 * k], positions[k], float_tolerance);
        expect_vec(&m.normals[3 * k], normals[k], float_tolerance);
        const std::uint32_t v = source.indices[k];
        EXPECT_EQ(m.texcoords[2 * k], source.texcoords[2 * v]);
        EXPECT_EQ(m.texcoords[2 * k + 1], source.texcoords[2 * v + 1]);
    }
    EXPECT_EQ(m.vertex_count, 9u);
    EXPECT_TRUE(m.bone_indices.empty());
    EXPECT_TRUE(m.bone_weights.empty());
    EXPECT_TRUE(m.input_registers.empty());
    // Mesh 1 starts after mesh 0's six baked vertices.
    EXPECT_EQ(m.meshes[1].first_vertex, 6u);
    EXPECT_EQ(m.meshes[1].vertex_count, 3u);
    expect_vec(m.meshes[0].bbox_min, {0.5, 1, 0}, float_tolerance);
    expect_vec(m.meshes[0].bbox_max, {2, 2, 1}, float_tolerance);
    expect_vec(m.meshes[1].bbox_min, {2, 1, 0}, float_tolerance);
    expect_vec(m.meshes[1].bbox_max, {2, 2, 2}, float_tolerance);
    expect_vec(m.bbox_min, {0.5, 1, 0}, float_tolerance);
    expect_vec(m.bbox_max, {2, 2, 2}, float_tolerance);
}

} // namespace
