// LZ10 and LZ11 streams built from code: a real compressor, and a token-by-token
// builder for streams that must hold exact (or deliberately wrong) tokens.
#pragma once

#include "tests/support/bytes_out.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kr_test {

enum class lz_kind : std::uint8_t { lz10 = 0x10, lz11 = 0x11 };

// Tokens a compression produced. LZ10 back-references all count as `refs_short`;
// LZ11 counts its 2-, 3- and 4-byte forms separately.
struct lz_stats {
    std::size_t literals = 0;
    std::size_t refs_short = 0;  // LZ11 lengths 3..16, LZ10 lengths 3..18
    std::size_t refs_medium = 0; // LZ11 lengths 17..272
    std::size_t refs_long = 0;   // LZ11 lengths 273..65808
};

// Compresses `data` into a complete stream that the decoder accepts, with hash
// chains over the 4096-byte window and greedy matching; the output depends only on
// the input. LZ11 uses the 8-byte header when the size needs more than 24 bits.
// Throws std::invalid_argument for empty data, for data over 0xFFFFFFFF bytes and
// for LZ10 data over 0xFFFFFF bytes.
byte_vec lz_compress(lz_kind kind, std::span<const std::uint8_t> data, lz_stats* stats = nullptr);

// Writes tokens exactly as asked, without checking them against the output so far,
// so that invalid streams can be made too.
class lz_stream {
  public:
    // The header declares `declared_size`; LZ11 sizes above 0xFFFFFF, or `extended`,
    // use the 8-byte header (24-bit field 0, then the u32 size). Throws
    // std::invalid_argument for LZ10 sizes above 0xFFFFFF or an extended LZ10 header.
    lz_stream(lz_kind kind, std::uint32_t declared_size, bool extended = false);

    lz_stream& literal(std::uint8_t byte);
    lz_stream& literals(std::span<const std::uint8_t> bytes);
    // Encodes with the form the length needs; throws std::invalid_argument when the
    // length or the distance (1..4096) cannot be encoded in this scheme.
    lz_stream& ref(std::uint32_t length, std::uint32_t distance);
    // A back-reference token given as its raw bytes (flag bit set), for exact
    // encodings and for tokens no length and distance would produce.
    lz_stream& raw_ref(std::span<const std::uint8_t> token);
    // A flag byte with no tokens after it (for truncation cases); the next token
    // starts a new group.
    lz_stream& bare_flag(std::uint8_t flags);

    // The stream so far; a partly filled flag group is closed with clear bits.
    byte_vec finish() const;

  private:
    void token(bool is_ref, std::span<const std::uint8_t> bytes);

    lz_kind kind_;
    byte_vec out_;
    std::size_t flag_pos_ = 0;
    int flag_bits_ = 8; // bits used in the current group; 8 forces a new flag byte
};

// Sample inputs shared by the tests and the benchmark, generated from `seed` so
// that every run sees the same bytes.
//
// Mesh-like: blocks of interleaved vertex records (float position on a smooth
// surface, float normal, float texture coordinates) followed by the u16 triangle
// index list of the block's grid.
byte_vec lz_sample_mesh(std::size_t size, std::uint32_t seed);
// Text-like: words from a small vocabulary with punctuation and line breaks.
byte_vec lz_sample_text(std::size_t size, std::uint32_t seed);

} // namespace kr_test
