// Vertex shader binaries (DVLB) built from code, and the instruction words inside them.
//
// Instructions: pica_* helpers encode one word each from register indices; the
// pica_in/pica_temp/pica_c/pica_out helpers give those indices. Operand
// descriptors come from pica_descriptor(); swizzles and masks are written as
// component letters ("xyzw", "wzyx", "xz").
//
// Files: as with the other writers, dvlb_plan() turns a description into a
// dvlb_image holding every stored field, filled in consistently (laid out as real
// binaries are: header, DVLP, code, descriptors, then each DVLE with its constant,
// output and uniform tables and its symbols); a test may change any field to break
// one rule of the reader, and dvlb_bytes() writes exactly what the image holds,
// recomputing nothing. Tables are always written where the
// plan placed them, so changing an offset or a count moves nothing else.
#pragma once

#include "tests/support/bytes_out.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr_test {

// ---------------------------------------------------------------------------
// Instruction words

enum class pica_op : std::uint8_t {
    add = 0x00,
    dp3 = 0x01,
    dp4 = 0x02,
    dph = 0x03,
    dst = 0x04,
    ex2 = 0x05,
    lg2 = 0x06,
    litp = 0x07,
    mul = 0x08,
    sge = 0x09,
    slt = 0x0A,
    flr = 0x0B,
    max = 0x0C,
    min = 0x0D,
    rcp = 0x0E,
    rsq = 0x0F,
    mova = 0x12,
    mov = 0x13,
    dphi = 0x18,
    dsti = 0x19,
    sgei = 0x1A,
    slti = 0x1B,
    brk = 0x20,
    nop = 0x21,
    end = 0x22,
    breakc = 0x23,
    call = 0x24,
    callc = 0x25,
    callu = 0x26,
    ifu = 0x27,
    ifc = 0x28,
    loop = 0x29,
    emit = 0x2A,
    setemit = 0x2B,
    jmpc = 0x2C,
    jmpu = 0x2D,
    cmp = 0x2E,
    madi = 0x30,
    mad = 0x38,
};

// Register indices as instructions name them.
constexpr std::uint8_t pica_in(unsigned n) {
    return static_cast<std::uint8_t>(n);
}
constexpr std::uint8_t pica_temp(unsigned n) {
    return static_cast<std::uint8_t>(0x10 + n);
}
constexpr std::uint8_t pica_c(unsigned n) {
    return static_cast<std::uint8_t>(0x20 + n);
}
constexpr std::uint8_t pica_out(unsigned n) {
    return static_cast<std::uint8_t>(n);
}

// Which register moves a relative source.
enum class pica_rel : std::uint8_t { none = 0, a0x = 1, a0y = 2, al = 3 };

// Comparison of CMP.
enum class pica_cmp : std::uint8_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// How a flow instruction combines the condition flags with its reference values.
enum class pica_cond : std::uint8_t { either = 0, both = 1, x = 2, y = 3 };

// "xyzw" is 0x1B; fewer than four letters repeat the last ("x" is "xxxx").
std::uint8_t pica_swizzle(std::string_view components);
// "xyzw" is 0xF, "x" is 0x8, "w" is 0x1.
std::uint8_t pica_mask(std::string_view components);

struct pica_operands {
    std::string_view mask = "xyzw";
    std::array<std::string_view, 3> swizzle = {"xyzw", "xyzw", "xyzw"};
    std::array<bool, 3> negate = {false, false, false};
};
std::uint32_t pica_descriptor(const pica_operands& operands = {});

// Format 1 (opcodes 0x00-0x17): src1 has 7 bits and is the relative one, src2 5 bits.
std::uint32_t pica_arith(pica_op op, std::uint8_t dst, std::uint8_t src1, std::uint8_t src2,
                         std::uint8_t descriptor, pica_rel rel = pica_rel::none);
// Format 1i (DPHI, DSTI, SGEI, SLTI and the reserved 0x1C-0x1F): src1 has 5 bits,
// src2 7 bits and is the relative one.
std::uint32_t pica_arith_i(pica_op op, std::uint8_t dst, std::uint8_t src1, std::uint8_t src2,
                           std::uint8_t descriptor, pica_rel rel = pica_rel::none);
// CMP: condition x from src1.x against src2.x, y likewise.
std::uint32_t pica_compare(pica_cmp x, pica_cmp y, std::uint8_t src1, std::uint8_t src2,
                           std::uint8_t descriptor, pica_rel rel = pica_rel::none);
// MAD: src2 has 7 bits and is the relative one; the others 5 bits. Descriptor below 32.
std::uint32_t pica_mad(std::uint8_t dst, std::uint8_t src1, std::uint8_t src2, std::uint8_t src3,
                       std::uint8_t descriptor, pica_rel rel = pica_rel::none);
// MADI: src3 has 7 bits and is the relative one.
std::uint32_t pica_madi(std::uint8_t dst, std::uint8_t src1, std::uint8_t src2, std::uint8_t src3,
                        std::uint8_t descriptor, pica_rel rel = pica_rel::none);

// Flow control. Targets are instruction indices (12 bits), counts 8 bits.
// NOP, END, BREAK, EMIT, SETEMIT and CALL: only target and count.
std::uint32_t pica_flow(pica_op op, std::uint16_t target = 0, std::uint8_t count = 0);
// BREAKC, CALLC, IFC, JMPC: the condition holds as `cond` combines
// (flag x == ref_x) and (flag y == ref_y).
std::uint32_t pica_flow_cond(pica_op op, pica_cond cond, bool ref_x, bool ref_y,
                             std::uint16_t target = 0, std::uint8_t count = 0);
// CALLU, IFU, JMPU on bool uniform `b` (0..15); `invert` is JMPU's bit 0, and
// then `count` must be 0.
std::uint32_t pica_flow_bool(pica_op op, unsigned b, std::uint16_t target, std::uint8_t count = 0,
                             bool invert = false);
// LOOP over int uniform `i` (0..3); the body runs from the next instruction to `last`.
std::uint32_t pica_loop(unsigned i, std::uint16_t last);

// The 24-bit float nearest below `value` (its mantissa is cut to 16 bits). Finite
// values outside the format's range become infinities or zeros.
std::uint32_t pica_f24(float value);

// ---------------------------------------------------------------------------
// Files

struct dvle_constant {
    std::uint8_t type = 2; // 0 bool, 1 int, 2 float
    std::uint8_t reg = 0;
    std::array<std::uint32_t, 4> values{};
};
dvle_constant dvle_bool_constant(std::uint8_t reg, bool value);
dvle_constant dvle_int_constant(std::uint8_t reg, std::uint8_t x, std::uint8_t y, std::uint8_t z,
                                std::uint8_t w);
dvle_constant dvle_float_constant(std::uint8_t reg, float x, float y, float z, float w);

// Written as u16 type, u16 register, u16 component mask, u16 zero.
struct dvle_output {
    std::uint16_t type = 0; // 0 position, 1 normal quaternion, 2 colour, ...
    std::uint16_t reg = 0;
    std::uint16_t mask = 0xF;
};

// Registers in the GPU's uniform numbering: 0x10 + n float, 0x70 + n int, 0x78 + n bool.
struct dvle_uniform {
    std::string name;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};
constexpr std::uint16_t dvle_float_reg(unsigned n) {
    return static_cast<std::uint16_t>(0x10 + n);
}
constexpr std::uint16_t dvle_int_reg(unsigned n) {
    return static_cast<std::uint16_t>(0x70 + n);
}
constexpr std::uint16_t dvle_bool_reg(unsigned n) {
    return static_cast<std::uint16_t>(0x78 + n);
}

struct dvle_desc {
    std::uint8_t type = 0; // 0 vertex, 1 geometry
    std::uint32_t main = 0;
    std::uint32_t end = 0;
    std::uint16_t input_mask = 0;
    std::uint16_t output_mask = 0;
    std::vector<dvle_constant> constants;
    std::vector<dvle_output> outputs;
    std::vector<dvle_uniform> uniforms;
};

struct dvlb_desc {
    std::vector<std::uint32_t> code;
    std::vector<std::uint32_t> descriptors;
    std::vector<dvle_desc> entries;
};

struct dvle_uniform_record {
    std::uint32_t symbol = 0; // into the entry's symbol table
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

struct dvle_image {
    // Header, 64 bytes; the table offsets count from the DVLE start.
    std::string magic = "DVLE";
    std::uint16_t version = 0x1002;
    std::uint8_t type = 0;
    std::uint32_t main = 0;
    std::uint32_t end = 0;
    std::uint16_t input_mask = 0;
    std::uint16_t output_mask = 0;
    std::uint32_t constant_offset = 0;
    std::uint32_t constant_count = 0;
    std::uint32_t output_offset = 0;
    std::uint32_t output_count = 0;
    std::uint32_t uniform_offset = 0;
    std::uint32_t uniform_count = 0;
    std::uint32_t symbol_offset = 0;
    std::uint32_t symbol_size = 0;

    // Written after the header in this order.
    std::vector<dvle_constant> constants;
    std::vector<dvle_output> outputs;
    std::vector<dvle_uniform_record> uniforms;
    byte_vec symbols; // NUL-terminated names
};

struct dvlb_image {
    std::string magic = "DVLB";
    std::uint32_t entry_count = 0;
    std::vector<std::uint32_t> dvle_offsets; // from the start of the file

    // DVLP header, 40 bytes; offsets count from the DVLP start.
    std::string dvlp_magic = "DVLP";
    std::uint32_t code_offset = 0;
    std::uint32_t code_count = 0;
    std::uint32_t descriptor_offset = 0;
    std::uint32_t descriptor_count = 0;

    std::vector<std::uint32_t> code;
    std::vector<std::uint32_t> descriptors; // 8 bytes each: the descriptor, then 0
    std::vector<dvle_image> entries;
    byte_vec trailing; // written after the last entry
};

dvlb_image dvlb_plan(const dvlb_desc& desc);
byte_vec dvlb_bytes(const dvlb_image& image);
byte_vec dvlb_build(const dvlb_desc& desc);

} // namespace kr_test
