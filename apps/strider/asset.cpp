/*
 * Loads the strider viewer's model into an asset and prints its reports. load runs load_model
 * under an out-of-memory guard. load_model builds either the demo tetrahedron or a BCH model
 * decoded from a resource: it bakes a skinned model's rest pose, moves positions and indices into
 * the wireframe scene and, for a textured run, prepares material previews and the mesh submission
 * order. Only with bch_ready set does load_textures read the texture archive, and
 * bind_bch_textures then matches each material's texture by name, retrying with the mixed opener.
 * The flags has_bch, bch_ready and has_textured decide which sections print_report writes.
 */
#include "apps/strider/asset.h"

#include "anim/skin.h"
#include "apps/strider/render.h"
#include "apps/strider/resource.h"
#include "formats/bch_texture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// Printed by load_bch when --triangle-list is missing, or when a textured run lacks a texture
// archive.
constexpr const char* triangle_list_message =
    "[strider] BCH requires --triangle-list for an explicit index-triple interpretation; BCH "
    "--textured also requires --texture-archive and --texture-entry.\n";

// `name` must hold length + 1 characters, since the terminator is written after the copied bytes.
void set_name(kr_cgfx_scene& scene, const char* text, std::size_t length) {
    std::memcpy(scene.name, text, length);
    scene.name[length] = '\0';
    scene.name_length = static_cast<std::uint32_t>(length);
}

// The demo tetrahedron, and with `textured` the same mesh as a textured record
// with one checker-textured material.
int load_demo(const run_options& o, asset& a) {
    // Four corners as x, y, z triples and four triangles of three indices each; every coordinate
    // lies in -1 to 1, the box set below.
    static constexpr float positions[12] = {-1, -1, -1, 1, -1, -1, 0, 1, -1, 0, 0, 1};
    static constexpr std::uint32_t indices[12] = {0, 1, 2, 0, 3, 1, 1, 3, 2, 2, 3, 0};
    static constexpr char name[] = "synthetic tetrahedron";
    kr_cgfx_scene& w = a.wireframe;
    w.vertex_count = 4;
    w.index_count = 12;
    w.mesh_count = 1;
    w.positions.assign(std::begin(positions), std::end(positions));
    w.indices.assign(std::begin(indices), std::end(indices));
    for (int k = 0; k < 3; ++k) {
        w.bbox_min[k] = -1;
        w.bbox_max[k] = 1;
    }
    set_name(w, name, sizeof name - 1);
    if (!o.textured) {
        return 1;
    }

    kr_cgfx_scene& t = a.textured;
    // The textured record starts as a copy of the wireframe and adds per-vertex data for the 4
    // vertices: 2 texcoords each and 4 colour components each, all 1.
    t = w;
    t.texcoords = {0, 0, 1, 0, 0.5f, 1, 0.5f, 0.5f};
    t.colours.assign(16, 1.0f);
    // One visible draw covering all 12 indices.
    kr_cgfx_mesh draw;
    draw.index_count = 12;
    draw.visible = 1;
    t.meshes = {draw};
    t.draw_count = 1;
    kr_cgfx_material m;
    static constexpr char material_name[] = "synthetic checker";
    std::memcpy(m.name, material_name, sizeof material_name);
    m.wrap_s = 2; // repeat
    m.wrap_t = 2;
    m.depth_test = 1;
    m.depth_write = 1;
    m.depth_function = 4; // the console's less-than
    m.colour_mask = 15;
    m.cull_mode = 3;
    t.materials = {m};
    t.material_count = 1;
    a.has_textured = 1;

    kr_texture checker;
    checker.width = 8;
    checker.height = 8;
    checker.pixels.resize(8 * 8 * 4);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            // Colours alternate in 2 by 2 pixel blocks. Example: x = 2, y = 0 gives a block sum of
            // 1, odd, while x = 1, y = 1 gives 0, even.
            const bool even = (x / 2 + y / 2) % 2 == 0;
            std::uint8_t* p = &checker.pixels[4 * (y * 8 + x)];
            p[0] = even ? 0x41 : 0xF4;
            p[1] = even ? 0xA4 : 0xAD;
            p[2] = even ? 0xD6 : 0x41;
            p[3] = 0xFF;
        }
    }
    a.textures.push_back(std::move(checker));
    return 1;
}

bool is_bch(const resource& res) {
    // Compares four bytes, so the three letters must be followed by the zero that terminates
    // "BCH"; a resource shorter than four bytes is never BCH.
    return res.size >= 4 && std::memcmp(res.data, "BCH", 4) == 0;
}

// A submesh the triangle-list reading cannot describe: a partial triangle, or a
// primitive mode other than triangles known at the draw.
bool restricted_triangle_list(const kr_bch_submesh& s) {
    // True, and so accepted by load_bch, when the index count is a whole number of triangles and
    // there is at most one draw. In addition, no bit of 0x300 may be both set in primitive_at_draw
    // and marked in the mask, so bits the mask leaves unmarked pass.
    return s.index_count % 3 == 0 && s.draw_count <= 1 &&
           (s.primitive_at_draw & s.primitive_mask_at_draw & 0x300) == 0;
}

// Decoded texture pixels one model may hold.
constexpr std::uint64_t texture_pixel_budget = 0x4000000;

// The stage-0 preview of every material, and the submission order: meshes by
// layer, then priority, ties in mesh order.
int prepare_previews(asset& a) {
    const kr_bch_model& m = a.bch;
    // Three binding slots per material, one per texture unit, all starting as no_binding;
    // bind_pass fills only the slot of each material's preview unit.
    a.bindings.assign(3 * std::size_t{m.material_count}, no_binding);
    a.previews.assign(m.material_count, kr_bch_preview{});
    for (std::uint32_t i = 0; i < m.material_count; ++i) {
        kr_bch_preview& p = a.previews[i];
        // A material whose preview cannot be built, or whose min and mag filters differ, stops the
        // load with bch_ready still unset.
        if (const int rc = kr_bch_material_preview(&m.materials[i], &p); rc != 0) {
            std::fprintf(stderr, "[strider] BCH material %u: %s\n", i,
                         kr_bch_material_result_string(rc));
            return 0;
        }
        if (p.min_filter != p.mag_filter) {
            std::fprintf(stderr,
                         "[strider] BCH material %u: distinct min/mag filters are "
                         "unsupported\n",
                         i);
            return 0;
        }
    }
    a.order.resize(m.mesh_count);
    for (std::uint32_t i = 0; i < m.mesh_count; ++i) {
        a.order[i] = i;
    }
    // stable_sort keeps mesh order among equal keys. Example: meshes with (layer, priority) (1,
    // 0), (0, 5), (0, 5) submit as 1, 2, 0.
    std::stable_sort(a.order.begin(), a.order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const kr_bch_mesh& mx = m.meshes[x];
        const kr_bch_mesh& my = m.meshes[y];
        return std::pair{mx.layer, mx.priority} < std::pair{my.layer, my.priority};
    });
    a.bch_ready = 1;
    return 1;
}

// One pass of the binding: a BCH result code (kr_bch_unsupported asks the caller
// to retry mixed), or -1 when the message is already printed.
int bind_pass(const std::uint8_t* file, std::size_t size, asset& a, bool mixed) {
    kr_bch* bch = nullptr;
    // An open failure is returned as is, which lets the caller retry with the mixed opener on
    // kr_bch_unsupported.
    int rc = mixed ? kr_bch_open_mixed(file, size, &bch) : kr_bch_open(file, size, &bch);
    if (rc != kr_bch_ok) {
        return rc;
    }
    // Closes the archive on every return below.
    const std::unique_ptr<kr_bch, decltype(&kr_bch_close)> owner(bch, kr_bch_close);
    const std::uint32_t count = kr_bch_texture_count(bch);
    // Every texture starts empty and stays empty unless a material binds it; an empty texture also
    // marks one not decoded yet.
    a.textures.assign(count, kr_texture{});
    std::uint64_t pixels = 0;
    const kr_bch_model& m = a.bch;
    for (std::uint32_t i = 0; i < m.material_count; ++i) {
        const std::uint32_t unit = a.previews[i].unit;
        // Only the texture named at the preview's unit is bound, so the previews must already
        // exist for every material.
        const kr_bch_name& wanted = m.materials[i].textures[unit];
        std::uint32_t found = no_binding;
        // Every archive texture is compared by length and bytes, and a second match is an error
        // rather than a choice between them.
        for (std::uint32_t t = 0; t < count; ++t) {
            const kr_bch_texture_info* info = kr_bch_texture(bch, t);
            if (info->name_length != wanted.length ||
                std::memcmp(info->name, wanted.text, wanted.length) != 0) {
                continue;
            }
            if (found != no_binding) {
                std::fprintf(stderr, "[strider] ambiguous external texture name for material %u\n",
                             i);
                return -1;
            }
            found = t;
        }
        if (found == no_binding) {
            return kr_bch_not_found;
        }
        a.bindings[3 * std::size_t{i} + unit] = found;
        kr_texture& tex = a.textures[found];
        // A texture bound by several materials is decoded, and counted against the budget, only
        // once.
        if (!tex.pixels.empty()) {
            continue; // shared with an earlier material
        }
        const kr_bch_texture_info* info = kr_bch_texture(bch, found);
        // The budget counts 4 per pixel over the textures decoded so far; a 1024 by 1024 texture
        // adds 4194304. The check comes before decoding, so the texture that would exceed the
        // budget is never decoded.
        pixels += std::uint64_t{info->width} * info->height * 4;
        if (pixels > texture_pixel_budget) {
            return kr_bch_limit;
        }
        if (rc = kr_bch_decode_texture(bch, found, &tex); rc != kr_bch_ok) {
            return rc;
        }
    }
    return kr_bch_ok;
}

int load_bch(const run_options& o, const resource& res, asset& a) {
    // BCH is read only as an explicit triangle list, and a textured run also needs the texture
    // archive.
    if (!o.triangle_list || (o.textured && o.texture_archive == nullptr)) {
        std::fputs(triangle_list_message, stderr);
        return 0;
    }
    kr_bch_model& m = a.bch;
    const auto size = static_cast<std::size_t>(res.size);
    const int index = static_cast<int>(o.model);
    int rc = o.skinned ? kr_bch_model_decode_skinned(res.data, size, index, &m)
                       : kr_bch_model_decode(res.data, size, index, &m);
    // Without --skinned the plain decoder runs first. When it reports the model unsupported and
    // the fallback is allowed, the partial result is freed and the skinned decoder runs.
    if (rc == kr_bch_model_unsupported && !o.skinned && o.skeleton_fallback) {
        kr_bch_model_free(&m);
        rc = kr_bch_model_decode_skinned(res.data, size, index, &m);
    }
    if (rc != kr_bch_model_ok) {
        std::fprintf(stderr, "[strider] BCH model: %s\n", kr_bch_model_result_string(rc));
        return 0;
    }
    // has_bch is set as soon as decoding succeeds, even if a later step in this function fails.
    a.has_bch = 1;
    // A model with bones is baked to its rest pose before its positions are used, so the wireframe
    // and the bounds show that pose.
    if (m.bone_count != 0 && !m.bones.empty() && !kr_skin_bake_rest(&m)) {
        std::fputs("[strider] BCH skinning: rest pose failed\n", stderr);
        return 0;
    }
    // A single submesh that fails the check rejects the whole model.
    for (const kr_bch_submesh& s : m.submeshes) {
        if (!restricted_triangle_list(s)) {
            std::fputs("[strider] BCH submesh cannot use the restricted triangle-list "
                       "interpretation.\n",
                       stderr);
            return 0;
        }
    }
    kr_cgfx_scene& w = a.wireframe;
    w.vertex_count = m.vertex_count;
    w.index_count = m.index_count;
    w.mesh_count = m.mesh_count;
    // Positions and indices move into the wireframe scene; the clears leave the model's vectors
    // defined as empty after the moves.
    w.positions = std::move(m.positions);
    w.indices = std::move(m.indices);
    m.positions.clear();
    m.indices.clear();
    // The bounds are copied after baking, so they describe the rest pose.
    for (int k = 0; k < 3; ++k) {
        w.bbox_min[k] = m.bbox_min[k];
        w.bbox_max[k] = m.bbox_max[k];
    }
    set_name(w, m.name.text, m.name.length);
    if (!o.textured) {
        return 1;
    }
    // --combiners stops a textured run before any preview is prepared.
    if (o.combiners) {
        return not_available("The six-stage combiner view (--combiners)");
    }
    return prepare_previews(a);
}

// The setup steps that follow the geometry and are not built yet.
int after_geometry(const run_options& o) {
    // Motion with --skinned needs a player archive to continue; without one the feature is
    // reported unavailable.
    if (o.has_motion && o.skinned && o.player_archive == nullptr) {
        return not_available("Motion playback (--motion)");
    }
    if (o.walk) {
        return not_available("The walk grid (--walk)");
    }
    return 1;
}

// The setup steps that follow the textures and are not built yet.
int after_textures(const run_options& o) {
    if (o.environment_archive != nullptr) {
        return not_available("The scene environment (--environment-archive)");
    }
    if (o.player_archive != nullptr) {
        return not_available("The player model (--player-archive)");
    }
    return 1;
}

void print_escaped(const char* text, std::size_t length) {
    std::putchar('"');
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes outside printable ASCII, the quote and the backslash print as a hex escape: a
        // newline prints as \x0a and a quote as \x22.
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            std::printf("\\x%02x", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('"');
}

void print_bch_report(const asset& a) {
    const kr_bch_model& m = a.bch;
    // The mode and material columns follow bch_ready, so a model whose previews were never
    // prepared reports as wireframe.
    std::printf("container=BCH topology=assumed-triangle-list mode=%s visibility=all-meshes "
                "materials=%s meshes=%u submeshes=%u material_count=%u\n",
                a.bch_ready ? "textured" : "wireframe",
                a.bch_ready ? "tev-stage0-unlit" : "metadata-only", m.mesh_count, m.submesh_count,
                m.material_count);
    for (std::uint32_t i = 0; i < m.mesh_count; ++i) {
        const kr_bch_mesh& mesh = m.meshes[i];
        std::printf("mesh=%u name=", i);
        print_bch_name(mesh.name);
        std::printf(" first_vertex=%u vertices=%u first_index=%u indices=%u material=%u "
                    "visible=%u layer=%u priority=%u\n",
                    mesh.first_vertex, mesh.vertex_count, mesh.first_index, mesh.index_count,
                    mesh.material_index, mesh.visible, mesh.layer, mesh.priority);
    }
    for (std::uint32_t i = 0; i < m.submesh_count; ++i) {
        const kr_bch_submesh& s = m.submeshes[i];
        std::printf("submesh=%u first_index=%u indices=%u index_width=%u draw_count=%u "
                    "primitive_at_draw=0x%08x primitive_known_mask=0x%08x\n",
                    i, s.first_index, s.index_count, s.index_size, s.draw_count,
                    s.primitive_at_draw, s.primitive_mask_at_draw);
    }
    for (std::uint32_t i = 0; i < m.material_count; ++i) {
        const kr_bch_material& mat = m.materials[i];
        std::printf("material=%u name=", i);
        print_bch_name(mat.name);
        std::printf(" texture_unit_config=0x%08x", mat.texture_config);
        for (int unit = 0; unit < 3; ++unit) {
            std::printf(" texture%d=", unit);
            print_bch_name(mat.textures[unit]);
        }
        std::putchar('\n');
    }
}

bool textured_materials_supported(const kr_cgfx_scene& t) {
    for (std::uint32_t d = 0; d < t.draw_count; ++d) {
        const std::uint32_t mi = t.meshes[d].material_index;
        // sampler and state are scratch outputs; only whether material_state accepts the material
        // matters.
        kr_raster_sampler sampler{};
        kr_raster_state state{};
        // A draw naming a material past material_count fails before the materials vector is read.
        if (mi >= t.material_count || !material_state(t.materials[mi], &sampler, &state)) {
            return false;
        }
    }
    return true;
}

void print_order(const asset& a) {
    std::fputs("submission_order=", stdout);
    for (std::size_t i = 0; i < a.order.size(); ++i) {
        // Comma-separated, with no comma before the first entry.
        std::printf(i == 0 ? "%u" : ",%u", a.order[i]);
    }
    std::putchar('\n');
}

std::uint32_t decoded_textures(const asset& a) {
    std::uint32_t decoded = 0;
    for (const kr_texture& tex : a.textures) {
        // Only textures holding pixels count; bind_pass leaves unbound textures empty.
        decoded += tex.pixels.empty() ? 0 : 1;
    }
    return decoded;
}

void print_preview_report(const asset& a) {
    // Names for preview blend values 0 to 3; any larger value prints as unknown.
    static constexpr const char* blend_names[4] = {"replace", "source-alpha", "add-source-alpha",
                                                   "factors"};
    std::printf("mode=textured shading=unlit-tev-stage0 primary=white lighting=not-executed "
                "stages_executed=1 culling=not-executed draw_order=layer-priority-resource "
                "external_textures=%zu decoded_textures=%u\n",
                a.textures.size(), decoded_textures(a));
    for (std::uint32_t i = 0; i < a.previews.size(); ++i) {
        const kr_bch_preview& p = a.previews[i];
        const std::uint32_t bound = a.bindings[3 * std::size_t{i} + p.unit];
        // A material whose slot holds no_binding, or any index past the textures, reports the size
        // of a default-constructed texture.
        const kr_texture none;
        const kr_texture& tex = bound < a.textures.size() ? a.textures[bound] : none;
        std::printf("binding material=%u unit=%u texture=", i, p.unit);
        print_bch_name(a.bch.materials[i].textures[p.unit]);
        std::printf(" external_index=%u size=%ux%u wrap=%u,%u filter=%s alpha_test=%u "
                    "alpha_compare=%u alpha_reference=%u depth_test=%u depth_compare=%u "
                    "depth_write=%u color_mask=0x%x blend=%s cull_register=%u "
                    "unexecuted_units=0x%x\n",
                    bound, tex.width, tex.height, p.wrap_s, p.wrap_t,
                    p.mag_filter != 0 ? "linear" : "nearest", p.alpha_test, p.alpha_compare,
                    p.alpha_reference, p.depth_test, p.depth_compare, p.depth_write, p.colour_mask,
                    p.blend < 4 ? blend_names[p.blend] : "unknown", p.cull, p.other_units);
    }
    print_order(a);
}

void print_textured_report(const asset& a) {
    const kr_cgfx_scene& t = a.textured;
    std::printf("mode=textured shading=unlit-texture-times-vertex-color draws=%u materials=%u "
                "textures=%u draw_order=translucency-priority-resource\n",
                t.draw_count, t.material_count, decoded_textures(a));
    for (std::uint32_t d = 0; d < t.draw_count; ++d) {
        const kr_cgfx_mesh& draw = t.meshes[d];
        // print_report calls this only after textured_materials_supported has accepted every
        // draw's material index.
        const kr_cgfx_material& m = t.materials[draw.material_index];
        std::printf("draw=%u shape=%u material=%u texture=%u indices=%u visible=%u priority=%u "
                    "depth_write=%u cull=%u blend=%u\n",
                    d, draw.shape_index, draw.material_index, m.texture_index, draw.index_count,
                    draw.visible, draw.priority, m.depth_write, m.cull_mode, m.blend_kind);
    }
    print_order(a);
}

} // namespace

namespace {

int load_textures(const run_options& o, asset& a) {
    resource res{};
    if (!read_resource(o.texture_archive, o.texture_entry, o.texture_subentry,
                       o.has_texture_section, o.texture_section, "texture", &res)) {
        return 0;
    }
    // --skinned makes the binding start with the mixed opener.
    int ok = bind_bch_textures(res.data, static_cast<std::size_t>(res.size), &a, o.skinned);
    // The resource line is printed only on success and only for a top-level load.
    if (ok && !o.nested) {
        print_resource("texture_", o.texture_archive, o.texture_entry, o.texture_subentry, o.model,
                       o.has_texture_section, o.texture_section, &res);
    }
    // Freed on both outcomes once the read succeeded.
    resource_free(&res);
    return ok;
}

int load_model(const run_options& o, asset* a) {
    if (o.demo) {
        // The demo returns here, skipping the resource, the later setup checks and the texture
        // archive.
        return load_demo(o, *a);
    }
    resource res{};
    if (!read_resource(o.archive, o.entry, o.subentry, o.has_section, o.section, "model", &res)) {
        return 0;
    }
    int ok = 0;
    // Non-BCH input has no decoder: options that need BCH are rejected first, and otherwise CGFX
    // decoding is reported unavailable.
    if (is_bch(res)) {
        ok = load_bch(o, res, *a);
    } else if (o.texture_archive != nullptr) {
        std::fputs("[strider] --texture-archive requires BCH model input.\n", stderr);
    } else if (o.triangle_list) {
        std::fputs("[strider] --triangle-list requires BCH input.\n", stderr);
    } else {
        ok = not_available("CGFX model decoding");
    }
    // The checks after the geometry run only when the model loaded.
    ok = ok && after_geometry(o);
    if (ok && !o.nested) {
        print_resource("", o.archive, o.entry, o.subentry, o.model, o.has_section, o.section, &res);
    }
    resource_free(&res);
    // Textures load only when the previews are ready, which takes a textured BCH run;
    // after_textures runs last, and only if every step before it succeeded.
    return ok && (!a->bch_ready || load_textures(o, *a)) && after_textures(o);
}

} // namespace

int load(const run_options& o, asset* a) {
    int ok = 0;
    try {
        ok = load_model(o, a);
    } catch (const std::bad_alloc&) {
        std::fputs("[strider] out of memory while loading the model\n", stderr);
        ok = 0;
    }
    // Copied on every exit: callers of nested loads look at it even after a failure.
    a->honor_visibility = o.honor_visibility;
    return ok;
}

int not_available(const char* what) {
    std::fprintf(stderr, "[strider] %s is not available yet.\n", what);
    return 0;
}

int bind_bch_textures(const std::uint8_t* file, std::size_t size, asset* a, int mixed) {
    int rc = kr_bch_no_memory;
    try {
        rc = bind_pass(file, size, *a, mixed != 0);
        // The retry happens only when the first pass used the plain opener and reported the layout
        // unsupported.
        if (rc == kr_bch_unsupported && !mixed) {
            // A texture layout only the mixed opener decodes: start again from nothing.
            a->textures.clear();
            std::fill(a->bindings.begin(), a->bindings.end(), no_binding);
            rc = bind_pass(file, size, *a, true);
        }
    } catch (const std::bad_alloc&) {
        rc = kr_bch_no_memory;
    }
    // Positive codes get a message here; -1 means bind_pass has already printed one.
    if (rc > 0) {
        std::fprintf(stderr, "[strider] BCH textures: %s\n", kr_bch_result_string(rc));
    }
    return rc == kr_bch_ok ? 1 : 0;
}

void asset_free(asset* a) {
    // Assigning a default asset releases every vector and resets every flag.
    if (a != nullptr) {
        *a = asset{};
    }
}

void print_bch_name(const kr_bch_name& name) {
    // An absent name prints as null, unlike a present empty name, which prints as a pair of
    // quotes.
    if (!name.present) {
        std::fputs("null", stdout);
        return;
    }
    print_escaped(name.text, name.length);
}

int print_report(const run_options& o, const asset& a) {
    (void)o;
    // Every draw's material is checked before anything is printed, so a model the
    // preview cannot show leaves no half report behind.
    if (a.has_textured && !textured_materials_supported(a.textured)) {
        std::fputs("[strider] Unsupported material preview state.\n", stderr);
        return 0;
    }
    // The textured record, when there is one, supplies the summary line.
    const kr_cgfx_scene& shown = a.has_textured ? a.textured : a.wireframe;
    std::fputs("name=", stdout);
    print_escaped(shown.name, shown.name_length);
    // Triangles are index_count / 3, so a trailing partial triangle is not counted.
    std::printf(" vertices=%u triangles=%u shapes=%u bounds_min=(%.9g,%.9g,%.9g) "
                "bounds_max=(%.9g,%.9g,%.9g)\n",
                shown.vertex_count, shown.index_count / 3, shown.mesh_count, shown.bbox_min[0],
                shown.bbox_min[1], shown.bbox_min[2], shown.bbox_max[0], shown.bbox_max[1],
                shown.bbox_max[2]);
    if (a.has_bch) {
        print_bch_report(a);
    }
    if (a.bch_ready) {
        print_preview_report(a);
    }
    if (a.has_textured) {
        print_textured_report(a);
    }
    return 1;
}

void textured_draw_order(asset* a) {
    const kr_cgfx_scene& t = a->textured;
    a->order.clear();
    // Only stored draws are ordered: the smaller of draw_count and meshes.size().
    const auto draws = std::min<std::size_t>(t.draw_count, t.meshes.size());
    for (std::uint32_t d = 0; d < draws; ++d) {
        a->order.push_back(d);
    }
    // Sorts by material translucency, then by draw priority; a draw with an out-of-range material
    // counts as translucency 0, and stable_sort keeps draw order for equal keys.
    auto key = [&](std::uint32_t d) {
        const kr_cgfx_mesh& draw = t.meshes[d];
        const std::uint32_t translucency = draw.material_index < t.material_count
                                               ? t.materials[draw.material_index].translucency
                                               : 0;
        return std::pair{translucency, draw.priority};
    };
    std::stable_sort(a->order.begin(), a->order.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return key(x) < key(y); });
}
