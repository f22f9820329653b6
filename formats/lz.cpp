#include "formats/lz.h"

#include "formats/bytes.h"
#include "formats/message.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

enum class lz_status : std::uint8_t {
    ok,
    invalid_argument,
    truncated_header,
    unsupported_type,
    truncated_extended_size,
    empty_stream,
    over_budget,
    allocation_failed,
    truncated_token,
    reference_before_output,
    token_past_end,
    trailing_data,
    nonzero_trailing_data,
    count
};

constexpr const char* messages[] = {
    "LZ: ok",
    "LZ: invalid argument",
    "LZ: truncated header",
    "LZ: only LZ10 and LZ11 are supported",
    "LZ: truncated extended size",
    "LZ: empty streams are unsupported",
    "LZ: output exceeds byte budget",
    "LZ: output allocation failed",
    "LZ: truncated token",
    "LZ: backreference precedes output",
    "LZ: token exceeds declared output size",
    "LZ: unexpected trailing data",
    "LZ: nonzero trailing data",
};
static_assert(std::size(messages) == static_cast<std::size_t>(lz_status::count));

constexpr std::uint8_t type_lz10 = 0x10;
constexpr std::uint8_t type_lz11 = 0x11;
constexpr std::size_t header_size = 4;
constexpr std::size_t extended_header_size = 8;
constexpr std::size_t max_trailing = 3;

// A group may skip per-token input checks when this many bytes follow its flag
// byte: seven 4-byte tokens plus the 8-byte load that copies a literal run.
constexpr std::size_t unchecked_group_input = 7 * 4 + 8;

struct ref_token {
    std::size_t length;
    std::size_t distance;
    std::size_t bytes;
};

// Bytes of the back-reference token that starts with `b0`.
template <bool lz11>
inline std::size_t ref_size(std::uint8_t b0) {
    if constexpr (lz11) {
        switch (b0 >> 4) {
        case 0:
            return 3;
        case 1:
            return 4;
        default:
            return 2;
        }
    } else {
        return 2;
    }
}

// Reads a back-reference whose bytes are known to be present.
template <bool lz11>
inline ref_token read_ref(const std::uint8_t* p) {
    const std::size_t b0 = p[0];
    const std::size_t b1 = p[1];
    if constexpr (lz11) {
        switch (b0 >> 4) {
        case 0: {
            const std::size_t b2 = p[2];
            return {((b0 & 0x0F) << 4 | b1 >> 4) + 0x11, ((b1 & 0x0F) << 8 | b2) + 1, 3};
        }
        case 1: {
            const std::size_t b2 = p[2];
            const std::size_t b3 = p[3];
            return {((b0 & 0x0F) << 12 | b1 << 4 | b2 >> 4) + 0x111, ((b2 & 0x0F) << 8 | b3) + 1,
                    4};
        }
        default:
            return {(b0 >> 4) + 1, ((b0 & 0x0F) << 8 | b1) + 1, 2};
        }
    } else {
        return {(b0 >> 4) + 3, ((b0 & 0x0F) << 8 | b1) + 1, 2};
    }
}

// For distances below 8: the smallest multiple of the distance that is at least 8.
// The copied bytes repeat with the distance's period, so once that many have been
// written byte by byte the rest can be copied in 8-byte chunks from that far back.
constexpr std::size_t widened_distance[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

// Copies a checked back-reference with the result of a front-to-back byte copy.
// `room` is the buffer space from `dst` on (at least `length`). Wide copies may
// write up to 15 bytes past the reference while room allows; the tokens after it
// overwrite those bytes before anything reads them, since every read lies behind
// the write position.
inline void copy_ref(std::uint8_t* dst, std::size_t distance, std::size_t length,
                     std::size_t room) {
    const std::uint8_t* src = dst - distance;
    const std::size_t slack = room - length;
    if (distance >= 16 && slack >= 15) {
        std::uint8_t* end = dst + length;
        do {
            std::memcpy(dst, src, 16);
            dst += 16;
            src += 16;
        } while (dst < end);
    } else if (distance >= 8 && slack >= 7) {
        std::uint8_t* end = dst + length;
        do {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
        } while (dst < end);
    } else if (distance == 1) {
        std::memset(dst, *src, length);
    } else if (distance < 8 && slack >= 7) {
        const std::size_t wide = widened_distance[distance];
        const std::size_t lead = std::min(length, wide - distance);
        copy_bytes(dst, src, lead);
        if (length > lead) {
            std::uint8_t* end = dst + length;
            dst += lead;
            src = dst - wide;
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        }
    } else {
        copy_bytes(dst, src, length);
    }
}

// Checks the back-reference at `ip` (its bytes known to be present) against the
// output so far, copies it, and moves both positions past it.
template <bool lz11>
inline lz_status apply_ref(const std::uint8_t* in, std::size_t& ip, std::uint8_t* out,
                           std::size_t& op, std::size_t size) {
    const ref_token t = read_ref<lz11>(in + ip);
    if (t.distance > op) {
        return lz_status::reference_before_output;
    }
    if (t.length > size - op) {
        return lz_status::token_past_end;
    }
    copy_ref(out + op, t.distance, t.length, size - op);
    op += t.length;
    ip += t.bytes;
    return lz_status::ok;
}

// Decodes groups from `ip` until the output holds `size` bytes; `ip` ends after
// the last token read.
template <bool lz11>
lz_status decode_groups(const std::uint8_t* in, std::size_t in_size, std::size_t& ip,
                        std::uint8_t* out, std::size_t size) {
    std::size_t op = 0;
    while (op < size) {
        if (ip >= in_size) {
            return lz_status::truncated_token;
        }
        if (in_size - ip > unchecked_group_input) {
            // The whole group lies inside the input: only the output is checked.
            // Runs of clear flag bits are copied as one literal run.
            std::uint32_t flags = static_cast<std::uint32_t>(in[ip++]) << 24;
            int bits = 8;
            while (bits > 0) {
                const int run = std::min(std::countl_zero(flags), bits);
                if (run > 0) {
                    const std::size_t room = size - op;
                    if (room >= 8) {
                        std::memcpy(out + op, in + ip, 8);
                        op += static_cast<std::size_t>(run);
                        ip += static_cast<std::size_t>(run);
                    } else {
                        const std::size_t n = std::min(static_cast<std::size_t>(run), room);
                        std::memcpy(out + op, in + ip, n);
                        op += n;
                        ip += n;
                        if (op == size) {
                            return lz_status::ok;
                        }
                    }
                    bits -= run;
                    if (bits == 0) {
                        break;
                    }
                    flags <<= run;
                }
                if (op == size) {
                    return lz_status::ok;
                }
                if (const lz_status st = apply_ref<lz11>(in, ip, out, op, size);
                    st != lz_status::ok) {
                    return st;
                }
                flags <<= 1;
                --bits;
                if (op == size) {
                    return lz_status::ok;
                }
            }
            continue;
        }
        // Near the end of the input every token is checked before it is read.
        std::uint8_t flags = in[ip++];
        for (int bit = 0; bit < 8 && op < size;
             ++bit, flags = static_cast<std::uint8_t>(flags << 1)) {
            if (ip >= in_size) {
                return lz_status::truncated_token;
            }
            if ((flags & 0x80) == 0) {
                out[op++] = in[ip++];
                continue;
            }
            const std::size_t n = ref_size<lz11>(in[ip]);
            if (in_size - ip < n) {
                return lz_status::truncated_token;
            }
            if (const lz_status st = apply_ref<lz11>(in, ip, out, op, size); st != lz_status::ok) {
                return st;
            }
        }
    }
    return lz_status::ok;
}

lz_status decode(kr_bytes in, std::size_t budget, std::uint8_t** out, std::size_t* out_size) {
    if (in.size() < header_size) {
        return lz_status::truncated_header;
    }
    const std::uint8_t type = in[0];
    if (type != type_lz10 && type != type_lz11) {
        return lz_status::unsupported_type;
    }
    std::size_t size = static_cast<std::size_t>(in[1]) | static_cast<std::size_t>(in[2]) << 8 |
                       static_cast<std::size_t>(in[3]) << 16;
    std::size_t ip = header_size;
    if (size == 0 && type == type_lz11) {
        std::uint32_t extended = 0;
        if (!kr_load_u32le(in, header_size, extended)) {
            return lz_status::truncated_extended_size;
        }
        size = extended;
        ip = extended_header_size;
    }
    if (size == 0) {
        return lz_status::empty_stream;
    }
    if (size > budget) {
        return lz_status::over_budget;
    }
    auto* buf = static_cast<std::uint8_t*>(std::malloc(size));
    if (buf == nullptr) {
        return lz_status::allocation_failed;
    }

    lz_status st = type == type_lz11 ? decode_groups<true>(in.data(), in.size(), ip, buf, size)
                                     : decode_groups<false>(in.data(), in.size(), ip, buf, size);
    if (st == lz_status::ok) {
        const std::size_t rest = in.size() - ip;
        if (rest > max_trailing) {
            st = lz_status::trailing_data;
        } else if (std::any_of(in.begin() + static_cast<std::ptrdiff_t>(ip), in.end(),
                               [](std::uint8_t b) { return b != 0; })) {
            st = lz_status::nonzero_trailing_data;
        }
    }
    if (st != lz_status::ok) {
        std::free(buf);
        return st;
    }
    *out = buf;
    *out_size = size;
    return lz_status::ok;
}

} // namespace

int kr_lz_decode(const std::uint8_t* in, std::size_t in_size, std::size_t budget,
                 std::uint8_t** out, std::size_t* out_size, char* err, std::size_t err_size) {
    kr_message_clear(err, err_size);
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out_size != nullptr) {
        *out_size = 0;
    }
    lz_status st = lz_status::invalid_argument;
    if (out_size != nullptr && in != nullptr && out != nullptr) {
        st = decode(kr_bytes(in, in_size), budget, out, out_size);
    }
    if (st != lz_status::ok) {
        kr_message_set(err, err_size, messages[static_cast<std::size_t>(st)]);
        return 0;
    }
    return 1;
}
