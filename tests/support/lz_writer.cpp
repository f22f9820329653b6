/*
 * Produces LZ10 and LZ11 streams and sample inputs for tests. lz_compress walks the input
 * greedily. At each position it asks match_finder for the longest earlier match within the
 * 4096-byte window, writes a literal or a back-reference through lz_stream, and feeds every
 * consumed position back into the finder's hash chains. lz_stream groups tokens under flag bytes,
 * one bit per token, and encodes each reference in the smallest form its length allows. Two seeded
 * xorshift32 generators drive lz_sample_mesh and lz_sample_text, so each seed always yields the
 * same bytes.
 */
#include "tests/support/lz_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kr_test {
namespace {

constexpr std::uint32_t max_24bit = 0xFFFFFF;
constexpr std::size_t window = 4096;
constexpr std::size_t min_match = 3;
constexpr std::size_t lz10_max_length = 18;
constexpr std::size_t lz11_short_max = 16;
constexpr std::size_t lz11_medium_max = 272;
constexpr std::size_t lz11_max_length = 65808;

// The hash keeps the top 16 bits of the product, indexing a table of 65536 chain heads.
constexpr int hash_bits = 16;
constexpr std::uint32_t no_pos = std::numeric_limits<std::uint32_t>::max();
// Candidates tried per position. Deeper chains buy little on the data this
// compresses and would make multi-MiB inputs slow.
constexpr int max_chain = 24;

std::uint32_t hash3(const std::uint8_t* p) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    // Multiplying spreads the three input bytes over the high bits, and the shift keeps the top
    // hash_bits of them.
    return (v * 2654435761u) >> (32 - hash_bits);
}

// Length of the common prefix of `a` and `b`, at most `limit`.
std::size_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t n = 0;
    // Compares eight bytes per step. On a little-endian machine the lowest set bit of x ^ y lies
    // in the first differing byte, so if only byte 2 differs, countr_zero is between 16 and 23,
    // and dividing by 8 gives 2.
    if constexpr (std::endian::native == std::endian::little) {
        while (limit - n >= 8) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) {
                return n + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
            }
            n += 8;
        }
    }
    // This loop handles the tail shorter than 8 bytes, and the whole range on other byte orders.
    while (n < limit && a[n] == b[n]) {
        ++n;
    }
    return n;
}

class match_finder {
  public:
    explicit match_finder(std::span<const std::uint8_t> data)
        : data_(data), head_(std::size_t{1} << hash_bits, no_pos), prev_(window, no_pos) {}

    void insert(std::size_t pos) {
        // hash3 reads three bytes, so the last two positions are never inserted and cannot start a
        // match.
        if (data_.size() - pos < min_match) {
            return;
        }
        const std::uint32_t h = hash3(data_.data() + pos);
        // Chains run newest first: the old head becomes this position's predecessor. The ring of
        // window slots is indexed by position modulo 4096, and the walk in find stops at
        // candidates older than the window.
        prev_[pos % window] = head_[h];
        head_[h] = static_cast<std::uint32_t>(pos);
    }

    // Longest earlier match for `pos` within the window (length 0 when none of
    // at least `min_match`); the nearest wins among equal lengths.
    std::size_t find(std::size_t pos, std::size_t max_length, std::size_t& distance) const {
        // The match is capped by the encoding's maximum and by the bytes left, so near the end of
        // the data it can only be short.
        const std::size_t limit = std::min(max_length, data_.size() - pos);
        if (limit < min_match) {
            return 0;
        }
        std::size_t best = 0;
        std::uint32_t cand = head_[hash3(data_.data() + pos)];
        // Stops after max_chain candidates, at the end of the chain, or at the first candidate
        // more than 4096 bytes back, the farthest an encoded distance can reach.
        for (int tries = 0; tries < max_chain && cand != no_pos && pos - cand <= window; ++tries) {
            const std::size_t len = common_length(data_.data() + cand, data_.data() + pos, limit);
            // Only a strictly longer match replaces the best, and candidates come newest first, so
            // the nearest of equal-length matches is kept.
            if (len > best) {
                best = len;
                distance = pos - cand;
                // No candidate can beat the limit, so the walk ends early.
                if (len == limit) {
                    break;
                }
            }
            cand = prev_[cand % window];
        }
        // The distance output is written only when some candidate improves on the best, so it is
        // meaningful only when the result is nonzero.
        return best >= min_match ? best : 0;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::vector<std::uint32_t> head_;
    std::vector<std::uint32_t> prev_; // previous position of the same hash, by position % window
};

// A small deterministic generator for the sample data.
class xorshift32 {
  public:
    // An all-zero state would stay zero forever under xorshift, so seed 0 is replaced by a fixed
    // nonzero value.
    explicit xorshift32(std::uint32_t seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {}
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
    // Takes the top 24 bits of the output and divides by 2^24, giving a float in [0, 1) that the
    // float can represent exactly.
    float unit() { return static_cast<float>(next() >> 8) / static_cast<float>(1u << 24); }

  private:
    std::uint32_t state_;
};

void put_f32(byte_vec& out, float v) {
    // Stores the float's bit pattern through put_u32, using the same byte order as every other u32
    // field.
    put_u32(out, std::bit_cast<std::uint32_t>(v));
}

} // namespace

byte_vec lz_compress(lz_kind kind, std::span<const std::uint8_t> data, lz_stats* stats) {
    if (data.empty()) {
        throw std::invalid_argument("lz_compress: empty data");
    }
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("lz_compress: data too large");
    }
    // The stream header declares the full input size. The constructor throws for LZ10 sizes above
    // 0xFFFFFF and switches LZ11 to the 8-byte header.
    lz_stream stream(kind, static_cast<std::uint32_t>(data.size()));
    const std::size_t max_length = kind == lz_kind::lz10 ? lz10_max_length : lz11_max_length;
    lz_stats counts;
    match_finder finder(data);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t distance = 0;
        // find runs before this position is inserted, so a position never matches itself at
        // distance 0.
        const std::size_t length = finder.find(pos, max_length, distance);
        if (length == 0) {
            stream.literal(data[pos]);
            ++counts.literals;
            finder.insert(pos);
            ++pos;
            continue;
        }
        stream.ref(static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(distance));
        if (kind == lz_kind::lz10 || length <= lz11_short_max) {
            ++counts.refs_short;
        } else if (length <= lz11_medium_max) {
            ++counts.refs_medium;
        } else {
            ++counts.refs_long;
        }
        // Every position a reference covers is inserted, so later matches can start inside it.
        for (std::size_t end = pos + length; pos < end; ++pos) {
            finder.insert(pos);
        }
    }
    if (stats != nullptr) {
        *stats = counts;
    }
    return stream.finish();
}

lz_stream::lz_stream(lz_kind kind, std::uint32_t declared_size, bool extended) : kind_(kind) {
    // The 8-byte header is used when asked for or when the size does not fit 24 bits. For example,
    // 0x01000000 is written as the kind byte, three zero bytes, then the u32 size.
    const bool wide = extended || declared_size > max_24bit;
    if (wide && kind == lz_kind::lz10) {
        throw std::invalid_argument("lz_stream: LZ10 has no extended size");
    }
    put_u8(out_, static_cast<std::uint8_t>(kind));
    if (wide) {
        put_zeros(out_, 3);
        put_u32(out_, declared_size);
    } else {
        // The short header is the kind byte followed by the size as three bytes, lowest first.
        put_u8(out_, static_cast<std::uint8_t>(declared_size));
        put_u8(out_, static_cast<std::uint8_t>(declared_size >> 8));
        put_u8(out_, static_cast<std::uint8_t>(declared_size >> 16));
    }
}

void lz_stream::token(bool is_ref, std::span<const std::uint8_t> bytes) {
    // When the current group is full, or at the start, a zero flag byte is appended and its
    // position saved. Token bits are set in it later.
    if (flag_bits_ == 8) {
        flag_pos_ = out_.size();
        out_.push_back(0);
        flag_bits_ = 0;
    }
    if (is_ref) {
        // Flags fill from the top bit down: the first token of a group uses 0x80 and the third
        // uses 0x20. Literal bits stay clear.
        out_[flag_pos_] = static_cast<std::uint8_t>(out_[flag_pos_] | 0x80u >> flag_bits_);
    }
    ++flag_bits_;
    put_bytes(out_, bytes);
}

lz_stream& lz_stream::literal(std::uint8_t byte) {
    token(false, std::span<const std::uint8_t>(&byte, 1));
    return *this;
}

lz_stream& lz_stream::literals(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        literal(b);
    }
    return *this;
}

lz_stream& lz_stream::ref(std::uint32_t length, std::uint32_t distance) {
    if (distance < 1 || distance > window) {
        throw std::invalid_argument("lz_stream: distance out of range");
    }
    // Distances are stored minus one in 12 bits, so 1..4096 maps to 0..0xFFF. The top 4 bits of d
    // go into the high nibble's partner byte.
    const std::uint32_t d = distance - 1;
    const auto lo = static_cast<std::uint8_t>(d);
    if (kind_ == lz_kind::lz10) {
        if (length < min_match || length > lz10_max_length) {
            throw std::invalid_argument("lz_stream: LZ10 length out of range");
        }
        // Length 3..18 is stored as length-3 in the high nibble. For example, length 5 at distance
        // 300 (d = 0x12B) gives bytes 0x21 0x2B.
        const std::array<std::uint8_t, 2> t{static_cast<std::uint8_t>((length - 3) << 4 | d >> 8),
                                            lo};
        token(true, t);
    } else if (length >= min_match && length <= lz11_short_max) {
        // The short LZ11 form stores length-1, which is 2..15, so high nibbles 0 and 1 remain free
        // to mark the medium and long forms.
        const std::array<std::uint8_t, 2> t{static_cast<std::uint8_t>((length - 1) << 4 | d >> 8),
                                            lo};
        token(true, t);
    } else if (length > lz11_short_max && length <= lz11_medium_max) {
        // Medium lengths 17..272 become 0..255, spread over a 0 nibble and the next 8 bits. Length
        // 17 gives 0x00, 0x0?, lo.
        const std::uint32_t l = length - 0x11;
        const std::array<std::uint8_t, 3> t{static_cast<std::uint8_t>(l >> 4),
                                            static_cast<std::uint8_t>((l & 0x0F) << 4 | d >> 8),
                                            lo};
        token(true, t);
    } else if (length > lz11_medium_max && length <= lz11_max_length) {
        // Long lengths become length-0x111 in 16 bits, after a marker nibble of 1. The longest
        // length, 65808, gives l = 0xFFFF.
        const std::uint32_t l = length - 0x111;
        const std::array<std::uint8_t, 4> t{
            static_cast<std::uint8_t>(0x10 | l >> 12), static_cast<std::uint8_t>(l >> 4),
            static_cast<std::uint8_t>((l & 0x0F) << 4 | d >> 8), lo};
        token(true, t);
    } else {
        throw std::invalid_argument("lz_stream: LZ11 length out of range");
    }
    return *this;
}

lz_stream& lz_stream::raw_ref(std::span<const std::uint8_t> token_bytes) {
    token(true, token_bytes);
    return *this;
}

lz_stream& lz_stream::bare_flag(std::uint8_t flags) {
    out_.push_back(flags);
    // Marking the group full makes the next token open a new flag byte rather than set bits in
    // this one.
    flag_bits_ = 8;
    return *this;
}

byte_vec lz_stream::finish() const {
    return out_;
}

byte_vec lz_sample_mesh(std::size_t size, std::uint32_t seed) {
    xorshift32 rng(seed);
    byte_vec out;
    out.reserve(size + 0x10000);
    while (out.size() < size) {
        // Each block is a grid of 16..48 columns and rows with its own random amplitude,
        // frequencies, phase, spacing and offset.
        const std::uint32_t cols = 16 + rng.below(33);
        const std::uint32_t rows = 16 + rng.below(33);
        const float amp = 0.25f + rng.unit();
        const float fx = 0.1f + 0.4f * rng.unit();
        const float fy = 0.1f + 0.4f * rng.unit();
        const float phase = 6.28318f * rng.unit();
        const float step = 0.25f + rng.unit();
        const float ox = 100.0f * (rng.unit() - 0.5f);
        const float oy = 100.0f * (rng.unit() - 0.5f);
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < cols; ++c) {
                const float u = static_cast<float>(c);
                const float v = static_cast<float>(r);
                const float z = amp * std::sin(fx * u + phase) * std::cos(fy * v);
                // The slopes of the surface height over world units, taking the grid spacing into
                // account.
                const float dzdx = amp * fx * std::cos(fx * u + phase) * std::cos(fy * v) / step;
                const float dzdy = -amp * fy * std::sin(fx * u + phase) * std::sin(fy * v) / step;
                // The normal is (-dzdx, -dzdy, 1) scaled to unit length. inv is that scale factor,
                // so it also serves as the normal's z component.
                const float inv = 1.0f / std::sqrt(dzdx * dzdx + dzdy * dzdy + 1.0f);
                put_f32(out, ox + u * step);
                put_f32(out, oy + v * step);
                put_f32(out, z);
                put_f32(out, -dzdx * inv);
                put_f32(out, -dzdy * inv);
                put_f32(out, inv);
                // Texture coordinates run from 0 to 1 across the grid. cols and rows are at least
                // 16, so the divisors are never zero.
                put_f32(out, u / static_cast<float>(cols - 1));
                put_f32(out, v / static_cast<float>(rows - 1));
            }
        }
        for (std::uint32_t r = 0; r + 1 < rows; ++r) {
            for (std::uint32_t c = 0; c + 1 < cols; ++c) {
                // Grid indices fit 16 bits because a block has at most 48 × 48 = 2304 vertices.
                // Each cell becomes two triangles sharing its diagonal.
                const auto i = static_cast<std::uint16_t>(r * cols + c);
                const auto right = static_cast<std::uint16_t>(i + 1);
                const auto below = static_cast<std::uint16_t>(i + cols);
                const auto diag = static_cast<std::uint16_t>(below + 1);
                for (std::uint16_t index : {i, below, right, right, below, diag}) {
                    put_u16(out, index);
                }
            }
        }
    }
    // Blocks are appended until the size is reached, and the last block is then cut, so the data
    // can end partway through a record.
    out.resize(size);
    return out;
}

byte_vec lz_sample_text(std::size_t size, std::uint32_t seed) {
    static constexpr std::string_view vocabulary[] = {
        "the",     "a",      "of",      "and",   "to",       "in",     "is",    "you",
        "that",    "it",     "critter", "grass", "trainer",  "battle", "route", "town",
        "ball",    "move",   "level",   "wild",  "appeared", "used",   "was",   "caught",
        "your",    "party",  "north",   "river", "cave",     "forest", "hello", "there",
        "welcome", "to",     "this",    "place", "we",       "have",   "been",  "waiting",
        "for",     "strong", "fast",    "water", "fire",     "leaf",   "stone", "light",
        "shadow",  "friend", "please",  "come",  "back",     "again",  "soon",  "thank",
        "health",  "points", "power",   "item",  "bag",      "save",   "game",  "journey",
    };
    constexpr auto vocabulary_size = static_cast<std::uint32_t>(std::size(vocabulary));
    xorshift32 rng(seed);
    byte_vec out;
    out.reserve(size + 256);
    std::size_t column = 0;
    bool sentence_start = true;
    while (out.size() < size) {
        // Frequent words come first in the vocabulary; the smaller of two draws favours them.
        const std::uint32_t pick = std::min(rng.below(vocabulary_size), rng.below(vocabulary_size));
        std::string_view word = vocabulary[pick];
        // A word that would pass column 72 starts a new line instead of getting a separating
        // space. No space is added at the start of a line.
        if (column + word.size() > 72) {
            out.push_back('\n');
            column = 0;
        } else if (column > 0) {
            out.push_back(' ');
            ++column;
        }
        const std::size_t start = out.size();
        put_text(out, word);
        // The first letter after a sentence end is capitalised, which also makes the line patterns
        // less regular.
        if (sentence_start && out[start] >= 'a' && out[start] <= 'z') {
            out[start] = static_cast<std::uint8_t>(out[start] - 'a' + 'A');
        }
        column += word.size();
        sentence_start = false;
        // One draw in 16 adds a comma, two in 16 end the sentence, and one sentence end in six
        // adds a blank line.
        const std::uint32_t mark = rng.below(16);
        if (mark == 0) {
            out.push_back(',');
            ++column;
        } else if (mark <= 2) {
            // The period appears twice, so it is drawn half the time.
            static constexpr char ends[] = {'.', '.', '!', '?'};
            out.push_back(static_cast<std::uint8_t>(ends[rng.below(4)]));
            ++column;
            sentence_start = true;
            if (rng.below(6) == 0) {
                put_text(out, "\n\n");
                column = 0;
            }
        }
    }
    // The final word or punctuation can overshoot the size, so the text is cut to exactly `size`
    // bytes.
    out.resize(size);
    return out;
}

} // namespace kr_test
