// Skeleton posing and CPU skinning for skinned BCH models (formats/bch_model.h).
//
// Bones compose into world matrices, either from their rest values or from
// animated local values. A vertex is skinned against the palette of its submesh:
//
// | Mode | Name   | Influences                                | Palette entry of a slot     |
// |------|--------|-------------------------------------------|-----------------------------|
// | 0    | none   | slot 0, weight 1                          | world                       |
// | 1    | smooth | up to 4: slot min(index k, 19), weight k  | world x inverse bind        |
// | 2    | rigid  | slot min(index 0, 19), weight 1           | world                       |
//
// In smooth mode influences 0 and 1 always apply, influence 2 when its weight is
// not 0, and influence 3 when the mesh declares 4 weight components and its
// weight is not 0. Every applied slot must be below the submesh's bone count, and
// the bone it names below the model's bone count. Normals go through the linear
// part of the entries, without renormalising per vertex and without the inverse
// transpose.
//
// All arithmetic is in double precision. Every function returns 1 on success and
// 0 on failure, checks its pointers and indices before writing, and never stores
// a non-finite value. The module keeps no global state; posing allocates nothing,
// so row-band threads may pose concurrently.
#pragma once

#include "formats/bch_model.h"

#include <cstdint>

// An affine transform: three rows of four, row-major; column 3 is the translation
// and the fourth row is implicitly (0, 0, 0, 1). Points are column vectors.
struct kr_skin_matrix {
    double m[12] = {};
};

// One bone's local values, in the order of its nine motion channels.
struct kr_skin_local {
    float translation[3] = {};
    float rotation[3] = {}; // Euler angles in radians; x is applied first, then y, then z
    float scale[3] = {};
};

static_assert(sizeof(kr_skin_local) == 9 * sizeof(float));

// World matrices from the bones' rest scale, rotation and translation. A bone's
// parent must be -1 or an earlier bone. Parents are checked before anything is
// written; when a matrix turns out non-finite the call fails with the earlier
// bones' matrices already stored, so the caller must not use `world` then.
[[nodiscard]] int kr_skin_rest_world(const kr_bch_bone* bones, std::uint32_t count,
                                     kr_skin_matrix* world);

// The same from animated local values; `bones` supplies only the parents.
[[nodiscard]] int kr_skin_world_from_locals(const kr_bch_bone* bones, std::uint32_t count,
                                            const kr_skin_local* locals, kr_skin_matrix* world);

// Fails for a singular or non-finite matrix. `inverse` may be `matrix`.
[[nodiscard]] int kr_skin_affine_inverse(const kr_skin_matrix* matrix, kr_skin_matrix* inverse);

// Skins one vertex of `mesh` (`vertex` counts from the mesh's first vertex)
// against the palette of `submesh`. `palette_source` holds one world matrix per
// model bone. Writes 3 doubles to each of position and normal, only on success.
// A model without normals skins a zero normal.
[[nodiscard]] int kr_skin_vertex(const kr_bch_model* model, const kr_bch_mesh* mesh,
                                 const kr_bch_submesh* submesh,
                                 const kr_skin_matrix* palette_source, std::uint32_t vertex,
                                 double* position, double* normal);

// Skins the vertex every index of every submesh names, writing 3 floats of
// position and 3 of unit normal (zero when the skinned normal is zero) at that
// index's place: both arrays hold 3 floats per index of the model's index list.
// Every index is skinned and checked before the first one is stored, so a
// failure leaves both arrays as they were.
[[nodiscard]] int kr_skin_pose_indices(const kr_bch_model* model, const kr_skin_matrix* world,
                                       float* positions, float* normals);

// Replaces the model's skinned vertex data by its rest pose: one new vertex per
// index, index k naming vertex k, no bone indices, weights or input registers,
// each mesh's vertex range equal to its index range and the bounding boxes
// recomputed. The submeshes must cover the index list in mesh and submesh order,
// each mesh exactly its own index range, as the decoder lays them out. On failure
// (including running out of memory) the model is unchanged.
[[nodiscard]] int kr_skin_bake_rest(kr_bch_model* model);
