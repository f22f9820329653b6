// BCH texture files built from a small description, on top of the model writer.
//
// bch_add_textures puts texture objects, their dictionary and names, their three
// command lists each and their payloads into an image made by bch_plan (with no
// models for a texture-only file, with models for a file that embeds textures)
// and points content entry 3 at them. Each list knob breaks one rule of the
// texture command lists; the marks say where every object and register word
// landed, so a test can patch or relocate what no knob covers.
#pragma once

#include "tests/support/bch_writer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr_test {

// The registers list k writes: texture unit k's.
struct bch_texture_unit {
    std::uint32_t dimensions;
    std::uint32_t format;
    std::uint32_t address;
};
inline constexpr std::array<bch_texture_unit, 3> bch_texture_units = {{
    {0x082, 0x08E, 0x085},
    {0x092, 0x096, 0x095},
    {0x09A, 0x09E, 0x09D},
}};
inline constexpr std::uint32_t bch_texture_end_register = 0x23D;

// GPU texture format numbers.
enum bch_texture_format : std::uint32_t {
    bch_rgba8 = 0,
    bch_rgb8 = 1,
    bch_rgba5551 = 2,
    bch_rgb565 = 3,
    bch_rgba4 = 4,
    bch_la8 = 5,
    bch_hilo8 = 6,
    bch_l8 = 7,
    bch_a8 = 8,
    bch_la4 = 9,
    bch_l4 = 10,
    bch_a4 = 11,
    bch_etc1 = 12,
    bch_etc1a4 = 13,
};

// Bits per texel of a format number; 0 for an unknown one.
std::uint32_t bch_texture_bits(std::uint32_t format);

// Base-level payload bytes of a texture: width x height x bits / 8.
std::uint32_t bch_texture_payload_size(std::uint32_t format, std::uint32_t width,
                                       std::uint32_t height);

// One command list of a texture. The defaults write a valid list: dimensions,
// format, address (relocated into the payload) and the end write.
struct bch_texture_list_desc {
    std::vector<std::uint32_t> before;       // whole commands ahead of the texture's writes
    std::vector<std::uint32_t> after;        // whole commands after the end write
    std::optional<std::uint32_t> dimensions; // register value; default width << 16 | height
    std::optional<std::uint32_t> format;     // register value; default the texture's format
    bool split_dimensions = false;           // height and width as two half-register writes
    std::uint32_t dimensions_mask = 0xF;     // byte enable of the single dimensions write
    std::uint32_t format_mask = 0xF;
    bool address = true; // writes the address register
    std::uint32_t address_mask = 0xF;
    std::uint32_t address_kind = 36; // relocation of the address word; 0: not relocated
    std::uint32_t address_shift = 0; // added to the payload's offset
    bool end = true;                 // writes 0x23D last
    std::uint32_t end_value = 1;
    std::uint32_t end_mask = 0xF;
    std::uint32_t misalign = 0; // bytes past a multiple of 8 the list starts at (a multiple of 4)
};

struct bch_texture_desc {
    std::string name = "texture";
    std::optional<std::string> object_name; // the object's own name, when it differs
    std::uint32_t width = 64;
    std::uint32_t height = 64;
    std::uint32_t format = bch_etc1;
    std::uint32_t mipmap_levels = 1;
    std::optional<std::uint32_t> format_word; // default format | mipmap_levels << 8
    std::optional<byte_vec> payload;          // default: zeros, as many as the base level takes
    std::array<bch_texture_list_desc, 3> lists;
    // Points this texture's list descriptors at the lists (and so the payload)
    // of an earlier texture, whose knobs then apply; none of its own are written.
    std::optional<std::uint32_t> lists_of;
    // Lists this texture with an earlier texture's object (so with its lists,
    // payload and name); only its dictionary node is its own.
    std::optional<std::uint32_t> object_of;
};

// Where one texture landed, as offsets inside their sections.
struct bch_texture_mark {
    std::uint32_t object = 0;                  // content
    std::array<std::uint32_t, 3> lists{};      // command
    std::array<std::uint32_t, 3> list_words{}; // word counts
    std::array<std::uint32_t, 3> dimensions{}; // command: parameter of the last dimensions write
    std::array<std::uint32_t, 3> format{};     // command
    std::array<std::uint32_t, 3> address{};    // command; 0 when not written
    std::array<std::uint32_t, 3> end{};        // command; 0 when not written
    std::uint32_t payload = 0;                 // data
};

struct bch_texture_marks {
    std::uint32_t array = 0;      // content; 0 without textures
    std::uint32_t dictionary = 0; // content; 0 without textures
    std::vector<bch_texture_mark> textures;
};

// Appends the textures to an image and points content entry 3 at them.
bch_texture_marks bch_add_textures(bch_image& image, const std::vector<bch_texture_desc>& textures);

// A texture-only file.
byte_vec bch_texture_file(const std::vector<bch_texture_desc>& textures);

// Overwrites the header words at 0x30 and 0x34 of a laid-out file, which
// bch_bytes writes as 0.
void bch_set_header_words(byte_vec& file, std::uint32_t at_30, std::uint32_t at_34);

// Adds a relocation of `kind` for the word at `offset` of the command section.
void bch_relocate_command_word(bch_image& image, std::uint32_t offset, std::uint32_t kind);

} // namespace kr_test
