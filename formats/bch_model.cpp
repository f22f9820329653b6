/*
 * Decodes one model from a BCH container into a kr_bch_model. The model header is validated first,
 * then the material helpers decode materials, and in skinned mode also shaders, lookup tables and
 * the skeleton; after that each mesh is read. For every mesh the submeshes are read first, because
 * the largest index they use sets the mesh's vertex count. The mesh's attribute commands then give
 * a vertex layout, and read_vertices fills the model's parallel per-vertex arrays from the vertex
 * buffer. All helpers share one decoder whose model gathers vertices, indices and submeshes in
 * file order, with each mesh holding first_vertex and first_index ranges into them; on any failure
 * the caller's model is left empty.
 */
#include "formats/bch_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace {

// Byte sizes of the model header, mesh record and submesh record; each is resolved as a span
// before fields are read at fixed offsets inside it.
constexpr std::size_t model_size = 152;
constexpr std::size_t mesh_size = 56;
constexpr std::size_t submesh_size = 52;
// The mesh priority field holds a layer in its high bits and an 8-bit priority in its low byte, so
// 1023 allows layers 0..3; for example 0x2A5 gives layer 2 and priority 0xA5.
constexpr std::uint32_t priority_limit = 1023;
// Twelve matches the 12 fixed-attribute bits of the format and the 12 nibbles of the buffer
// component list.
constexpr std::uint32_t max_attributes = 12;

// Indexed by result code, so the entries must follow the code order; the static_assert ties the
// length to the last code.
constexpr const char* messages[] = {
    "success",
    "invalid BCH model argument",
    "truncated BCH model",
    "invalid BCH geometry, index, relocation, or command",
    "unsupported BCH version or static geometry feature",
    "BCH geometry resource or command limit exceeded",
    "cannot allocate BCH geometry",
};
static_assert(std::size(messages) == kr_bch_model_no_memory + 1);

// Input registers of the vertex program and what the decoder makes of them.
enum input : std::uint32_t {
    in_position = 0,
    in_normal = 1,
    in_tangent = 2,
    in_colour = 3,
    in_texcoord0 = 4,
    in_texcoord1 = 5,
    in_texcoord2 = 6,
    in_bone_index = 7,
    in_bone_weight = 8,
};

// The two-bit type field in each attribute's format nibble.
enum component_type : std::uint32_t {
    signed_byte = 0,
    unsigned_byte = 1,
    signed_short = 2,
    float32 = 3
};

// Bytes per element of a component type, used both for offset alignment and for the component's
// byte span.
constexpr std::uint32_t element_size(std::uint32_t type) {
    return type == float32 ? 4 : type == signed_short ? 2 : 1;
}

// State shared by every helper during one decode: the opened container and its entry index, the
// skinned switch, the node facts decode_model reads for read_mesh, and the model being built.
struct decoder {
    kr_bch_container c;
    std::array<kr_bch_entry, kr_bch_entry_count> index{};
    bool skinned = false;
    std::uint32_t node_count = 0;
    // Content offset of the node name dictionary; each mesh is named by its node.
    std::uint32_t node_dictionary = 0;
    // Content offset of a bitfield with one visibility bit per node, lowest bit first within each
    // byte.
    std::uint32_t visibility = 0;
    kr_bch_model m;
};

// One vertex buffer component: which attribute, where it is and what it feeds.
struct component {
    // Input register number, taken from the permutation nibble of the component's attribute.
    std::uint32_t input = 0;
    std::uint32_t type = 0;
    // Element count 1..4, from the upper two bits of the format nibble.
    std::uint32_t size = 0;
    // Byte offset inside one vertex; components are packed back to back in list order.
    std::uint32_t offset = 0;
    // Multiplier taken from uniform 7 or 8 by input_scale.
    float scale = 1;
};

struct layout {
    std::uint32_t stride = 0;
    std::vector<component> components;
    // Set only in skinned decoding when all four values of a fixed attribute decoded;
    // read_vertices copies these into every vertex's input registers.
    bool has_fixed[kr_bch_input_register_count] = {};
    float fixed[kr_bch_input_register_count][4] = {}; // raw constants (skinned input registers)
    // Set when a required constant (normal, colour, bone index or weight) passed its checks;
    // read_vertices spreads it over the model arrays.
    bool fixed_used[kr_bch_input_register_count] = {};
};

// Extracts the i-th four-bit field counting from the low end, for example nibble(0x1234, 1) is 3.
std::uint32_t nibble(std::uint64_t v, std::uint32_t i) {
    return static_cast<std::uint32_t>((v >> (4 * i)) & 0xF);
}

// A register written only under a partial mask counts as not set.
bool fully_written(const kr_pica_command_state& s, std::uint32_t reg) {
    return s.masks[reg] == 0xFFFFFFFF;
}

// Scale of each input register: uniform 7 x..w for 0..3, 8 x..z for 4..6; bone
// indices are unscaled and bone weights use 8.w.
float input_scale(const kr_pica_command_state& s, std::uint32_t in) {
    if (in <= 3) {
        return s.uniform_678[1][in];
    }
    if (in <= 6) {
        return s.uniform_678[2][in - 4];
    }
    return in == in_bone_index ? 1.0f : s.uniform_678[2][3];
}

// The four 24-bit floats packed in a fixed attribute's three words, the first
// word written being word 0. Bit k of the result is set when component k
// decodes (its exponent is not the invalid 127).
std::uint32_t unpack_fixed(const std::uint32_t (&w)[3], float (&out)[4]) {
    // Treats w[0], w[1], w[2] as one 96-bit value with w[0] most significant; component k is bits
    // 24k..24k+23 from the low end, so x is the low 24 bits of w[2] and w is the top 24 bits of
    // w[0].
    const std::uint32_t bits[4] = {
        w[2] & 0xFFFFFF,
        ((w[1] & 0xFFFF) << 8) | (w[2] >> 24),
        ((w[0] & 0xFF) << 16) | (w[1] >> 16),
        w[0] >> 8,
    };
    std::uint32_t decoded = 0;
    for (int k = 0; k < 4; ++k) {
        // Zeroed first so a component that fails to decode still reads as 0.
        out[k] = 0;
        if (kr_bch_float24(bits[k], out[k])) {
            decoded |= 1u << k;
        }
    }
    return decoded;
}

// Turns the attribute command state into a layout. It checks that buffer 0 is the only vertex
// buffer, maps each buffer component through the list and permutation to a register with type,
// size, offset and scale, and then validates the fixed attributes. It also sets on the mesh which
// of normal, colour, bone index and weight are per vertex or constant, and whether texcoords
// exist. Malformed state gives kr_bch_invalid; valid but unhandled forms give kr_bch_unsupported.
int read_layout(decoder& d, const kr_pica_command_state& s, kr_bch_mesh& mesh, layout& lay) {
    namespace r = kr_pica_reg;
    // All six registers and the low byte of the input count must be written in full, because their
    // fields are combined below.
    if (!fully_written(s, r::attribute_format_low) || !fully_written(s, r::attribute_format_high) ||
        !fully_written(s, r::buffer0_config_low) || !fully_written(s, r::buffer0_config_high) ||
        !fully_written(s, r::input_permutation_low) ||
        !fully_written(s, r::input_permutation_high) || (s.masks[r::input_count] & 0xFF) != 0xFF) {
        return kr_bch_invalid;
    }
    // The count is stored minus one: a low byte of 3 means four attributes, and the format's top
    // nibble must repeat that 3.
    const std::uint32_t attributes = (s.values[r::input_count] & 0xFF) + 1;
    const std::uint64_t format =
        s.values[r::attribute_format_low] | std::uint64_t{s.values[r::attribute_format_high]} << 32;
    if (attributes > max_attributes || attributes != (format >> 60) + 1) {
        return kr_bch_unsupported;
    }
    const std::uint32_t config_high = s.values[r::buffer0_config_high];
    // The stride is in bits 16..23 of the high config word and the buffer component count is in
    // its top nibble.
    lay.stride = (config_high >> 16) & 0xFF;
    const std::uint32_t components = config_high >> 28;
    // Bits 48..59 mark attributes given as fixed constants instead of buffer data. The attribute
    // count must equal buffer components plus these bits, for example 5 = 3 + 2, and no bit may
    // sit at or above the count.
    const std::uint32_t fixed_bits = static_cast<std::uint32_t>((format >> 48) & 0xFFF);
    if (lay.stride == 0 || components == 0 || attributes < components ||
        attributes != components + static_cast<std::uint32_t>(std::popcount(fixed_bits)) ||
        (fixed_bits >> attributes) != 0) {
        return kr_bch_unsupported;
    }
    // A written, nonzero register past buffer 0's configuration means a further buffer, which is
    // rejected.
    for (std::uint32_t reg = r::buffer0_config_high + 1; reg <= r::buffer11_last; ++reg) {
        if (s.masks[reg] != 0 && s.values[reg] != 0) {
            return kr_bch_unsupported;
        }
    }
    // Uniforms 6, 7 and 8 must all be complete, since they supply the position offset and every
    // scale.
    if (s.uniform_678_complete != 0x7) {
        return kr_bch_invalid;
    }

    // The component list is 48 bits: the low config word plus the low 16 bits of the high one, one
    // attribute-index nibble per component in buffer order.
    const std::uint64_t list = s.values[r::buffer0_config_low] | std::uint64_t{config_high & 0xFFFF}
                                                                     << 32;
    const std::uint64_t permutation = s.values[r::input_permutation_low] |
                                      std::uint64_t{s.values[r::input_permutation_high]} << 32;
    // Non-skinned models may feed registers up to texcoord2; skinned ones may also feed bone index
    // and weight.
    const std::uint32_t input_limit = d.skinned ? in_bone_weight : in_texcoord2;
    // Bit masks that reject an attribute or register used twice.
    std::uint32_t used_attributes = 0;
    std::uint32_t used_inputs = 0;
    std::uint32_t offset = 0;
    bool has_position = false;
    for (std::uint32_t i = 0; i < components; ++i) {
        const std::uint32_t f = nibble(list, i);
        // Each list entry must name a distinct, non-fixed attribute below the count.
        if (f >= attributes || (fixed_bits >> f & 1) || (used_attributes >> f & 1)) {
            return kr_bch_invalid;
        }
        used_attributes |= 1u << f;
        component comp;
        comp.input = nibble(permutation, f);
        if (comp.input > input_limit || (used_inputs >> comp.input & 1)) {
            return kr_bch_unsupported;
        }
        used_inputs |= 1u << comp.input;
        // Format nibble: the low two bits are the type and the high two bits are the size minus
        // one, so 0xB is float with three elements.
        const std::uint32_t fmt = nibble(format, f);
        comp.type = fmt & 3;
        comp.size = (fmt >> 2) + 1;
        const std::uint32_t esize = element_size(comp.type);
        // Offsets are packed with no padding, so order matters: a float position (12 bytes)
        // followed by three signed bytes puts the next signed short at offset 15, which fails
        // here.
        if (offset % esize != 0 || lay.stride % esize != 0) {
            return kr_bch_unsupported;
        }
        comp.offset = offset;
        offset += esize * comp.size;
        switch (comp.input) {
        case in_position:
            if (comp.size != 3) {
                return kr_bch_invalid;
            }
            has_position = true;
            break;
        case in_texcoord0:
            if (comp.size != 2) {
                return kr_bch_invalid;
            }
            mesh.has_texcoords = 1;
            break;
        case in_bone_index:
            if (comp.type != unsigned_byte) {
                return kr_bch_unsupported;
            }
            mesh.bone_index_mode = kr_bch_mode_per_vertex;
            break;
        case in_normal:
            mesh.normal_mode = kr_bch_mode_per_vertex; // three components, checked with the data
            break;
        case in_colour:
            mesh.colour_mode = kr_bch_mode_per_vertex;
            break;
        case in_bone_weight:
            mesh.bone_weight_mode = kr_bch_mode_per_vertex;
            mesh.bone_weight_components = comp.size;
            break;
        default:
            break;
        }
        // The scale depends only on the register, not on the component type.
        comp.scale = input_scale(s, comp.input);
        lay.components.push_back(comp);
    }
    // All components must fit in one stride, which may be larger than the packed size, and the
    // buffer must supply a position.
    if (offset > lay.stride || !has_position) {
        return kr_bch_invalid;
    }

    // Fixed attributes each feed a register that the buffer does not; position and texcoord0 may
    // not be constant.
    for (std::uint32_t f = 0; f < attributes; ++f) {
        if ((fixed_bits >> f & 1) == 0) {
            continue;
        }
        const std::uint32_t in = nibble(permutation, f);
        if (in > input_limit || in == in_position || in == in_texcoord0 ||
            (used_inputs >> in & 1)) {
            return kr_bch_unsupported;
        }
        used_inputs |= 1u << in;
        // fixed_present marks which attributes received a constant in the command list.
        const bool present = (s.fixed_present >> f & 1) != 0;
        const bool required = in == in_normal || in == in_colour ||
                              (d.skinned && (in == in_bone_index || in == in_bone_weight));
        if (required && !present) {
            return kr_bch_invalid;
        }
        if (!present) {
            continue; // a constant nobody reads
        }
        float value[4] = {};
        const std::uint32_t decoded = unpack_fixed(s.fixed[f], value);
        // In skinned mode every fully decoded constant is kept as a raw register value, whether or
        // not it is required.
        if (d.skinned && decoded == 0xF) {
            std::copy(std::begin(value), std::end(value), lay.fixed[in]);
            lay.has_fixed[in] = true;
        }
        if (!required) {
            continue;
        }
        // Normals need only x..z to decode and be bounded; the other required registers need all
        // four values.
        const int used = in == in_normal ? 3 : 4;
        for (int k = 0; k < used; ++k) {
            if ((decoded >> k & 1) == 0 || !kr_bch_bounded(value[k])) {
                return kr_bch_invalid;
            }
        }
        std::copy(std::begin(value), std::end(value), lay.fixed[in]);
        lay.fixed_used[in] = true;
        switch (in) {
        case in_normal:
            mesh.normal_mode = kr_bch_mode_constant;
            break;
        case in_colour:
            mesh.colour_mode = kr_bch_mode_constant;
            break;
        case in_bone_weight:
            mesh.bone_weight_mode = kr_bch_mode_constant;
            mesh.bone_weight_components = 4; // a constant carries all four weights
            break;
        default: // in_bone_index
            // Constant bone indices must be whole numbers 0..255 so that read_vertices can cast
            // them to bytes exactly.
            for (float v : value) {
                if (v < 0 || v > 255 || v != static_cast<float>(static_cast<int>(v))) {
                    return kr_bch_unsupported;
                }
            }
            mesh.bone_index_mode = kr_bch_mode_constant;
            break;
        }
    }
    return kr_bch_ok;
}

// Appends `add` elements to a per-vertex array after checking the total against
// the vertex limit (the caller did), so growth never throws for a hostile count.
template <typename T>
void grow(std::vector<T>& v, std::size_t add, T fill) {
    v.resize(v.size() + add, fill);
}

// One buffer component for every vertex of a mesh. The buffer span was checked
// to hold vertex count x stride bytes, and the component lies inside the stride.
template <typename T>
int read_component(decoder& d, const kr_pica_command_state& s, kr_bytes buffer,
                   std::uint32_t stride, const component& comp, kr_bch_mesh& mesh) {
    kr_bch_model& m = d.m;
    const std::size_t v0 = mesh.first_vertex;
    float* out = nullptr;
    std::size_t width = 0;
    switch (comp.input) {
    case in_position:
        out = &m.positions[3 * v0];
        width = 3;
        break;
    case in_normal:
        out = &m.normals[3 * v0];
        width = 3;
        break;
    case in_colour:
        out = &m.colours[4 * v0];
        width = 4;
        break;
    case in_texcoord0:
        out = &m.texcoords[2 * v0];
        width = 2;
        break;
    case in_bone_weight:
        out = &m.bone_weights[4 * v0];
        width = 4;
        break;
    default:
        break; // bone indices below; tangents and further coordinates are not kept
    }
    // Skinned decoding keeps each register's unscaled values at slot 4 x input of the vertex's
    // register block, so normals start at element 4.
    float* raw_out = d.skinned && comp.input < kr_bch_input_register_count
                         ? &m.input_registers[kr_bch_input_register_count * 4 * v0 + 4 * comp.input]
                         : nullptr;
    const bool position = comp.input == in_position;
    for (std::size_t v = 0; v < mesh.vertex_count; ++v) {
        const std::uint8_t* p = buffer.data() + v * stride + comp.offset;
        for (std::uint32_t e = 0; e < comp.size; ++e) {
            T stored;
            std::memcpy(&stored, p + e * sizeof(T), sizeof(T));
            const auto raw = static_cast<float>(stored);
            // Integer types always convert to finite floats, so only stored floats need a bound
            // check before use.
            if constexpr (std::is_same_v<T, float>) {
                if (!kr_bch_bounded(raw)) {
                    return kr_bch_invalid;
                }
            }
            if (raw_out != nullptr) {
                raw_out[kr_bch_input_register_count * 4 * v + e] = raw;
            }
            // For example, a signed short of 16384 with a scale of 1/16384 gives 1.0.
            float value = raw * comp.scale;
            if (!kr_bch_bounded(value)) {
                return kr_bch_invalid;
            }
            if (position) {
                // Positions take uniform 6 x..z as an offset, added after scaling.
                value += s.uniform_678[0][e];
                if (!kr_bch_bounded(value)) {
                    return kr_bch_invalid;
                }
            }
            if (comp.input == in_bone_index) {
                // Scaled bone indices must fit in a byte; the cast then drops any fraction.
                if (value < 0 || value > 255) {
                    return kr_bch_invalid;
                }
                m.bone_indices[4 * (v0 + v) + e] = static_cast<std::uint8_t>(value);
                continue;
            }
            if (out != nullptr) {
                out[width * v + e] = value;
            }
            if (position) {
                // v == 0 seeds the box from the first vertex. Every mesh has at least one vertex,
                // because vertex_count is the largest index plus one.
                if (v == 0 || value < mesh.bbox_min[e]) {
                    mesh.bbox_min[e] = value;
                }
                if (v == 0 || value > mesh.bbox_max[e]) {
                    mesh.bbox_max[e] = value;
                }
            }
        }
    }
    return kr_bch_ok;
}

// Resolves the mesh's vertex buffer and fills this mesh's slice of the per-vertex arrays. Each
// array grows by the mesh's vertex count so all stay parallel, defaults and constants are written
// first, and each buffer component is then decoded over them by its type. It must run before
// read_mesh adds the count to the model, since first_vertex is the old end of the arrays.
int read_vertices(decoder& d, const kr_pica_command_state& s, const layout& lay,
                  kr_bch_mesh& mesh) {
    std::uint32_t base = 0;
    // Relocation kind 38 marks the vertex buffer pointer; the resolved span must hold vertex_count
    // x stride bytes, and read_component relies on that.
    if (const int rc =
            kr_bch_container_raw_pointer(d.c, s.locations[kr_pica_reg::buffer0_offset], 38,
                                         std::size_t{mesh.vertex_count} * lay.stride, base);
        rc != kr_bch_ok) {
        return rc;
    }
    for (const component& comp : lay.components) {
        // Buffered normals must have exactly three elements to fill the three-wide normal array.
        if (comp.input == in_normal && comp.size != 3) {
            return kr_bch_unsupported;
        }
    }
    kr_bch_model& m = d.m;
    const std::size_t n = mesh.vertex_count;
    const std::size_t v0 = mesh.first_vertex;
    const float weight_scale = s.uniform_678[2][3];

    // Attributes that are absent keep these fills: zero positions, texcoords and normals, and
    // colours of 1 in every channel.
    grow(m.positions, 3 * n, 0.0f);
    grow(m.texcoords, 2 * n, 0.0f);
    grow(m.normals, 3 * n, 0.0f);
    grow(m.colours, 4 * n, 1.0f);
    if (lay.fixed_used[in_normal]) {
        for (std::size_t v = 0; v < n; ++v) {
            std::copy(lay.fixed[in_normal], lay.fixed[in_normal] + 3, &m.normals[3 * (v0 + v)]);
        }
    }
    if (lay.fixed_used[in_colour]) {
        for (std::size_t v = 0; v < n; ++v) {
            std::copy(lay.fixed[in_colour], lay.fixed[in_colour] + 4, &m.colours[4 * (v0 + v)]);
        }
    }
    // When bone indices are not constant, index w defaults to 1. Per-vertex weights start with w
    // set to the weight scale, so a weight component of fewer than four elements leaves w at 1 x
    // scale.
    if (d.skinned) {
        grow(m.bone_indices, 4 * n, std::uint8_t{0});
        grow(m.bone_weights, 4 * n, 0.0f);
        grow(m.input_registers, kr_bch_input_register_count * 4 * n, 0.0f);
        for (std::size_t v = 0; v < n; ++v) {
            std::uint8_t* bi = &m.bone_indices[4 * (v0 + v)];
            float* bw = &m.bone_weights[4 * (v0 + v)];
            if (lay.fixed_used[in_bone_index]) {
                for (int k = 0; k < 4; ++k) {
                    bi[k] = static_cast<std::uint8_t>(lay.fixed[in_bone_index][k]);
                }
            } else {
                bi[3] = 1;
            }
            if (mesh.bone_weight_mode == kr_bch_mode_per_vertex) {
                bw[3] = weight_scale;
            } else if (lay.fixed_used[in_bone_weight]) {
                for (int k = 0; k < 4; ++k) {
                    // Constant weights are scaled by uniform 8.w here, as read_component does for
                    // buffered weights.
                    bw[k] = lay.fixed[in_bone_weight][k] * weight_scale;
                }
            }
            float* regs = &m.input_registers[kr_bch_input_register_count * 4 * (v0 + v)];
            // Registers with no decoded constant start as (0, 0, 0, 1) before buffered components
            // overwrite the elements they store.
            for (std::uint32_t h = 0; h < kr_bch_input_register_count; ++h) {
                if (lay.has_fixed[h]) {
                    std::copy(lay.fixed[h], lay.fixed[h] + 4, regs + 4 * h);
                } else {
                    regs[4 * h + 3] = 1.0f;
                }
            }
        }
    }

    // The span was resolved above, so this view covers n x stride bytes from base.
    const kr_bytes buffer = d.c.file.subspan(base, n * lay.stride);
    for (const component& comp : lay.components) {
        int rc = kr_bch_ok;
        // The type has two bits, so the default case is only float32.
        switch (comp.type) {
        case signed_byte:
            rc = read_component<std::int8_t>(d, s, buffer, lay.stride, comp, mesh);
            break;
        case unsigned_byte:
            rc = read_component<std::uint8_t>(d, s, buffer, lay.stride, comp, mesh);
            break;
        case signed_short:
            rc = read_component<std::int16_t>(d, s, buffer, lay.stride, comp, mesh);
            break;
        default:
            rc = read_component<float>(d, s, buffer, lay.stride, comp, mesh);
            break;
        }
        if (rc != kr_bch_ok) {
            return rc;
        }
    }
    return kr_bch_ok;
}

// Reads the mesh's submesh table and each submesh's skinning header and command list. It appends
// the submesh indices to the model's shared index array, offset by mesh.first_vertex so that they
// address model-wide vertices. The largest raw index is reported through largest, and read_mesh
// turns it into the vertex count.
int read_submeshes(decoder& d, std::uint32_t mesh_at, kr_bch_mesh& mesh, std::uint32_t& largest) {
    kr_bch_model& m = d.m;
    std::uint32_t count = 0;
    if (!kr_load_u32le(d.c.file, mesh_at + 0x14, count)) {
        return kr_bch_invalid;
    }
    // Count is at +0x14 and the table pointer at +0x10 of the mesh record.
    if (count == 0 || count > kr_bch_submesh_limit) {
        return kr_bch_limit;
    }
    std::uint32_t table = 0;
    if (const int rc = kr_bch_container_pointer(d.c, mesh_at + 0x10, kr_bch_section_content,
                                                std::size_t{count} * submesh_size, table);
        rc != kr_bch_ok) {
        return rc;
    }
    // Running totals are checked by subtraction so the sum cannot overflow; this keeps
    // submesh_count within the total limit.
    if (count > kr_bch_submesh_total_limit - m.submesh_count) {
        return kr_bch_limit;
    }
    mesh.first_submesh = m.submesh_count;
    mesh.submesh_count = count;
    mesh.first_index = m.index_count;
    kr_pica_command_state s;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = table + i * submesh_size;
        kr_bch_submesh sub;
        std::uint8_t mode = 0;
        std::uint8_t reserved = 0;
        std::uint16_t bones = 0;
        if (!kr_load_u8(d.c.file, at, mode) || !kr_load_u8(d.c.file, at + 1, reserved) ||
            !kr_load_u16le(d.c.file, at + 2, bones)) {
            return kr_bch_invalid;
        }
        if (reserved != 0) {
            return kr_bch_invalid;
        }
        // Skinned submeshes allow modes 0..2 and a bounded bone list; non-skinned ones must be
        // mode 0 with no bones.
        if (d.skinned ? (mode > 2 || bones > kr_bch_submesh_bone_limit)
                      : (mode != 0 || bones != 0)) {
            return kr_bch_unsupported;
        }
        sub.skinning_mode = mode;
        sub.bone_count = bones;
        // The u16 bone list starts at +4, and each entry must name a bone of the skeleton decoded
        // in decode_model.
        for (std::uint32_t b = 0; b < bones; ++b) {
            if (!kr_load_u16le(d.c.file, at + 4 + 2 * b, sub.bones[b])) {
                return kr_bch_invalid;
            }
            if (sub.bones[b] >= m.bone_count) {
                return kr_bch_invalid;
            }
        }

        if (const int rc = kr_bch_container_read_commands(d.c, at + 0x2C, s); rc != kr_bch_ok) {
            return rc;
        }
        // The vertex count register holds the number of indices drawn.
        if (!fully_written(s, kr_pica_reg::vertex_count)) {
            return kr_bch_invalid;
        }
        const std::uint32_t indices = s.values[kr_pica_reg::vertex_count];
        // The same subtraction keeps index_count within its total limit; zero indices count as a
        // limit error.
        if (indices == 0 || indices > kr_bch_index_total_limit - m.index_count) {
            return kr_bch_limit;
        }
        const std::int32_t location = s.locations[kr_pica_reg::index_buffer];
        const kr_bch_relocation* r =
            location < 0 ? nullptr : kr_bch_container_relocation_at(d.c, std::size_t(location));
        // Relocation kind 39 marks 16-bit indices and kind 40 marks 8-bit ones; no recorded
        // location or any other kind is invalid.
        if (r == nullptr || (r->kind != 39 && r->kind != 40)) {
            return kr_bch_invalid;
        }
        sub.index_size = r->kind == 39 ? 2 : 1;
        std::uint32_t data = 0;
        if (const int rc = kr_bch_container_raw_pointer(
                d.c, location, r->kind, std::size_t{indices} * sub.index_size, data);
            rc != kr_bch_ok) {
            return rc;
        }

        sub.first_index = m.index_count;
        sub.index_count = indices;
        // Only command-written bits are kept in the value, stored with their mask, the write count
        // and the state seen at draw time.
        sub.primitive_value =
            s.values[kr_pica_reg::primitive_config] & s.masks[kr_pica_reg::primitive_config];
        sub.primitive_mask = s.masks[kr_pica_reg::primitive_config];
        sub.primitive_writes = s.primitive_writes;
        sub.primitive_at_draw = s.draw_primitive_value;
        sub.primitive_mask_at_draw = s.draw_primitive_mask;
        sub.draw_count = s.draw_count;
        // draw_location is used only when a draw happened.
        sub.draw_offset = s.draw_count != 0 ? static_cast<std::uint32_t>(s.draw_location) : 0;
        sub.index_offset = data;
        if (d.skinned) {
            sub.uniforms = kr_bch_container_uniforms(s);
        }

        if (m.indices.capacity() < m.indices.size() + indices) {
            // Geometric growth: an exact reserve per submesh would copy the list each time.
            m.indices.reserve(std::max(m.indices.size() + indices, 2 * m.indices.capacity()));
        }
        const std::size_t first = m.indices.size();
        m.indices.resize(first + indices);
        std::uint32_t* out = m.indices.data() + first;
        // The data range was resolved for count x size bytes above.
        const std::uint8_t* in = d.c.file.data() + data;
        for (std::uint32_t k = 0; k < indices; ++k) {
            // 16-bit indices are little-endian, so bytes 0x34 0x12 give 0x1234.
            const std::uint32_t raw =
                sub.index_size == 2 ? std::uint32_t{in[2 * k]} | std::uint32_t{in[2 * k + 1]} << 8
                                    : std::uint32_t{in[k]};
            // largest uses raw indices, before the first_vertex offset, because it sizes this mesh
            // alone; a largest raw index of 41 gives 42 vertices.
            largest = std::max(largest, raw);
            out[k] = raw + mesh.first_vertex;
        }
        m.index_count += indices;
        m.submeshes.push_back(sub);
        ++m.submesh_count;
    }
    mesh.index_count = m.index_count - mesh.first_index;
    return kr_bch_ok;
}

// Reads one mesh record. It validates material, node, priority and centre, takes the name and
// visibility from the node, then reads the attribute and extra command lists, neither of which may
// draw. Submeshes come before the layout and vertices because they set vertex_count, which the
// limit check and read_vertices need. The model's vertex count grows only after every step has
// succeeded.
int read_mesh(decoder& d, std::uint32_t at, kr_bch_mesh& mesh) {
    const kr_bytes f = d.c.file;
    std::uint16_t material = 0;
    std::uint16_t flags = 0;
    std::uint16_t node = 0;
    std::uint16_t priority = 0;
    float centre[3] = {};
    if (!kr_load_u16le(f, at, material) || !kr_load_u16le(f, at + 2, flags) ||
        !kr_load_u16le(f, at + 4, node) || !kr_load_u16le(f, at + 6, priority)) {
        return kr_bch_invalid;
    }
    if (flags != 0) {
        return kr_bch_unsupported;
    }
    if (priority > priority_limit || material >= d.m.material_count || node >= d.node_count) {
        return kr_bch_invalid;
    }
    // The centre at +0x20 must load as three bounded floats.
    for (int k = 0; k < 3; ++k) {
        if (!kr_bch_load_float(f, at + 0x20 + 4 * std::size_t(k), centre[k]) ||
            !kr_bch_bounded(centre[k])) {
            return kr_bch_invalid;
        }
    }
    mesh.material_index = material;
    mesh.node_index = node;
    mesh.layer = priority >> 8;
    mesh.priority = priority & 0xFF;
    // Node 10 reads bit 2 of byte 1; the bitfield was resolved for node_count bits and node is
    // below node_count.
    mesh.visible = (f[d.visibility + node / 8] >> (node % 8)) & 1;
    if (const int rc = kr_bch_container_dictionary_name(d.c, d.node_dictionary, node, mesh.name);
        rc != kr_bch_ok) {
        return rc;
    }

    kr_pica_command_state attributes;
    kr_pica_command_state extra;
    if (const int rc = kr_bch_container_read_commands(d.c, at + 0x08, attributes);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_read_commands(d.c, at + 0x18, extra); rc != kr_bch_ok) {
        return rc;
    }
    if (attributes.draw_count != 0 || extra.draw_count != 0) {
        return kr_bch_unsupported;
    }
    if (d.skinned) {
        mesh.uniforms = kr_bch_container_uniforms(attributes);
    }

    mesh.first_vertex = d.m.vertex_count;
    std::uint32_t largest = 0;
    if (const int rc = read_submeshes(d, at, mesh, largest); rc != kr_bch_ok) {
        return rc;
    }
    // Vertices beyond the largest referenced index are not read.
    mesh.vertex_count = largest + 1;
    if (mesh.vertex_count > kr_bch_vertex_total_limit - d.m.vertex_count) {
        return kr_bch_limit;
    }

    layout lay;
    if (const int rc = read_layout(d, attributes, mesh, lay); rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = read_vertices(d, attributes, lay, mesh); rc != kr_bch_ok) {
        return rc;
    }
    d.m.vertex_count += mesh.vertex_count;
    return kr_bch_ok;
}

// Checks a row-major 3x4 float matrix for exact equality with 1 on the diagonal and 0 everywhere
// else, including the fourth column.
bool is_identity(const kr_bytes f, std::size_t at) {
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 4; ++col) {
            float v = 0;
            if (!kr_bch_load_float(f, at + 4 * std::size_t(row * 4 + col), v) ||
                v != (row == col ? 1.0f : 0.0f)) {
                return false;
            }
        }
    }
    return true;
}

// Opens the container, finds the model at model_index, validates its header and fills d.m. The
// skeleton and materials are decoded before the meshes, because read_submeshes checks bone numbers
// against bone_count and read_mesh checks material indices against material_count.
int decode_model(decoder& d, kr_bytes file, int model_index) {
    if (const int rc = kr_bch_container_open(file, kr_bch_model_kinds, d.c); rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_index(d.c, d.index); rc != kr_bch_ok) {
        return rc;
    }
    const kr_bch_entry& models = d.index[kr_bch_entry_models];
    std::uint32_t at = 0;
    if (model_index < 0 || static_cast<std::uint32_t>(model_index) >= models.count) {
        return kr_bch_invalid;
    }
    const auto mi = static_cast<std::uint32_t>(model_index);
    if (const int rc = kr_bch_container_object(d.c, models, mi, model_size, at); rc != kr_bch_ok) {
        return rc;
    }
    kr_bch_model& m = d.m;
    const kr_bytes f = d.c.file;
    std::uint16_t silhouettes = 0;
    std::uint32_t reserved = 0;
    std::uint32_t bones = 0;
    if (!kr_load_u16le(f, at + 2, silhouettes) || !kr_load_u32le(f, at + 0x6C, reserved) ||
        !kr_load_u32le(f, at + 0x74, bones)) {
        return kr_bch_invalid;
    }
    m.flags = f[at];
    m.skeleton_scaling = f[at + 1];
    // Non-skinned decoding needs zero flags, skeleton scaling and bones; silhouettes and the
    // reserved word must be zero in either mode.
    if ((!d.skinned && (m.flags != 0 || m.skeleton_scaling != 0 || bones != 0)) ||
        silhouettes != 0 || reserved != 0) {
        return kr_bch_unsupported;
    }
    if (d.skinned) {
        if (const int rc = kr_bch_material_shaders(d.c, d.index, m.shaders); rc != kr_bch_ok) {
            return rc;
        }
        if (const int rc = kr_bch_material_luts(d.c, d.index, m.luts); rc != kr_bch_ok) {
            return rc;
        }
        m.shader_count = static_cast<std::uint32_t>(m.shaders.size());
        m.lut_count = static_cast<std::uint32_t>(m.luts.size());
        if (bones > kr_bch_bone_limit) {
            return kr_bch_limit;
        }
        if (bones != 0) {
            if (const int rc = kr_bch_material_skeleton(d.c, at, bones, m.bones); rc != kr_bch_ok) {
                return rc;
            }
        }
        m.bone_count = bones;
    }

    // The matrix at +0x04 must be identity.
    if (!is_identity(f, at + 0x04)) {
        return kr_bch_unsupported;
    }
    kr_bch_name expected;
    if (const int rc = kr_bch_container_dictionary_name(d.c, models.dictionary, mi, expected);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_name(d.c, at + 0x84, m.name); rc != kr_bch_ok) {
        return rc;
    }
    // The name in the header must match the models dictionary entry for this index.
    if (!kr_bch_name_equal(m.name, expected)) {
        return kr_bch_invalid;
    }
    if (const int rc = kr_bch_material_decode(d.c, d.index, at, d.skinned, m.materials);
        rc != kr_bch_ok) {
        return rc;
    }
    m.material_count = static_cast<std::uint32_t>(m.materials.size());

    std::uint32_t mesh_count = 0;
    std::uint32_t node_names = 0;
    if (!kr_load_u32le(f, at + 0x44, mesh_count) || !kr_load_u32le(f, at + 0x80, d.node_count) ||
        !kr_load_u32le(f, at + 0x88, node_names)) {
        return kr_bch_invalid;
    }
    if (mesh_count == 0 || mesh_count > kr_bch_mesh_limit || node_names == 0 ||
        node_names > kr_bch_node_limit) {
        return kr_bch_limit;
    }
    // The node count at +0x80 must equal the name count at +0x88, because nodes are named through
    // that dictionary.
    if (d.node_count != node_names) {
        return kr_bch_invalid;
    }
    std::uint32_t table = 0;
    if (const int rc = kr_bch_container_pointer(d.c, at + 0x40, kr_bch_section_content,
                                                std::size_t{mesh_count} * mesh_size, table);
        rc != kr_bch_ok) {
        return rc;
    }
    // The dictionary spans 12 bytes per name plus one more 12-byte entry.
    if (const int rc =
            kr_bch_container_pointer(d.c, at + 0x8C, kr_bch_section_content,
                                     (std::size_t{node_names} + 1) * 12, d.node_dictionary);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc = kr_bch_container_dictionary(d.c, d.node_dictionary, node_names);
        rc != kr_bch_ok) {
        return rc;
    }
    // One visibility bit per node, rounded up: 10 nodes need 2 bytes.
    if (const int rc = kr_bch_container_pointer(d.c, at + 0x7C, kr_bch_section_content,
                                                (std::size_t{d.node_count} + 7) / 8, d.visibility);
        rc != kr_bch_ok) {
        return rc;
    }

    m.meshes.resize(mesh_count);
    for (std::uint32_t i = 0; i < mesh_count; ++i) {
        kr_bch_mesh& mesh = m.meshes[i];
        if (const int rc = read_mesh(d, table + static_cast<std::uint32_t>(i * mesh_size), mesh);
            rc != kr_bch_ok) {
            return rc;
        }
        // The model box is the union of the mesh boxes, seeded by the first mesh.
        for (int k = 0; k < 3; ++k) {
            if (i == 0 || mesh.bbox_min[k] < m.bbox_min[k]) {
                m.bbox_min[k] = mesh.bbox_min[k];
            }
            if (i == 0 || mesh.bbox_max[k] > m.bbox_max[k]) {
                m.bbox_max[k] = mesh.bbox_max[k];
            }
        }
    }
    m.mesh_count = mesh_count;
    return kr_bch_ok;
}

// Shared entry point. Unless out itself is null, out is reset first, so it holds an empty model
// after any failure; the decoded model is moved into it only on success. Allocation failures
// anywhere in decoding return kr_bch_model_no_memory.
int decode(const std::uint8_t* file, std::size_t size, int model_index, bool skinned,
           kr_bch_model* out) {
    if (out == nullptr) {
        return kr_bch_model_invalid_argument;
    }
    kr_bch_model_free(out);
    if (file == nullptr) {
        return kr_bch_model_invalid_argument;
    }
    try {
        auto d = std::make_unique<decoder>();
        d->skinned = skinned;
        const int rc = decode_model(*d, kr_bytes(file, size), model_index);
        if (rc != kr_bch_ok) {
            return rc;
        }
        *out = std::move(d->m);
    } catch (const std::bad_alloc&) {
        return kr_bch_model_no_memory;
    }
    return kr_bch_model_ok;
}

} // namespace

// Decodes without skinning: flags, bones and skinned submeshes are rejected.
int kr_bch_model_decode(const std::uint8_t* file, std::size_t size, int model_index,
                        kr_bch_model* out) {
    return decode(file, size, model_index, false, out);
}

// Also decodes shaders, lookup tables, skeleton, bone indices and weights, and each vertex's raw
// input registers.
int kr_bch_model_decode_skinned(const std::uint8_t* file, std::size_t size, int model_index,
                                kr_bch_model* out) {
    return decode(file, size, model_index, true, out);
}

// Resets the model to its default state, releasing its arrays; null is ignored.
void kr_bch_model_free(kr_bch_model* model) {
    if (model != nullptr) {
        *model = kr_bch_model{};
    }
}

// Codes outside the table get a fixed fallback string.
const char* kr_bch_model_result_string(int result) {
    if (result < 0 || result >= static_cast<int>(std::size(messages))) {
        return "unknown BCH model result";
    }
    return messages[result];
}
