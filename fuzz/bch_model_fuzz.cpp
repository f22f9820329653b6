// Decodes the input as a BCH file with both model decoders, for the first two
// model indices. A failure must leave the record cleared; a success must give
// arrays that agree with their counts, indices inside the vertices, and only
// bounded floats. Every decoded material then goes through the preview, whose
// refusals must leave the state cleared and whose successes stay in range.
#include "formats/bch_model.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Aborts the process, so the fuzzer records any broken condition as a crash.
void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Rejects NaN, infinity and any magnitude above 1e12; an empty vector passes.
bool bounded(const std::vector<float>& v) {
    for (float f : v) {
        if (!std::isfinite(f) || std::fabs(f) > 1e12f) {
            return false;
        }
    }
    return true;
}

// Each per-vertex array must be an exact multiple of vertex_count. The bone index, bone weight and
// input register arrays must be empty unless the skinned decoder produced the model; then they
// hold 4, 4 and 48 values per vertex. For example, 3 skinned vertices give 12 bone indices and 144
// input registers.
void check(const kr_bch_model& m, bool skinned) {
    const std::size_t n = m.vertex_count;
    require(m.positions.size() == 3 * n && m.texcoords.size() == 2 * n);
    require(m.colours.size() == 4 * n && m.normals.size() == 3 * n);
    require(m.bone_indices.size() == (skinned ? 4 * n : 0));
    require(m.bone_weights.size() == (skinned ? 4 * n : 0));
    require(m.input_registers.size() == (skinned ? 48 * n : 0));
    require(bounded(m.positions) && bounded(m.texcoords) && bounded(m.normals));
    require(m.indices.size() == m.index_count && m.meshes.size() == m.mesh_count);
    require(m.submeshes.size() == m.submesh_count && m.materials.size() == m.material_count);
    require(m.bones.size() == m.bone_count && m.shaders.size() == m.shader_count);
    require(m.luts.size() == m.lut_count);
    // A successful decode must yield at least one mesh and one material.
    require(m.mesh_count >= 1 && m.material_count >= 1);
    // The name text must end exactly at its stated length, with no NUL inside it.
    require(std::strlen(m.name.text) == m.name.length);
    for (std::uint32_t i : m.indices) {
        require(i < n);
    }
    for (const kr_bch_mesh& mesh : m.meshes) {
        require(mesh.first_vertex + mesh.vertex_count <= n);
        require(mesh.first_index + mesh.index_count <= m.index_count);
        require(mesh.first_submesh + mesh.submesh_count <= m.submesh_count);
        require(mesh.material_index < m.material_count);
        // An index must point into its own mesh's vertex range, not merely inside the model. With
        // first_vertex 4 and vertex_count 3, only the values 4 to 6 pass.
        for (std::uint32_t k = 0; k < mesh.index_count; ++k) {
            const std::uint32_t v = m.indices[mesh.first_index + k];
            require(v >= mesh.first_vertex && v < mesh.first_vertex + mesh.vertex_count);
        }
    }
    for (const kr_bch_submesh& s : m.submeshes) {
        // Indices are 1 or 2 bytes wide, and an empty submesh fails the check.
        require(s.index_size == 1 || s.index_size == 2);
        require(s.first_index + s.index_count <= m.index_count && s.index_count > 0);
    }
    for (const kr_bch_material& material : m.materials) {
        kr_bch_preview p;
        // Unit 7 is out of range on purpose. A refusal that leaves the preview untouched therefore
        // fails the cleared-state check below.
        p.unit = 7;
        const int rc = kr_bch_material_preview(&material, &p);
        require(rc >= kr_bch_material_ok && rc <= kr_bch_material_unsupported_fragment);
        if (rc != kr_bch_material_ok) {
            require(p.unit == 0 && p.blend == 0 && p.colour_mask == 0 && p.other_units == 0);
            continue;
        }
        require(p.unit <= 2 && p.colour_op <= 1 && p.alpha_op <= 1 && p.blend <= 3);
        // Wrap values 0, 2 and 3 pass, and 1 does not.
        require(p.wrap_s <= 3 && p.wrap_s != 1 && p.wrap_t <= 3 && p.wrap_t != 1);
        require(p.colour_mask <= 15 && p.alpha_compare <= 7 && p.depth_compare <= 7);
        // other_units is a mask of three units that must leave out the chosen one. With unit 1,
        // bit value 2 must be clear, so 5 passes and 3 does not.
        require((p.other_units & (1u << p.unit)) == 0 && p.other_units <= 7);
        // The chosen unit must refer to a texture that is present in the material.
        require(material.textures[p.unit].present != 0);
    }
    // Every parent comes before its child, which also rules out cycles.
    for (std::size_t b = 0; b < m.bones.size(); ++b) {
        require(m.bones[b].parent == -1 ||
                (m.bones[b].parent >= 0 && static_cast<std::size_t>(m.bones[b].parent) < b));
    }
}

} // namespace

// Four decodes per input: model indices 0 and 1, each with the plain and the skinned decoder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int index = 0; index < 2; ++index) {
        for (bool skinned : {false, true}) {
            kr_bch_model m;
            const int rc = skinned ? kr_bch_model_decode_skinned(data, size, index, &m)
                                   : kr_bch_model_decode(data, size, index, &m);
            require(rc >= 0 && rc <= kr_bch_model_no_memory);
            if (rc != kr_bch_model_ok) {
                // A failed decode must leave the record cleared, checked through a sample of its
                // fields.
                require(m.vertex_count == 0 && m.meshes.empty() && m.positions.empty() &&
                        m.materials.empty() && m.name.present == 0);
                continue;
            }
            check(m, skinned);
            kr_bch_model_free(&m);
        }
    }
    return 0;
}
