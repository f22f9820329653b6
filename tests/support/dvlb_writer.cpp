/*
 * Builds DVLB shader files for tests. The encoders pack PICA instruction words and operand
 * descriptors, and each field is range-checked so a bad operand throws instead of spilling into a
 * neighbour. dvlb_plan turns a description into a dvlb_image, computing each DVLE's absolute
 * offset and each table's offset inside its DVLE. dvlb_bytes then writes the DVLB header, the DVLP
 * block and the DVLEs in that same order. Tests may change the image between the two calls;
 * dvlb_build does both with no change.
 */
#include "tests/support/dvlb_writer.h"

#include <bit>
#include <stdexcept>

namespace kr_test {
namespace {

// dvlb_plan's offsets hold only while these match what dvlb_bytes writes: a constant is 4 bytes
// plus four words, an output four u16s, a uniform a u32 and two u16s.
constexpr std::uint32_t dvlp_header_size = 40;
constexpr std::uint32_t dvle_header_size = 64;
constexpr std::uint32_t constant_size = 20;
constexpr std::uint32_t output_size = 8;
constexpr std::uint32_t uniform_size = 8;

// Places `value` in the bits [lo, lo + width) of a word, refusing values that do not fit.
std::uint32_t field(std::uint32_t value, unsigned lo, unsigned width) {
    // A width of 5 accepts 0..31, and 32 throws. Every width used here is at most 12, so the shift
    // stays defined.
    if (value >= (1u << width)) {
        throw std::invalid_argument("instruction field out of range");
    }
    return value << lo;
}

std::uint32_t component(char c) {
    switch (c) {
    case 'x':
        return 0;
    case 'y':
        return 1;
    case 'z':
        return 2;
    case 'w':
        return 3;
    default:
        throw std::invalid_argument("component letter must be x, y, z or w");
    }
}

std::uint32_t opcode(pica_op op) {
    return static_cast<std::uint32_t>(op);
}

void put_magic(byte_vec& out, const std::string& magic) {
    put_text(out, magic);
}

std::uint32_t checked_u32(std::size_t v) {
    if (v > 0xFFFFFFFFu) {
        throw std::invalid_argument("value does not fit a u32 field");
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace

std::uint8_t pica_swizzle(std::string_view components) {
    if (components.empty() || components.size() > 4) {
        throw std::invalid_argument("a swizzle has one to four components");
    }
    std::uint32_t s = 0;
    // A short swizzle repeats its last letter, so "xy" is xyyy. Component i sits two bits below
    // component i - 1, with the first at the top: "xyzw" gives 0x1B.
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = components[i < components.size() ? i : components.size() - 1];
        s |= component(c) << (6 - 2 * i);
    }
    return static_cast<std::uint8_t>(s);
}

std::uint8_t pica_mask(std::string_view components) {
    std::uint32_t m = 0;
    for (char c : components) {
        // x is 8, y 4, z 2 and w 1, so "xyz" gives 0xE. An empty mask is 0, and repeated letters
        // change nothing.
        m |= 8u >> component(c);
    }
    return static_cast<std::uint8_t>(m);
}

std::uint32_t pica_descriptor(const pica_operands& o) {
    // The mask takes bits 0..3. Each source k then gets a negate bit followed by an 8-bit swizzle:
    // source 1 at 4 and 5..12, source 2 at 13 and 14..21, source 3 at 22 and 23..30.
    std::uint32_t d = pica_mask(o.mask);
    constexpr unsigned negate_bit[3] = {4, 13, 22};
    constexpr unsigned swizzle_lo[3] = {5, 14, 23};
    for (std::size_t k = 0; k < 3; ++k) {
        d |= (o.negate[k] ? 1u : 0u) << negate_bit[k];
        d |= std::uint32_t{pica_swizzle(o.swizzle[k])} << swizzle_lo[k];
    }
    return d;
}

std::uint32_t pica_arith(pica_op op, std::uint8_t dst, std::uint8_t src1, std::uint8_t src2,
                         std::uint8_t descriptor, pica_rel rel) {
    // src1 is a 7-bit field at bit 12 and src2 a 5-bit field at bit 7. pica_arith_i below swaps
    // these widths.
    return field(opcode(op), 26, 6) | field(dst, 21, 5) | field(static_cast<unsigned>(rel), 19, 2) |
           field(src1, 12, 7) | field(src2, 7, 5) | field(descriptor, 0, 7);
}

std::uint32_t pica_arith_i(pica_op op, std::uint8_t dst, std::uint8_t src1, std::uint8_t src2,
                           std::uint8_t descriptor, pica_rel rel) {
    return field(opcode(op), 26, 6) | field(dst, 21, 5) | field(static_cast<unsigned>(rel), 19, 2) |
           field(src1, 14, 5) | field(src2, 7, 7) | field(descriptor, 0, 7);
}

// x and y are 3-bit compare codes at bits 24 and 21, and the descriptor index has 7 bits.
std::uint32_t pica_compare(pica_cmp x, pica_cmp y, std::uint8_t src1, std::uint8_t src2,
                           std::uint8_t descriptor, pica_rel rel) {
    // The opcode is five bits (0x2E >> 1); its sixth bit is the top bit of x.
    return field(opcode(pica_op::cmp) >> 1, 27, 5) | field(static_cast<unsigned>(x), 24, 3) |
           field(static_cast<unsigned>(y), 21, 3) | field(static_cast<unsigned>(rel), 19, 2) |
           field(src1, 12, 7) | field(src2, 7, 5) | field(descriptor, 0, 7);
}

std::uint32_t pica_mad(std::uint8_t dst, std::uint8_t src1, std::uint8_t src2, std::uint8_t src3,
                       std::uint8_t descriptor, pica_rel rel) {
    // The opcode keeps only its top three bits, at bit 29, and the descriptor index has 5 bits.
    // pica_madi swaps the src2 and src3 widths (5 and 7 bits) and moves them to bits 12 and 5.
    return field(opcode(pica_op::mad) >> 3, 29, 3) | field(dst, 24, 5) |
           field(static_cast<unsigned>(rel), 22, 2) | field(src1, 17, 5) | field(src2, 10, 7) |
           field(src3, 5, 5) | field(descriptor, 0, 5);
}

std::uint32_t pica_madi(std::uint8_t dst, std::uint8_t src1, std::uint8_t src2, std::uint8_t src3,
                        std::uint8_t descriptor, pica_rel rel) {
    return field(opcode(pica_op::madi) >> 3, 29, 3) | field(dst, 24, 5) |
           field(static_cast<unsigned>(rel), 22, 2) | field(src1, 17, 5) | field(src2, 12, 5) |
           field(src3, 5, 7) | field(descriptor, 0, 5);
}

std::uint32_t pica_flow(pica_op op, std::uint16_t target, std::uint8_t count) {
    // The target is 12 bits at bit 10 and the count 8 bits at bit 0; pica_flow_cond,
    // pica_flow_bool and pica_loop all add their fields on top of this.
    return field(opcode(op), 26, 6) | field(target, 10, 12) | field(count, 0, 8);
}

std::uint32_t pica_flow_cond(pica_op op, pica_cond cond, bool ref_x, bool ref_y,
                             std::uint16_t target, std::uint8_t count) {
    // ref_x and ref_y are bits 25 and 24, and the 2-bit condition sits at bit 22.
    return pica_flow(op, target, count) | field(ref_x ? 1 : 0, 25, 1) |
           field(ref_y ? 1 : 0, 24, 1) | field(static_cast<unsigned>(cond), 22, 2);
}

std::uint32_t pica_flow_bool(pica_op op, unsigned b, std::uint16_t target, std::uint8_t count,
                             bool invert) {
    if (invert && count != 0) {
        throw std::invalid_argument("JMPU's invert bit shares bit 0 with the count");
    }
    // The boolean register index b is 4 bits at bit 22.
    return pica_flow(op, target, count) | field(b, 22, 4) | (invert ? 1u : 0u);
}

std::uint32_t pica_loop(unsigned i, std::uint16_t last) {
    // The integer register is 2 bits at bit 22, and the target field carries `last` with a count
    // of 0.
    return pica_flow(pica_op::loop, last, 0) | field(i, 22, 2);
}

// The result is a sign at bit 23, a 7-bit exponent biased by 63 at bit 16 and the float's top 16
// mantissa bits. For 1.0f (0x3F800000) the exponent 127 becomes 63, giving 0x3F0000.
std::uint32_t pica_f24(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (bits >> 31) << 23;
    const int exponent = static_cast<int>((bits >> 23) & 0xFF);
    const std::uint32_t mantissa = (bits & 0x7FFFFF) >> 7;
    if (exponent == 0xFF) {
        const bool nan = (bits & 0x7FFFFF) != 0;
        // Infinity keeps its sign with a zero mantissa. A NaN whose kept mantissa bits are all
        // zero gets 1, so it does not turn into infinity.
        return sign | 0x7F0000 | (nan ? (mantissa != 0 ? mantissa : 1) : 0);
    }
    const int biased = exponent - 127 + 63;
    // Float denormals and values below 2^-63 (float exponent under 64) become a signed zero.
    if (exponent == 0 || biased < 0) {
        return sign;
    }
    // Values of 2^64 or more (float exponent 191 and up) become signed infinity.
    if (biased >= 0x7F) {
        return sign | 0x7F0000;
    }
    return sign | static_cast<std::uint32_t>(biased) << 16 | mantissa;
}

dvle_constant dvle_bool_constant(std::uint8_t reg, bool value) {
    // The constant type codes are 0 for bool, 1 for int and 2 for float.
    return {0, reg, {value ? 1u : 0u, 0, 0, 0}};
}

dvle_constant dvle_int_constant(std::uint8_t reg, std::uint8_t x, std::uint8_t y, std::uint8_t z,
                                std::uint8_t w) {
    // x takes the low byte: (1, 2, 3, 4) packs to 0x04030201.
    const std::uint32_t packed =
        std::uint32_t{x} | std::uint32_t{y} << 8 | std::uint32_t{z} << 16 | std::uint32_t{w} << 24;
    return {1, reg, {packed, 0, 0, 0}};
}

dvle_constant dvle_float_constant(std::uint8_t reg, float x, float y, float z, float w) {
    return {2, reg, {pica_f24(x), pica_f24(y), pica_f24(z), pica_f24(w)}};
}

dvlb_image dvlb_plan(const dvlb_desc& desc) {
    dvlb_image image;
    image.entry_count = checked_u32(desc.entries.size());
    image.code = desc.code;
    image.code_count = checked_u32(desc.code.size());
    image.descriptors = desc.descriptors;
    image.descriptor_count = checked_u32(desc.descriptors.size());
    image.code_offset = dvlp_header_size;
    // Descriptors follow the code directly, and both offsets count from the DVLP block's start: 10
    // code words put the descriptors at 80.
    image.descriptor_offset = checked_u32(dvlp_header_size + 4 * desc.code.size());

    // This is the first DVLE's file offset: the 8-byte DVLB header, 4 bytes per DVLE offset, the
    // DVLP up to its descriptors, then 8 bytes per descriptor. With 4-byte magics, 1 entry, 10
    // code words and 2 descriptors give 8 + 4 + 80 + 16 = 108.
    std::size_t pos =
        8 + 4 * desc.entries.size() + image.descriptor_offset + 8 * desc.descriptors.size();
    for (const dvle_desc& e : desc.entries) {
        dvle_image d;
        d.type = e.type;
        d.main = e.main;
        d.end = e.end;
        d.input_mask = e.input_mask;
        d.output_mask = e.output_mask;
        d.constants = e.constants;
        d.outputs = e.outputs;
        for (const dvle_uniform& u : e.uniforms) {
            // The symbol field is the byte offset of the uniform's NUL-terminated name within this
            // DVLE's symbol blob.
            d.uniforms.push_back({checked_u32(d.symbols.size()), u.first, u.last});
            put_text(d.symbols, u.name);
            put_u8(d.symbols, 0);
        }
        // The blob is padded to 4 bytes, so the next DVLE's offset stays word-aligned.
        while (d.symbols.size() % 4 != 0) {
            put_u8(d.symbols, 0);
        }
        // The tables follow the header in the order dvlb_bytes writes them (constants, outputs,
        // uniforms, symbols), with offsets relative to the DVLE's start.
        std::size_t off = dvle_header_size;
        d.constant_offset = checked_u32(off);
        d.constant_count = checked_u32(d.constants.size());
        off += constant_size * d.constants.size();
        d.output_offset = checked_u32(off);
        d.output_count = checked_u32(d.outputs.size());
        off += output_size * d.outputs.size();
        d.uniform_offset = checked_u32(off);
        d.uniform_count = checked_u32(d.uniforms.size());
        off += uniform_size * d.uniforms.size();
        d.symbol_offset = checked_u32(off);
        d.symbol_size = checked_u32(d.symbols.size());
        off += d.symbols.size();

        image.dvle_offsets.push_back(checked_u32(pos));
        image.entries.push_back(std::move(d));
        pos += off;
    }
    return image;
}

byte_vec dvlb_bytes(const dvlb_image& image) {
    byte_vec out;
    put_magic(out, image.magic);
    put_u32(out, image.entry_count);
    for (std::uint32_t off : image.dvle_offsets) {
        put_u32(out, off);
    }

    const std::size_t dvlp = out.size();
    put_magic(out, image.dvlp_magic);
    put_u32(out, 0); // version
    put_u32(out, image.code_offset);
    put_u32(out, image.code_count);
    put_u32(out, image.descriptor_offset);
    put_u32(out, image.descriptor_count);
    // Zero-fills the DVLP header out to 40 bytes, so the code starts at code_offset.
    put_zeros(out, dvlp + dvlp_header_size - out.size());
    for (std::uint32_t w : image.code) {
        put_u32(out, w);
    }
    for (std::uint32_t d : image.descriptors) {
        put_u32(out, d);
        // Each descriptor takes 8 bytes with a zero second word, matching the 8 per descriptor
        // counted in dvlb_plan.
        put_u32(out, 0);
    }

    for (const dvle_image& d : image.entries) {
        put_magic(out, d.magic);
        put_u16(out, d.version);
        put_u8(out, d.type);
        put_u8(out, 0);
        put_u32(out, d.main);
        put_u32(out, d.end);
        put_u16(out, d.input_mask);
        put_u16(out, d.output_mask);
        put_u32(out, 0);
        put_u32(out, d.constant_offset);
        put_u32(out, d.constant_count);
        put_u32(out, 0); // label table
        put_u32(out, 0);
        put_u32(out, d.output_offset);
        put_u32(out, d.output_count);
        put_u32(out, d.uniform_offset);
        put_u32(out, d.uniform_count);
        put_u32(out, d.symbol_offset);
        put_u32(out, d.symbol_size);
        for (const dvle_constant& c : d.constants) {
            put_u8(out, c.type);
            put_u8(out, 0);
            put_u8(out, c.reg);
            put_u8(out, 0);
            for (std::uint32_t v : c.values) {
                put_u32(out, v);
            }
        }
        for (const dvle_output& o : d.outputs) {
            put_u16(out, o.type);
            put_u16(out, o.reg);
            put_u16(out, o.mask);
            put_u16(out, 0);
        }
        for (const dvle_uniform_record& u : d.uniforms) {
            put_u32(out, u.symbol);
            put_u16(out, u.first);
            put_u16(out, u.last);
        }
        put_bytes(out, d.symbols);
    }
    // The trailing bytes follow the last DVLE, and no offset or count covers them; dvlb_plan does
    // not set them.
    put_bytes(out, image.trailing);
    return out;
}

byte_vec dvlb_build(const dvlb_desc& desc) {
    return dvlb_bytes(dvlb_plan(desc));
}

} // namespace kr_test
