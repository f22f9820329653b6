// Loading one model request into a drawable asset, and the inspection report
// printed after a successful load.
//
// The asset owns everything reachable from it; asset_free releases it all and
// leaves the record as a freshly made one, so it is safe on a partly loaded asset.
#pragma once

#include "apps/strider/options.h"
#include "formats/bch_model.h"
#include "formats/cgfx_model.h"
#include "formats/texture.h"

#include <cstdint>
#include <vector>

struct asset {
    kr_cgfx_scene wireframe; // what the wireframe view draws and the name line reports
    kr_cgfx_scene textured;  // the textured record (demo or CGFX --textured)
    std::int32_t has_textured = 0;
    kr_bch_model bch; // positions and indices have moved to `wireframe`
    std::int32_t has_bch = 0;
    std::vector<kr_texture> textures;
    std::vector<std::uint32_t> order;     // submission order of meshes or draws
    std::vector<kr_bch_preview> previews; // one per BCH material, textured view
    std::vector<std::uint32_t> bindings;  // three texture indices per material
    std::int32_t bch_ready = 0;
    std::int32_t honor_visibility = 0;
};

// 1 on success; 0 after printing one "[strider] " message (the caller frees).
[[nodiscard]] int load(const run_options& request, asset* out);

void asset_free(asset* a);

inline constexpr std::uint32_t no_binding = 0xFFFFFFFF;

// Finds, decodes and binds the external textures the materials of a textured BCH
// model name, from a BCH texture file (`mixed`: one that may hold models too).
// 1, or 0 after printing one message.
[[nodiscard]] int bind_bch_textures(const std::uint8_t* file, std::size_t size, asset* a,
                                    int mixed);

// Ends a stage whose parts are not built yet plainly instead of pretending: one
// "[strider] <what> is not available yet." line, and 0.
int not_available(const char* what);

// A stored name in double quotes with bytes outside 0x20..0x7E, '"' and '\'
// escaped as \xNN; a name the file does not have prints as null.
void print_bch_name(const kr_bch_name& name);

// The submission order of a textured record's draws: by material translucency
// class, then draw priority, ties in draw order.
void textured_draw_order(asset* a);

// The inspection report of a loaded asset on standard output. Returns 0 after
// printing a message when the asset holds state the report cannot describe.
[[nodiscard]] int print_report(const run_options& request, const asset& a);
