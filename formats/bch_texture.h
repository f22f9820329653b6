// Textures of BCH files: stand-alone texture files and textures embedded next to
// models. The container rules are formats/bch_container.h's, with these
// differences:
// - the header words at 0x30 and 0x34 must both be 0 (unsupported otherwise);
// - the plain opener (kr_bch_open) accepts relocation kinds 0, 1, 2 and 36 and
//   needs every content entry but entry 3 (textures) to be empty; where an empty
//   entry's pointer words are relocated they must resolve, the dictionary one to
//   a valid root node;
// - the mixed opener (kr_bch_open_mixed) accepts kinds 0..3 and 36..40 and does
//   not look at entries other than 3 beyond their counts;
// - the texture entry's object array and dictionary start on a multiple of 4,
//   when the entry is empty too.
//
// Texture object (content entry 3): 32 bytes on a multiple of 4
// | Offset | Size | Field                      | Rule                                    |
// |--------|------|----------------------------|-----------------------------------------|
// | 0x00   | 8    | command list of unit 0     | pointer (kind exactly 2), word count    |
// | 0x08   | 8    | command list of unit 1     | the same                                |
// | 0x10   | 8    | command list of unit 2     | the same                                |
// | 0x18   | 4    | format word                | byte 0 format number, byte 1 mipmap     |
// |        |      |                            | level count, bytes 2..3 zero            |
// | 0x1C   | 4    | name pointer (1)           | equals the texture's dictionary name    |
//
// Command lists: an even word count of 2..4096, a start on a multiple of 8; all
// texture lists of a file together hold at most 0x400000 words. List k sets the
// texture through texture unit k's registers:
// | Unit | Dimensions | Format | Address |
// |------|------------|--------|---------|
// | 0    | 0x082      | 0x08E  | 0x085   |
// | 1    | 0x092      | 0x096  | 0x095   |
// | 2    | 0x09A      | 0x09E  | 0x09D   |
//
// | Register   | Value                                 | Rule                          |
// |------------|---------------------------------------|-------------------------------|
// | dimensions | width in bits 16..31, height 0..15    | merged through the byte       |
// | format     | format number (formats/texture.h)     | masks, fully written, never   |
// |            |                                       | relocated                     |
// | address    | payload offset: kind 36 into the data | a partial mask is other state |
// |            | section                               |                               |
// | 0x23D      | 1                                     | full mask, not relocated, the |
// |            |                                       | list's very last parameter    |
// A parameter with a zero byte mask is ignored; a write to any other register
// marks the texture as using other state. Lists 1 and 2 repeat list 0's
// dimensions, format and address exactly. The payload (base level, width x
// height x bits / 8 bytes) lies inside the data section.
//
// A texture is decodable (status 0) when its format is ETC1 or ETC1A4 (any known
// format with the mixed opener), the format word's byte 0 equals the format
// register and its bytes 2..3 are zero, it has 1..13 mipmap levels, both sides
// are powers of two from 8 to 4096, and no list uses other state. Otherwise its
// status is 3 (a zero side), 5 (a side above 4096) or 4; such textures do not
// fail the file.
#pragma once

#include "formats/bch_container.h"
#include "formats/texture.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kr_bch_texture_list_word_limit = 4096;
inline constexpr std::uint32_t kr_bch_texture_file_word_limit = 0x400000;
inline constexpr std::uint32_t kr_bch_texture_mipmap_limit = 13;

struct kr_bch_texture_info {
    const char* name = nullptr; // into the file, not NUL-terminated
    std::uint32_t name_length = 0;
    const char* dictionary_name = nullptr;
    std::uint32_t dictionary_name_length = 0;
    std::uint32_t object_offset = 0;
    std::uint32_t format_word = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0; // the format register
    std::uint32_t mipmap_levels = 0;
    std::uint32_t payload_offset = 0; // absolute
    std::uint32_t payload_size = 0;   // base level; 0 for an unknown format or a bad side
    std::uint32_t status = 0;         // a BCH result code: 0 decodable, 3, 4 or 5
};

struct kr_bch;

// Both openers set `*out` to null first and leave it null on failure. The file
// bytes are borrowed and must outlive the opened file. Result: a kr_bch_code.
[[nodiscard]] int kr_bch_open(const std::uint8_t* file, std::size_t size, kr_bch** out);
[[nodiscard]] int kr_bch_open_mixed(const std::uint8_t* file, std::size_t size, kr_bch** out);

// The number of textures; 0 for null.
[[nodiscard]] std::uint32_t kr_bch_texture_count(const kr_bch* bch);

// The record of texture `index`, or null.
[[nodiscard]] const kr_bch_texture_info* kr_bch_texture(const kr_bch* bch, std::uint32_t index);

// Decodes texture `index` into `out` (cleared first); the texture is independent
// of the opened file and freed with kr_texture_free. A texture whose status is
// not 0 returns its status. Result: a kr_bch_code.
[[nodiscard]] int kr_bch_decode_texture(const kr_bch* bch, std::uint32_t index, kr_texture* out);

// The kr_bch_code a kr_texture_code becomes.
[[nodiscard]] int kr_bch_texture_result(int texture_result);

void kr_bch_close(kr_bch* bch);

[[nodiscard]] const char* kr_bch_result_string(int result);
