/*
 * Composes bone world matrices from rest or animated local values, skins vertices against
 * per-submesh palettes, and can bake a model's rest pose into unskinned vertex data. compose
 * checks every parent before writing anything, then walks the bones in order so each parent's
 * world matrix exists when its child needs it. kr_skin_vertex is the one per-vertex path. pose
 * runs it over every index for kr_skin_pose_indices, once as a dry run and once storing. bake runs
 * it into fresh buffers, which kr_skin_bake_rest moves into the model only after every index
 * succeeds, before recomputing the bounds.
 */
#include "anim/skin.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

// Bone indices above the last palette slot still select it.
constexpr std::uint32_t last_slot = kr_bch_submesh_bone_limit - 1;

// Values of a submesh's skinning_mode; kr_skin_vertex rejects anything above mode_rigid.
constexpr std::uint32_t mode_none = 0;
constexpr std::uint32_t mode_smooth = 1;
constexpr std::uint32_t mode_rigid = 2;

bool finite(const kr_skin_matrix& a) {
    // True only when all stored values are finite; NaN and infinities both fail.
    return std::all_of(std::begin(a.m), std::end(a.m), [](double v) { return std::isfinite(v); });
}

// A x B with the implied fourth rows; `out` may be either input.
void multiply(const kr_skin_matrix& a, const kr_skin_matrix& b, kr_skin_matrix& out) {
    // Building into a temporary is what lets `out` alias `a` or `b`: writing in place would
    // overwrite inputs that later rows still read.
    kr_skin_matrix r;
    for (int row = 0; row < 3; ++row) {
        const double* ar = &a.m[4 * row];
        for (int col = 0; col < 4; ++col) {
            // B's implied fourth row is (0, 0, 0, 1), so only three products appear; for column 3
            // they give A's linear part times B's translation.
            r.m[4 * row + col] = ar[0] * b.m[col] + ar[1] * b.m[4 + col] + ar[2] * b.m[8 + col];
        }
        // A's translation adds only to column 3, the one column where B's implied fourth row is 1.
        // Example: A translates by (1, 2, 3) and B by (4, 0, 0), both with identity linear parts,
        // so column 3 becomes (4, 0, 0) + (1, 2, 3) = (5, 2, 3).
        r.m[4 * row + 3] += ar[3];
    }
    out = r;
}

// T(t) x Rz(rz) x Ry(ry) x Rx(rx) x S(s).
kr_skin_matrix local_srt(const float t[3], const float rotation[3], const float s[3]) {
    const double sx = std::sin(double{rotation[0]});
    const double cx = std::cos(double{rotation[0]});
    const double sy = std::sin(double{rotation[1]});
    const double cy = std::cos(double{rotation[1]});
    const double sz = std::sin(double{rotation[2]});
    const double cz = std::cos(double{rotation[2]});
    // Rz x Ry x Rx, row by row.
    // clang-format off
    const double r[9] = {
        cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx,
        sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx,
        -sy,     cy * sx,                cy * cx,
    };
    // clang-format on
    kr_skin_matrix m;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Scaling column col by s[col] forms R x S, so scale acts before rotation. Example:
            // zero rotation and s = (2, 3, 4) give a diagonal of 2, 3, 4.
            m.m[4 * row + col] = r[3 * row + col] * double{s[col]};
        }
        // The translation goes into column 3 unchanged, so it applies after scale and rotation.
        m.m[4 * row + 3] = double{t[row]};
    }
    return m;
}

// Composes world matrices in bone order; `local(i)` gives bone i's local matrix.
template <typename Local>
bool compose(const kr_bch_bone* bones, std::uint32_t count, kr_skin_matrix* world, Local local) {
    // All parents are validated before any world matrix is written, so a bad parent anywhere
    // leaves `world` untouched.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t parent = bones[i].parent;
        // std::cmp_greater_equal compares the signed parent with the unsigned index by value.
        // Requiring parent < i guarantees world[parent] is filled by the time bone i is reached.
        // Example: bone 2 with parent 3 fails.
        if (parent < -1 || std::cmp_greater_equal(parent, i)) {
            return false;
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        kr_skin_matrix w = local(i);
        if (bones[i].parent >= 0) {
            // The parent's world matrix goes on the left, so the child's local transform applies
            // first; multiply accepts w as both input and output.
            multiply(world[bones[i].parent], w, w);
        }
        // Stops at the first non-finite matrix, with the world entries of the bones before i
        // already written.
        if (!finite(w)) {
            return false;
        }
        world[i] = w;
    }
    return true;
}

// Whether `values` holds all `per` values of element `index`.
template <typename T>
bool covers(const std::vector<T>& values, std::size_t per, std::size_t index) {
    // Integer division drops a trailing partial element: with 10 values and per = 3, only indices
    // 0 to 2 are covered.
    return index < values.size() / per;
}

std::uint32_t usable_bones(const kr_bch_model& model) {
    // Bones usable as palette targets are bounded by both the declared count and the stored
    // vector, whichever is smaller.
    return static_cast<std::uint32_t>(std::min<std::size_t>(model.bone_count, model.bones.size()));
}

// The palette entry of a submesh slot; the slot is already below the submesh's
// bone count.
bool palette(const kr_bch_model& model, const kr_bch_submesh& sub, const kr_skin_matrix* source,
             std::uint32_t slot, kr_skin_matrix& entry) {
    const std::uint32_t bone = sub.bones[slot];
    // A submesh slot may name a bone past the usable bones; the vertex then fails instead of
    // reading out of range.
    if (bone >= usable_bones(model)) {
        return false;
    }
    entry = source[bone];
    // Only smooth mode multiplies in the bone's inverse bind matrix; none and rigid use the world
    // matrix as is.
    if (sub.skinning_mode == mode_smooth) {
        kr_skin_matrix inverse_bind;
        // The inverse bind values are copied into a kr_skin_matrix so multiply can take them;
        // world x inverse bind maps a bind-pose vertex to its posed place.
        std::copy(std::begin(model.bones[bone].inverse_bind),
                  std::end(model.bones[bone].inverse_bind), inverse_bind.m);
        multiply(entry, inverse_bind, entry);
    }
    return true;
}

// Narrows a skinned vertex for storage: the position as is, the normal scaled to
// unit length (zero stays zero). Fails when a value does not fit a finite float.
bool narrow(const double p[3], const double n[3], float position[3], float normal[3]) {
    // Dividing by the largest component first keeps the length from overflowing.
    const double largest = std::max({std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2])});
    // A zero normal leaves unit all zeros, avoiding the 0/0 the division below would give.
    double unit[3] = {};
    if (largest > 0) {
        // Example: n = (3, 4, 0) gives largest 4, scaled components (0.75, 1, 0), length 1.25 and
        // unit (0.6, 0.8, 0).
        const double length = std::hypot(n[0] / largest, n[1] / largest, n[2] / largest);
        for (int e = 0; e < 3; ++e) {
            unit[e] = n[e] / largest / length;
        }
    }
    float out_p[3];
    float out_n[3];
    for (int e = 0; e < 3; ++e) {
        // Checked before converting: a double past the float range has no float value.
        if (!(std::fabs(p[e]) <= std::numeric_limits<float>::max())) {
            return false;
        }
        out_p[e] = static_cast<float>(p[e]);
        out_n[e] = static_cast<float>(unit[e]);
    }
    // Outputs are copied only after every component passed, so a failure leaves position and
    // normal as they were.
    std::copy(out_p, out_p + 3, position);
    std::copy(out_n, out_n + 3, normal);
    return true;
}

// Skins every index of every submesh. With null outputs it only checks that
// every index skins to storable values.
bool pose(const kr_bch_model& model, const kr_skin_matrix* world, float* positions,
          float* normals) {
    // Meshes are read by index below, so a declared count past the stored meshes fails before any
    // access.
    if (model.mesh_count > model.meshes.size()) {
        return false;
    }
    // Submeshes and indices are bounded by both their declared counts and their stored vectors.
    const std::size_t submeshes =
        std::min<std::size_t>(model.submesh_count, model.submeshes.size());
    const std::size_t indices = std::min<std::size_t>(model.index_count, model.indices.size());
    for (std::uint32_t i = 0; i < model.mesh_count; ++i) {
        const kr_bch_mesh& mesh = model.meshes[i];
        // The sum is formed in size_t so first + count cannot wrap in 32 bits.
        if (std::size_t{mesh.first_submesh} + mesh.submesh_count > submeshes) {
            return false;
        }
        for (std::uint32_t s = 0; s < mesh.submesh_count; ++s) {
            const kr_bch_submesh& sub = model.submeshes[mesh.first_submesh + s];
            if (std::size_t{sub.first_index} + sub.index_count > indices) {
                return false;
            }
            for (std::size_t k = sub.first_index;
                 k < std::size_t{sub.first_index} + sub.index_count; ++k) {
                const std::uint32_t index = model.indices[k];
                double p[3];
                double n[3];
                // Indices are absolute, but kr_skin_vertex takes a vertex counted from the mesh's
                // first vertex; an index below that vertex fails here instead of wrapping in the
                // unsigned subtraction.
                if (index < mesh.first_vertex ||
                    !kr_skin_vertex(&model, &mesh, &sub, world, index - mesh.first_vertex, p, n)) {
                    return false;
                }
                float position[3];
                float normal[3];
                // Narrowing runs in the dry pass too, so a value that does not fit a float fails
                // before the storing pass writes anything.
                if (!narrow(p, n, position, normal)) {
                    return false;
                }
                // Output goes to slot k of the index list, not to the vertex's slot, so a vertex
                // named by two indices is written twice. The arrays are either both given or both
                // null.
                if (positions != nullptr) {
                    std::copy(position, position + 3, positions + 3 * k);
                    std::copy(normal, normal + 3, normals + 3 * k);
                }
            }
        }
    }
    return true;
}

// The submeshes must tile the index list in mesh and submesh order, each mesh
// exactly its own index range, so that every new vertex is written once and the
// meshes' new vertex ranges hold their own vertices.
bool tiled(const kr_bch_model& model) {
    const std::size_t submeshes =
        std::min<std::size_t>(model.submesh_count, model.submeshes.size());
    // `next` is the index where the following submesh must start. Example: mesh 0 at index 0 with
    // submeshes of 6 and 3 indices ends at 9, its index_count must be 9, and mesh 1 must begin at
    // 9.
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < model.mesh_count; ++i) {
        // Reads meshes[i] without a bound, so the caller must already have checked mesh_count
        // against the stored meshes, as bake does before calling.
        const kr_bch_mesh& mesh = model.meshes[i];
        if (mesh.first_index != next ||
            std::size_t{mesh.first_submesh} + mesh.submesh_count > submeshes) {
            return false;
        }
        for (std::uint32_t s = 0; s < mesh.submesh_count; ++s) {
            const kr_bch_submesh& sub = model.submeshes[mesh.first_submesh + s];
            if (sub.first_index != next) {
                return false;
            }
            next += sub.index_count;
        }
        if (next - mesh.first_index != mesh.index_count) {
            return false;
        }
    }
    // Together with the per-mesh checks, this makes the submeshes cover indices 0 to index_count -
    // 1 with no gap or overlap.
    return next == model.index_count;
}

// Rest-pose output kept apart from the model, laid out per index: 3 floats of position and 3 of
// normal, 2 of texcoord, 4 of colour, and the index list itself.
struct baked {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<float> texcoords;
    std::vector<float> colours;
    std::vector<std::uint32_t> indices;
};

// Skins the rest pose into `out` without touching the model.
bool bake(const kr_bch_model& model, baked& out) {
    // Baking needs bone data and normals; a model lacking either, or with bones past the limit or
    // past those stored, is refused before anything is allocated.
    if (model.bone_indices.empty() || model.bone_weights.empty() || model.normals.empty() ||
        model.bone_count == 0 || model.bone_count > kr_bch_bone_limit ||
        model.bones.size() < model.bone_count) {
        return false;
    }
    const std::size_t count = model.index_count;
    if (count > kr_bch_index_total_limit || model.indices.size() < count ||
        model.mesh_count > model.meshes.size() || !tiled(model)) {
        return false;
    }

    // All buffers are sized before the loop. A failed allocation throws std::bad_alloc, which
    // kr_skin_bake_rest catches while the model is still unchanged.
    std::vector<kr_skin_matrix> world(model.bone_count);
    out.positions.resize(3 * count);
    out.normals.resize(3 * count);
    out.texcoords.resize(2 * count);
    out.colours.resize(4 * count);
    out.indices.resize(count);
    // The rest-pose world matrices are the palette source for every vertex.
    if (!kr_skin_rest_world(model.bones.data(), model.bone_count, world.data())) {
        return false;
    }

    for (std::uint32_t i = 0; i < model.mesh_count; ++i) {
        const kr_bch_mesh& mesh = model.meshes[i];
        for (std::uint32_t s = 0; s < mesh.submesh_count; ++s) {
            const kr_bch_submesh& sub = model.submeshes[mesh.first_submesh + s];
            for (std::size_t k = sub.first_index;
                 k < std::size_t{sub.first_index} + sub.index_count; ++k) {
                const std::uint32_t index = model.indices[k];
                double p[3];
                double n[3];
                // narrow writes straight into slot k of the output; on any failure the whole
                // `baked` is discarded, so a partial write never reaches the model.
                if (index < mesh.first_vertex ||
                    !kr_skin_vertex(&model, &mesh, &sub, world.data(), index - mesh.first_vertex, p,
                                    n) ||
                    !narrow(p, n, &out.positions[3 * k], &out.normals[3 * k])) {
                    return false;
                }
                // Texcoords and colours are copied from the original vertex by its absolute index;
                // a vertex missing either fails the whole bake.
                if (!covers(model.texcoords, 2, index) || !covers(model.colours, 4, index)) {
                    return false;
                }
                std::copy_n(&model.texcoords[2 * std::size_t{index}], 2, &out.texcoords[2 * k]);
                std::copy_n(&model.colours[4 * std::size_t{index}], 4, &out.colours[4 * k]);
                // Index k names new vertex k, matching the per-index layout of every other buffer.
                out.indices[k] = static_cast<std::uint32_t>(k);
            }
        }
    }
    return true;
}

// Bounding boxes over the new vertices; a mesh without vertices gets a zero box
// and takes no part in the model's box.
void rebound(kr_bch_model& model) {
    // `any` records whether a mesh with vertices has set the model box yet; if none does, the
    // model box stays zero.
    bool any = false;
    std::fill(std::begin(model.bbox_min), std::end(model.bbox_min), 0.0f);
    std::fill(std::begin(model.bbox_max), std::end(model.bbox_max), 0.0f);
    for (std::uint32_t i = 0; i < model.mesh_count; ++i) {
        kr_bch_mesh& mesh = model.meshes[i];
        std::fill(std::begin(mesh.bbox_min), std::end(mesh.bbox_min), 0.0f);
        std::fill(std::begin(mesh.bbox_max), std::end(mesh.bbox_max), 0.0f);
        for (std::uint32_t v = 0; v < mesh.vertex_count; ++v) {
            // Reads vertex first_vertex + v. After baking, first_vertex equals first_index, and
            // the tiling keeps that range inside positions.
            const float* p = &model.positions[3 * (std::size_t{mesh.first_vertex} + v)];
            for (int e = 0; e < 3; ++e) {
                // v == 0 seeds each component from the first vertex, so the zero fill does not
                // pull the box toward the origin.
                if (v == 0 || p[e] < mesh.bbox_min[e]) {
                    mesh.bbox_min[e] = p[e];
                }
                if (v == 0 || p[e] > mesh.bbox_max[e]) {
                    mesh.bbox_max[e] = p[e];
                }
            }
        }
        // A mesh without vertices keeps its zero box and is skipped, so that box never widens the
        // model's.
        if (mesh.vertex_count == 0) {
            continue;
        }
        for (int e = 0; e < 3; ++e) {
            if (!any || mesh.bbox_min[e] < model.bbox_min[e]) {
                model.bbox_min[e] = mesh.bbox_min[e];
            }
            if (!any || mesh.bbox_max[e] > model.bbox_max[e]) {
                model.bbox_max[e] = mesh.bbox_max[e];
            }
        }
        any = true;
    }
}

} // namespace

int kr_skin_rest_world(const kr_bch_bone* bones, std::uint32_t count, kr_skin_matrix* world) {
    // A count of 0 succeeds before the pointers are looked at, so null arrays are accepted for an
    // empty skeleton.
    if (count == 0) {
        return 1;
    }
    if (bones == nullptr || world == nullptr) {
        return 0;
    }
    return compose(bones, count, world,
                   [bones](std::uint32_t i) {
                       // Each bone's rest translation, rotation and scale build its local matrix;
                       // compose takes the parents from the same array.
                       return local_srt(bones[i].translation, bones[i].rotation, bones[i].scale);
                   })
               ? 1
               : 0;
}

int kr_skin_world_from_locals(const kr_bch_bone* bones, std::uint32_t count,
                              const kr_skin_local* locals, kr_skin_matrix* world) {
    if (count == 0) {
        return 1;
    }
    if (bones == nullptr || locals == nullptr || world == nullptr) {
        return 0;
    }
    return compose(bones, count, world,
                   [locals](std::uint32_t i) {
                       // Locals are indexed like the bones, so `locals` must hold count entries in
                       // bone order.
                       return local_srt(locals[i].translation, locals[i].rotation, locals[i].scale);
                   })
               ? 1
               : 0;
}

int kr_skin_affine_inverse(const kr_skin_matrix* matrix, kr_skin_matrix* inverse) {
    if (matrix == nullptr || inverse == nullptr) {
        return 0;
    }
    const double* a = matrix->m;
    // Cofactors of the first row; the determinant expands along it.
    const double c00 = a[5] * a[10] - a[6] * a[9];
    const double c01 = a[6] * a[8] - a[4] * a[10];
    const double c02 = a[4] * a[9] - a[5] * a[8];
    // d is the determinant of the 3x3 linear part; the translation column does not enter it.
    const double d = a[0] * c00 + a[1] * c01 + a[2] * c02;
    // A zero or non-finite determinant has no usable inverse, and nothing is written to `inverse`.
    if (!std::isfinite(d) || d == 0) {
        return 0;
    }
    // The adjugate is the transposed cofactor matrix, so its first column reuses c00, c01 and c02;
    // dividing it by d gives the inverse linear part.
    const double adjugate[9] = {
        c00, a[2] * a[9] - a[1] * a[10], a[1] * a[6] - a[2] * a[5], //
        c01, a[0] * a[10] - a[2] * a[8], a[2] * a[4] - a[0] * a[6], //
        c02, a[1] * a[8] - a[0] * a[9],  a[0] * a[5] - a[1] * a[4], //
    };
    kr_skin_matrix r;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            r.m[4 * row + col] = adjugate[3 * row + col] / d;
        }
    }
    for (int row = 0; row < 3; ++row) {
        const double* l = &r.m[4 * row];
        // The inverse translation is the negated inverse linear part times t. Example: scale 2 on
        // every axis with translation (4, 0, 0) gives d = 8, a diagonal of 0.5 and translation
        // (-2, 0, 0).
        r.m[4 * row + 3] = -(l[0] * a[3] + l[1] * a[7] + l[2] * a[11]);
    }
    // Division by a tiny determinant can still overflow, so the result is checked first. Storing
    // through r last is what lets `inverse` alias `matrix`.
    if (!finite(r)) {
        return 0;
    }
    *inverse = r;
    return 1;
}

int kr_skin_vertex(const kr_bch_model* model, const kr_bch_mesh* mesh,
                   const kr_bch_submesh* submesh, const kr_skin_matrix* palette_source,
                   std::uint32_t vertex, double* position, double* normal) {
    if (model == nullptr || mesh == nullptr || submesh == nullptr || palette_source == nullptr ||
        position == nullptr || normal == nullptr) {
        return 0;
    }
    // Bone indices and weights must exist even in none and rigid modes; the vertex must lie inside
    // the mesh, and the mode must be one of the three known values.
    if (model->bone_indices.empty() || model->bone_weights.empty() ||
        vertex >= mesh->vertex_count || submesh->skinning_mode > mode_rigid) {
        return 0;
    }
    // v is the absolute vertex, summed in size_t so first_vertex + vertex cannot wrap.
    const std::size_t v = std::size_t{mesh->first_vertex} + vertex;
    // Normals are optional, but when present they must cover the vertex just like positions and
    // bone data.
    if (!covers(model->positions, 3, v) || !covers(model->bone_indices, 4, v) ||
        !covers(model->bone_weights, 4, v) ||
        (!model->normals.empty() && !covers(model->normals, 3, v))) {
        return 0;
    }

    double p[3];
    // Zero-initialised so a model without normals skins a zero normal.
    double n[3] = {};
    for (int e = 0; e < 3; ++e) {
        p[e] = model->positions[3 * v + e];
        if (!model->normals.empty()) {
            n[e] = model->normals[3 * v + e];
        }
    }
    const std::uint8_t* bone_index = &model->bone_indices[4 * v];
    const float* weight = &model->bone_weights[4 * v];

    std::uint32_t slots[4] = {};
    double weights[4] = {};
    int influences = 0;
    // Smooth mode packs the applied influences at the front of slots and weights, using the
    // weights as stored, without renormalising. Example: weights (0.6, 0.4, 0, 0.2) on a mesh with
    // 3 weight components give two influences.
    if (submesh->skinning_mode == mode_smooth) {
        for (int k = 0; k < 4; ++k) {
            const bool applied = k < 2 || (k == 2 && weight[2] != 0) ||
                                 (k == 3 && mesh->bone_weight_components == 4 && weight[3] != 0);
            if (applied) {
                // Bone indices past the last palette slot are clamped to it; the slot is still
                // checked against the submesh's bone count below.
                slots[influences] = std::min<std::uint32_t>(bone_index[k], last_slot);
                weights[influences] = weight[k];
                ++influences;
            }
        }
    } else {
        // Rigid: the first bone index picks the slot; none: always slot 0.
        slots[0] = submesh->skinning_mode == mode_none
                       ? 0
                       : std::min<std::uint32_t>(bone_index[0], last_slot);
        weights[0] = 1;
        influences = 1;
    }

    double sum_p[3] = {};
    double sum_n[3] = {};
    // Each influence adds its weighted palette transform: positions include the translation
    // column, normals only the linear part.
    for (int k = 0; k < influences; ++k) {
        kr_skin_matrix entry;
        // A slot at or past the submesh's bone count fails the vertex before palette runs, which
        // palette requires; palette then fails on a bone the model lacks.
        if (slots[k] >= submesh->bone_count ||
            !palette(*model, *submesh, palette_source, slots[k], entry)) {
            return 0;
        }
        for (int row = 0; row < 3; ++row) {
            const double* r = &entry.m[4 * row];
            const double linear_p = r[0] * p[0] + r[1] * p[1] + r[2] * p[2];
            const double linear_n = r[0] * n[0] + r[1] * n[1] + r[2] * n[2];
            sum_p[row] += (linear_p + r[3]) * weights[k];
            sum_n[row] += linear_n * weights[k];
        }
    }
    for (int e = 0; e < 3; ++e) {
        // Non-finite sums fail before anything is written, so the outputs change only on success.
        if (!std::isfinite(sum_p[e]) || !std::isfinite(sum_n[e])) {
            return 0;
        }
    }
    std::copy(sum_p, sum_p + 3, position);
    std::copy(sum_n, sum_n + 3, normal);
    return 1;
}

int kr_skin_pose_indices(const kr_bch_model* model, const kr_skin_matrix* world, float* positions,
                         float* normals) {
    // Both output arrays are required here, unlike pose's dry run, which takes null outputs.
    if (model == nullptr || world == nullptr || positions == nullptr || normals == nullptr ||
        model->bone_indices.empty() || model->bone_weights.empty()) {
        return 0;
    }
    // The caller keeps its previous pose on failure, and posing may not allocate:
    // a first pass proves that every index skins, the second one stores.
    if (!pose(*model, world, nullptr, nullptr)) {
        return 0;
    }
    // The storing pass repeats the dry pass's computation on the same inputs.
    return pose(*model, world, positions, normals) ? 1 : 0;
}

int kr_skin_bake_rest(kr_bch_model* model) {
    if (model == nullptr) {
        return 0;
    }
    // Everything that allocates happens in bake, on separate buffers. The model is changed only
    // afterwards, by moves and swaps that do not allocate.
    try {
        baked b;
        if (!bake(*model, b)) {
            return 0;
        }
        kr_bch_model& m = *model;
        m.positions = std::move(b.positions);
        m.normals = std::move(b.normals);
        m.texcoords = std::move(b.texcoords);
        m.colours = std::move(b.colours);
        m.indices = std::move(b.indices);
        // Swapping with an empty vector releases the storage, where clear would keep the capacity.
        std::vector<std::uint8_t>().swap(m.bone_indices);
        std::vector<float>().swap(m.bone_weights);
        std::vector<float>().swap(m.input_registers);
        // There is one new vertex per index, so vertex counts become index counts and each mesh's
        // vertex range equals its index range.
        m.vertex_count = m.index_count;
        for (std::uint32_t i = 0; i < m.mesh_count; ++i) {
            m.meshes[i].first_vertex = m.meshes[i].first_index;
            m.meshes[i].vertex_count = m.meshes[i].index_count;
        }
        // Bounds are recomputed from the new rest-pose positions.
        rebound(m);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
