/*
 * Decodes DVLB shader containers into fixed records and interprets an entry's code on a small
 * vector machine. kr_dvlb_decode walks the DVLB header, its entry offset table, the DVLP block
 * holding code words and operand descriptors, then each DVLE entry with its constants, outputs and
 * named uniforms, bounds-checking every table and zeroing the record on failure. kr_pica_constants
 * converts an entry's constants, float24 included, into a kr_pica_state, and kr_pica_uniform finds
 * a named uniform's first register. kr_pica_run then executes from the entry's main word, keeping
 * loop, call and if frames on a fixed stack until END or a numbered result code.
 */
#include "gpu/pica_shader.h"

#include "formats/bytes.h"
#include "formats/limits.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>

namespace {

// kr_pica_result_string indexes this by result code, so the strings must stay in code order; the
// assert only ties the count to KR_PICA_STEP_LIMIT being the last code.
constexpr const char* messages[] = {
    "success",
    "truncated DVLB",
    "invalid shader program or access",
    "shader program limit exceeded",
    "unsupported shader instruction",
    "shader call stack overflow",
    "shader step limit exceeded",
};
static_assert(std::size(messages) == KR_PICA_STEP_LIMIT + 1);

// A bit field of a 32-bit word, declared once so that no decoder repeats shifts and masks.
struct bits {
    unsigned lo;
    unsigned width;
    // Takes width bits starting at bit lo; width must stay below 32 for the shift to be defined,
    // and every field here is 12 bits or narrower. For flow_target, word 0x00012C00 gives (word >>
    // 10) & 0xFFF = 0x4B.
    [[nodiscard]] constexpr std::uint32_t operator()(std::uint32_t word) const {
        return (word >> lo) & ((1u << width) - 1u);
    }
};

// 24-bit float.
constexpr bits f24_mantissa{0, 16};
// A float24 has a 16-bit mantissa, a 7-bit exponent and a sign in bit 23; f24_magnitude is
// everything but the sign, used to spot signed zeros.
constexpr bits f24_exponent{16, 7};
constexpr bits f24_sign{23, 1};
constexpr bits f24_magnitude{0, 23};

// Operand descriptor: write mask (bit 3 x .. bit 0 w), then negate bit and swizzle
// byte of each source. A swizzle byte names the source component of result x, y,
// z, w in bits 7-6, 5-4, 3-2 and 1-0.
constexpr bits desc_mask{0, 4};
constexpr bits desc_negate1{4, 1};
constexpr bits desc_swizzle1{5, 8};
constexpr bits desc_negate2{13, 1};
constexpr bits desc_swizzle2{14, 8};
constexpr bits desc_negate3{22, 1};
constexpr bits desc_swizzle3{23, 8};

// Instruction words. Every form keeps its opcode in bits 26-31 (MAD and MADI use
// only bits 29-31; bits 26-28 belong to their destination).
//
// | Format     | Opcodes   | dst   | src1         | src2         | src3        | index | desc |
// |------------|-----------|-------|--------------|--------------|-------------|-------|------|
// | 1          | 0x00-0x17 | 21-25 | 12-18 (rel.) | 7-11         |             | 19-20 | 0-6  |
// | 1i         | 0x18-0x1F | 21-25 | 14-18        | 7-13 (rel.)  |             | 19-20 | 0-6  |
// | 1c (CMP)   | 0x2E-0x2F |       | 12-18 (rel.) | 7-11         |             | 19-20 | 0-6  |
// | 5 (MAD)    | 0x38-0x3F | 24-28 | 17-21        | 10-16 (rel.) | 5-9         | 22-23 | 0-4  |
// | 5i (MADI)  | 0x30-0x37 | 24-28 | 17-21        | 12-16        | 5-11 (rel.) | 22-23 | 0-4  |
//
// Seven-bit sources reach inputs (0x00-0x0F), temporaries (0x10-0x1F) and float
// uniforms (0x20-0x7F); "rel." marks the one source the index field (0 none, 1
// a0.x, 2 a0.y, 3 aL) offsets. Destinations: outputs 0x00-0x0F, temporaries 0x10-0x1F.
constexpr bits opcode{26, 6};
constexpr bits f1_dst{21, 5};
constexpr bits f1_index{19, 2};
constexpr bits f1_desc{0, 7};
constexpr bits f1_src1{12, 7};
constexpr bits f1_src2{7, 5};
constexpr bits f1i_src1{14, 5};
constexpr bits f1i_src2{7, 7};
// The x comparison's top bit is bit 26, the lowest opcode bit, which is why CMP takes both opcodes
// 0x2E and 0x2F; opcode 0x2F means an x comparison of 4 or more.
constexpr bits cmp_op_x{24, 3};
constexpr bits cmp_op_y{21, 3};
constexpr bits f5_dst{24, 5};
constexpr bits f5_index{22, 2};
// Format 5 gives the descriptor index only five bits, so MAD and MADI reach descriptors 0 to 31,
// and its five-bit src1 reaches only inputs and temporaries.
constexpr bits f5_desc{0, 5};
constexpr bits f5_src1{17, 5};
constexpr bits mad_src2{10, 7};
constexpr bits mad_src3{5, 5};
constexpr bits madi_src2{12, 5};
constexpr bits madi_src3{5, 7};

// Flow control: target, count, condition (0 OR, 1 AND, 2 x, 3 y) with reference
// values, bool uniform, int uniform and JMPU's invert bit.
constexpr bits flow_target{10, 12};
constexpr bits flow_count{0, 8};
constexpr bits flow_condition{22, 2};
constexpr bits flow_ref_x{25, 1};
constexpr bits flow_ref_y{24, 1};
constexpr bits flow_bool{22, 4};
constexpr bits flow_int{22, 2};
constexpr bits flow_invert{0, 1};

// Values below 0x20 missing here (0x10, 0x11, 0x14-0x17, 0x1C-0x1F) are refused by
// machine::arithmetic as invalid.
enum op : std::uint32_t {
    op_add = 0x00,
    op_dp3 = 0x01,
    op_dp4 = 0x02,
    op_dph = 0x03,
    op_dst = 0x04,
    op_ex2 = 0x05,
    op_lg2 = 0x06,
    op_litp = 0x07,
    op_mul = 0x08,
    op_sge = 0x09,
    op_slt = 0x0A,
    op_flr = 0x0B,
    op_max = 0x0C,
    op_min = 0x0D,
    op_rcp = 0x0E,
    op_rsq = 0x0F,
    op_mova = 0x12,
    op_mov = 0x13,
    op_dphi = 0x18,
    op_dsti = 0x19,
    op_sgei = 0x1A,
    op_slti = 0x1B,
    op_break = 0x20,
    op_nop = 0x21,
    op_end = 0x22,
    op_breakc = 0x23,
    op_call = 0x24,
    op_callc = 0x25,
    op_callu = 0x26,
    op_ifu = 0x27,
    op_ifc = 0x28,
    op_loop = 0x29,
    op_emit = 0x2A,
    op_setemit = 0x2B,
    op_jmpc = 0x2C,
    op_jmpu = 0x2D,
    op_cmp = 0x2E, // and 0x2F: bit 26 is the top bit of the x comparison
    op_madi = 0x30,
    op_mad = 0x38,
};

// File layout.
constexpr std::size_t dvlb_header_size = 8;
constexpr std::size_t dvlp_header_size = 40;
constexpr std::size_t dvle_header_size = 64;
constexpr std::size_t descriptor_size = 8;
constexpr std::size_t constant_size = 20;
constexpr std::size_t output_size = 8;
constexpr std::size_t uniform_size = 8;

// Type codes in a constant record's first byte, matched by kr_pica_constants.
constexpr std::uint32_t bool_constant = 0;
constexpr std::uint32_t int_constant = 1;
constexpr std::uint32_t float_constant = 2;

// ---------------------------------------------------------------------------
// Decoding

[[nodiscard]] bool has_magic(kr_bytes b, std::size_t off, std::string_view magic) {
    // Fails rather than reading past the end when fewer bytes than the magic remain at off.
    kr_bytes m;
    return kr_sub(b, off, magic.size(), m) && std::memcmp(m.data(), magic.data(), m.size()) == 0;
}

// The `len` bytes at `off` counted from `base`, all inside the file.
[[nodiscard]] bool table(kr_bytes file, std::size_t base, std::uint32_t off, std::size_t len,
                         kr_bytes& out) {
    // Table offsets count from base, so the span is first narrowed to the bytes from base to the
    // end of the file. The base check comes first so that file.size() - base cannot wrap; base 100
    // in a 200-byte file with off 80 and len 30 fails because only 100 bytes follow base.
    kr_bytes from_base;
    return base <= file.size() && kr_sub(file, base, file.size() - base, from_base) &&
           kr_sub(from_base, off, len, out);
}

[[nodiscard]] std::uint32_t u32_at(kr_bytes b, std::size_t off) {
    std::uint32_t v = 0;
    return kr_load_u32le(b, off, v) ? v : 0; // callers have checked the range
}

// Raw header fields as read, before any limit check; decode_entry copies only type, main, end and
// the two masks into the entry.
struct dvle_header {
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
};

// The reads and skips walk the 64-byte header in order: type at 6, main at 8, end at 12, the masks
// at 16 and 18, constants at 24, outputs at 40, uniforms at 48 and the symbol table at 56, ending
// at byte 64.
[[nodiscard]] bool read_dvle_header(kr_bytes header, dvle_header& h) {
    kr_reader r(header);
    r.skip(6); // magic, version
    r.u8(h.type);
    r.skip(1);
    r.u32(h.main);
    r.u32(h.end);
    r.u16(h.input_mask);
    r.u16(h.output_mask);
    r.skip(4);
    r.u32(h.constant_offset);
    r.u32(h.constant_count);
    r.skip(8); // label table, not read
    r.u32(h.output_offset);
    r.u32(h.output_count);
    r.u32(h.uniform_offset);
    r.u32(h.uniform_count);
    r.u32(h.symbol_offset);
    r.u32(h.symbol_size);
    return r.ok();
}

// base is the entry's offset from the start of the file, and every table offset in its header
// counts from base. Counts are checked against their limits before any table is sliced, so the
// length products stay small, and main must name a word of the code. A failure part way through
// leaves some fields written, which kr_dvlb_decode clears by zeroing the whole record.
[[nodiscard]] unsigned decode_entry(kr_bytes file, std::size_t base, std::uint32_t code_count,
                                    kr_dvle& e) {
    kr_bytes header;
    if (!kr_sub(file, base, dvle_header_size, header)) {
        return KR_PICA_TRUNCATED;
    }
    if (!has_magic(header, 0, "DVLE")) {
        return KR_PICA_INVALID;
    }
    dvle_header h;
    if (!read_dvle_header(header, h)) {
        return KR_PICA_TRUNCATED;
    }
    if (h.constant_count > kr_pica_constant_limit || h.output_count > kr_pica_output_limit ||
        h.uniform_count > kr_pica_uniform_limit || h.main >= code_count) {
        return KR_PICA_LIMIT;
    }
    kr_bytes constants, outputs, uniforms, symbols;
    if (!table(file, base, h.constant_offset, constant_size * h.constant_count, constants) ||
        !table(file, base, h.output_offset, output_size * h.output_count, outputs) ||
        !table(file, base, h.uniform_offset, uniform_size * h.uniform_count, uniforms) ||
        !table(file, base, h.symbol_offset, h.symbol_size, symbols)) {
        return KR_PICA_TRUNCATED;
    }

    e.type = h.type;
    e.main = h.main;
    e.end = h.end;
    e.input_mask = h.input_mask;
    e.output_mask = h.output_mask;

    for (std::uint32_t i = 0; i < h.constant_count; ++i) {
        kr_reader r(constants.subspan(constant_size * i, constant_size));
        kr_dvle_constant& c = e.constants[i];
        std::uint8_t type = 0, reg = 0;
        r.u8(type);
        r.skip(1);
        r.u8(reg);
        r.skip(1);
        for (std::uint32_t& v : c.values) {
            r.u32(v);
        }
        if (!r.ok()) {
            return KR_PICA_TRUNCATED;
        }
        c.type = type;
        c.reg = reg;
    }
    e.constant_count = h.constant_count;

    for (std::uint32_t i = 0; i < h.output_count; ++i) {
        // Each output record is kept as its two raw words, with no field taken apart.
        e.outputs[i][0] = u32_at(outputs, output_size * i);
        e.outputs[i][1] = u32_at(outputs, output_size * i + 4);
    }
    e.output_count = h.output_count;

    for (std::uint32_t i = 0; i < h.uniform_count; ++i) {
        kr_reader r(uniforms.subspan(uniform_size * i, uniform_size));
        std::uint32_t symbol = 0;
        kr_dvle_uniform& u = e.uniforms[i];
        if (!r.u32(symbol) || !r.u16(u.first) || !r.u16(u.last)) {
            return KR_PICA_TRUNCATED;
        }
        // symbol is an offset into the symbol table and must point inside it; symbol ==
        // symbols.size() - 1 is accepted and yields at most one character.
        if (symbol >= symbols.size()) {
            return KR_PICA_INVALID;
        }
        // Names longer than the record holds are cut, not refused.
        const kr_bytes text = symbols.subspan(symbol);
        std::size_t n = 0;
        // Copying stops at a NUL, at the end of the symbol table or one byte short of the record,
        // so the name is terminated even when the table has no NUL.
        while (n < text.size() && n + 1 < kr_pica_name_size && text[n] != 0) {
            u.name[n] = static_cast<char>(text[n]);
            ++n;
        }
        u.name[n] = '\0';
    }
    e.uniform_count = h.uniform_count;
    return KR_PICA_OK;
}

// The file starts with DVLB and an entry count, then one u32 offset per entry, then the DVLP
// block; with two entries DVLP starts at 8 + 4 x 2 = 16 and the file must hold at least 56 bytes.
// Code and descriptor offsets count from DVLP's start, entry offsets from the file's start.
[[nodiscard]] unsigned decode(kr_bytes file, kr_dvlb& d) {
    if (file.size() < dvlb_header_size) {
        return KR_PICA_TRUNCATED;
    }
    if (!has_magic(file, 0, "DVLB")) {
        return KR_PICA_INVALID;
    }
    const std::uint32_t entry_count = u32_at(file, 4);
    // No real program comes near the limit every decoder applies to its input.
    if (entry_count < 1 || entry_count > kr_pica_entry_limit || file.size() > kr_file_limit) {
        return KR_PICA_LIMIT;
    }
    const std::size_t dvlp = dvlb_header_size + 4 * std::size_t{entry_count};
    if (file.size() < dvlp + dvlp_header_size) {
        return KR_PICA_TRUNCATED;
    }

    if (!has_magic(file, dvlp, "DVLP")) {
        return KR_PICA_INVALID;
    }
    const std::uint32_t code_offset = u32_at(file, dvlp + 8);
    const std::uint32_t code_count = u32_at(file, dvlp + 12);
    const std::uint32_t descriptor_offset = u32_at(file, dvlp + 16);
    const std::uint32_t descriptor_count = u32_at(file, dvlp + 20);
    if (code_count > kr_pica_code_limit || descriptor_count > kr_pica_descriptor_limit) {
        return KR_PICA_LIMIT;
    }
    kr_bytes code, descriptors;
    if (!table(file, dvlp, code_offset, 4 * std::size_t{code_count}, code) ||
        !table(file, dvlp, descriptor_offset, descriptor_size * descriptor_count, descriptors)) {
        return KR_PICA_TRUNCATED;
    }
    for (std::uint32_t i = 0; i < code_count; ++i) {
        d.code[i] = u32_at(code, 4 * std::size_t{i});
    }
    d.code_count = code_count;
    for (std::uint32_t i = 0; i < descriptor_count; ++i) {
        // Each descriptor record is 8 bytes, but only its first word is kept.
        d.descriptors[i] = u32_at(descriptors, descriptor_size * i);
    }
    d.descriptor_count = descriptor_count;

    for (std::uint32_t i = 0; i < entry_count; ++i) {
        const std::uint32_t base = u32_at(file, dvlb_header_size + 4 * std::size_t{i});
        const unsigned rc = decode_entry(file, base, code_count, d.entries[i]);
        if (rc != KR_PICA_OK) {
            return rc;
        }
    }
    // Set only after every entry decodes; on any earlier return the caller zeroes the record
    // anyway.
    d.entry_count = entry_count;
    return KR_PICA_OK;
}

// ---------------------------------------------------------------------------
// Running

struct frame {
    std::uint32_t trigger;    // when pc reaches it, the frame acts
    std::uint32_t ret;        // where execution continues once the frame is done
    std::uint32_t loop_start; // loop frames only
    std::uint32_t remaining;  // further passes of a loop
    std::int32_t increment;   // added to aL each time the frame acts; 0 for calls and ifs
    // Marks loop frames; BREAK pops frames until it pops one of these.
    bool loop;
};

// Returned by reference for out-of-range uniform reads, so a bad access yields zeros without
// touching the state.
constexpr kr_pica_vec4 zero_vec{};

// For each write mask (bit 3 x .. bit 0 w), all ones in the components it writes.
constexpr auto write_masks = [] {
    // For mask 0b1010 (x and z) the row is {0xFFFFFFFF, 0, 0xFFFFFFFF, 0}.
    std::array<std::array<std::uint32_t, 4>, 16> m{};
    for (std::size_t mask = 0; mask < 16; ++mask) {
        for (std::size_t i = 0; i < 4; ++i) {
            m[mask][i] = (mask & (8u >> i)) != 0 ? 0xFFFFFFFFu : 0u;
        }
    }
    return m;
}();

// The multiply rule: a zero factor gives +0 even against infinity or NaN.
[[nodiscard]] inline float mul(float a, float b) {
    // a == 0.0f also matches -0.0, so 0 x inf and -0 x NaN both give +0 instead of NaN.
    return (a == 0.0f || b == 0.0f) ? 0.0f : a * b;
}

[[nodiscard]] inline float dp3(const kr_pica_vec4& a, const kr_pica_vec4& b) {
    // Each product goes through mul, so a zero component cancels an infinite or NaN partner.
    return mul(a[0], b[0]) + mul(a[1], b[1]) + mul(a[2], b[2]);
}

// aL wraps rather than overflowing, however long a program keeps stepping it.
[[nodiscard]] inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    // Adds as unsigned 32-bit values, which is defined on overflow; 2147483647 + 1 gives
    // -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// MOVA's truncation, saturated so that no float value is out of range; NaN gives 0.
[[nodiscard]] inline std::int32_t to_address(float v) {
    // 2^31 is exact in float, so values from 2^31 up saturate to the maximum and from -2^31 down
    // to the minimum; between them the cast truncates toward zero, so -1.7 gives -1.
    constexpr float limit = 2147483648.0f; // 2^31
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= limit) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= -limit) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

[[nodiscard]] inline bool compare(float a, float b, std::uint32_t op) {
    // op is three bits from a CMP word; 6 and 7 always give false. With a NaN operand only op 1
    // (!=) is true.
    switch (op) {
    case 0:
        return a == b;
    case 1:
        return a != b;
    case 2:
        return a < b;
    case 3:
        return a <= b;
    case 4:
        return a > b;
    case 5:
        return a >= b;
    default:
        return false;
    }
}

class machine {
  public:
    // Holds references to the program and the state; the frame stack, depth and access flag start
    // empty on construction, and kr_pica_run builds a fresh machine per call.
    machine(const kr_dvlb& dvlb, kr_pica_state& s) : d_(dvlb), s_(s) {}

    [[nodiscard]] unsigned run(std::uint32_t main);

  private:
    // Index field 0 means no offset; 1 and 2 pick a0.x and a0.y, 3 picks aL.
    [[nodiscard]] std::int32_t offset(std::uint32_t index) const {
        switch (index) {
        case 1:
            return s_.a0[0];
        case 2:
            return s_.a0[1];
        case 3:
            return s_.al;
        default:
            return 0;
        }
    }

    // Source register `index` (7 bits), a float uniform moved by `rel`; outside
    // c0-c95 the access is flagged and reads zeros.
    [[nodiscard]] const kr_pica_vec4& source(std::uint32_t index, std::int32_t rel) {
        // Inputs and temporaries ignore rel; only float uniforms are offset. For index 0x24 with
        // rel -5, c is -1, so the read falls outside and the flag stays set until END reports it.
        if (index < 0x10) {
            return s_.input[index];
        }
        if (index < 0x20) {
            return s_.temporary[index - 0x10];
        }
        const std::int64_t c = std::int64_t{index} - 0x20 + rel;
        if (c < 0 || c >= static_cast<std::int64_t>(kr_pica_float_uniform_count)) {
            access_error_ = true;
            return zero_vec;
        }
        return s_.float_uniform[static_cast<std::size_t>(c)];
    }

    [[nodiscard]] kr_pica_vec4 operand(std::uint32_t index, std::int32_t rel, std::uint32_t swizzle,
                                       std::uint32_t negate) {
        const kr_pica_vec4& r = source(index, rel);
        // Bits 7-6 of the swizzle choose which source component becomes result x, and so on down;
        // 0x1B (00 01 10 11) keeps x, y, z, w in place. Negation applies after the swizzle, to all
        // four components.
        kr_pica_vec4 v{r[(swizzle >> 6) & 3], r[(swizzle >> 4) & 3], r[(swizzle >> 2) & 3],
                       r[swizzle & 3]};
        if (negate != 0) {
            for (float& f : v) {
                f = -f;
            }
        }
        return v;
    }

    // Blending through bit masks keeps the write free of branches whose pattern
    // changes with every instruction.
    void store(std::uint32_t dst, std::uint32_t mask, const kr_pica_vec4& v) {
        // dst is five bits, so 0x00-0x0F hit outputs and 0x10-0x1F temporaries with no other case.
        // Components outside the mask keep their old bit patterns, NaNs included.
        kr_pica_vec4& out = dst < 0x10 ? s_.output[dst] : s_.temporary[dst - 0x10];
        const auto& keep = write_masks[mask];
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint32_t old = std::bit_cast<std::uint32_t>(out[i]);
            const std::uint32_t now = std::bit_cast<std::uint32_t>(v[i]);
            out[i] = std::bit_cast<float>((old & ~keep[i]) | (now & keep[i]));
        }
    }

    // Each flag passes when its cond bit equals its reference bit. With cond {1, 0} and both
    // references 1, x passes and y fails, so mode 0 gives true and modes 1 and 3 false.
    [[nodiscard]] bool condition(std::uint32_t word) const {
        const bool ok_x = (s_.cond[0] != 0) == (flow_ref_x(word) != 0);
        const bool ok_y = (s_.cond[1] != 0) == (flow_ref_y(word) != 0);
        switch (flow_condition(word)) {
        case 0:
            return ok_x || ok_y;
        case 1:
            return ok_x && ok_y;
        case 2:
            return ok_x;
        default:
            return ok_y;
        }
    }

    // Returns false when the stack is full, leaving it unchanged; each caller turns that into
    // KR_PICA_STACK_OVERFLOW.
    [[nodiscard]] bool push(const frame& f) {
        if (depth_ == kr_pica_stack_limit) {
            return false;
        }
        stack_[depth_++] = f;
        return true;
    }

    [[nodiscard]] unsigned arithmetic(std::uint32_t op, std::uint32_t word);
    [[nodiscard]] unsigned multiply_add(std::uint32_t word);
    [[nodiscard]] unsigned compare_op(std::uint32_t word);

    const kr_dvlb& d_;
    kr_pica_state& s_;
    frame stack_[kr_pica_stack_limit];
    std::uint32_t depth_ = 0;
    bool access_error_ = false;
};

// Handles opcodes below 0x20: LITP and the unassigned values are refused before the descriptor is
// read. Format 1 puts the relative offset on a seven-bit src1, while the 1i forms (0x18 and up)
// put it on a seven-bit src2 and limit src1 to inputs and temporaries. EX2, LG2, RCP and RSQ read
// only a.x and broadcast the result; the write mask then picks which components are stored.
unsigned machine::arithmetic(std::uint32_t op, std::uint32_t word) {
    switch (op) {
    case op_litp:
        return KR_PICA_UNSUPPORTED;
    case 0x10:
    case 0x11:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
        return KR_PICA_INVALID;
    default:
        break;
    }
    const std::uint32_t di = f1_desc(word);
    if (di >= d_.descriptor_count) {
        return KR_PICA_INVALID;
    }
    const std::uint32_t desc = d_.descriptors[di];
    const std::int32_t rel = offset(f1_index(word));
    kr_pica_vec4 a, b;
    if (op < op_dphi) {
        a = operand(f1_src1(word), rel, desc_swizzle1(desc), desc_negate1(desc));
        b = operand(f1_src2(word), 0, desc_swizzle2(desc), desc_negate2(desc));
    } else {
        a = operand(f1i_src1(word), 0, desc_swizzle1(desc), desc_negate1(desc));
        b = operand(f1i_src2(word), rel, desc_swizzle2(desc), desc_negate2(desc));
    }
    const std::uint32_t mask = desc_mask(desc);

    kr_pica_vec4 r;
    switch (op) {
    case op_add:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = a[i] + b[i];
        }
        break;
    case op_dp3:
        r.fill(dp3(a, b));
        break;
    case op_dp4:
        r.fill(dp3(a, b) + mul(a[3], b[3]));
        break;
    case op_dph:
    case op_dphi:
        // DPH and DPHI add b.w directly, so a.w is never read.
        r.fill(dp3(a, b) + b[3]);
        break;
    case op_dst:
    case op_dsti:
        r = {1.0f, mul(a[1], b[1]), a[2], b[3]};
        break;
    case op_ex2:
        r.fill(std::exp2(a[0]));
        break;
    case op_lg2:
        r.fill(std::log2(a[0]));
        break;
    case op_mul:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = mul(a[i], b[i]);
        }
        break;
    case op_sge:
    case op_sgei:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = a[i] >= b[i] ? 1.0f : 0.0f;
        }
        break;
    case op_slt:
    case op_slti:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = a[i] < b[i] ? 1.0f : 0.0f;
        }
        break;
    case op_flr:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = std::floor(a[i]);
        }
        break;
    // When either component is NaN the comparison is false, so MAX and MIN both return b's
    // component.
    case op_max:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = b[i] < a[i] ? a[i] : b[i];
        }
        break;
    case op_min:
        for (std::size_t i = 0; i < 4; ++i) {
            r[i] = a[i] < b[i] ? a[i] : b[i];
        }
        break;
    case op_rcp:
        r.fill(1.0f / a[0]);
        break;
    case op_rsq:
        r.fill(1.0f / std::sqrt(a[0]));
        break;
    case op_mova:
        // MOVA writes a0 instead of a register: mask bit x sets a0.x and bit y sets a0.y, and it
        // returns before store so no destination is touched.
        if ((mask & 8u) != 0) {
            s_.a0[0] = to_address(a[0]);
        }
        if ((mask & 4u) != 0) {
            s_.a0[1] = to_address(a[1]);
        }
        return KR_PICA_OK;
    case op_mov:
        r = a;
        break;
    default:
        return KR_PICA_INVALID; // unreachable: every other opcode below 0x20 is handled above
    }
    store(f1_dst(word), mask, r);
    return KR_PICA_OK;
}

// Opcodes 0x38-0x3F are MAD and 0x30-0x37 MADI; their three low opcode bits are part of the
// five-bit destination. MAD offsets its seven-bit src2, MADI its seven-bit src3, and the other of
// the two is five bits. Each component is mul(a, b) + c, so a zero factor still gives just c.
unsigned machine::multiply_add(std::uint32_t word) {
    const std::uint32_t di = f5_desc(word);
    if (di >= d_.descriptor_count) {
        return KR_PICA_INVALID;
    }
    const std::uint32_t desc = d_.descriptors[di];
    const std::int32_t rel = offset(f5_index(word));
    const kr_pica_vec4 a = operand(f5_src1(word), 0, desc_swizzle1(desc), desc_negate1(desc));
    kr_pica_vec4 b, c;
    if (opcode(word) >= op_mad) {
        b = operand(mad_src2(word), rel, desc_swizzle2(desc), desc_negate2(desc));
        c = operand(mad_src3(word), 0, desc_swizzle3(desc), desc_negate3(desc));
    } else {
        b = operand(madi_src2(word), 0, desc_swizzle2(desc), desc_negate2(desc));
        c = operand(madi_src3(word), rel, desc_swizzle3(desc), desc_negate3(desc));
    }
    kr_pica_vec4 r;
    for (std::size_t i = 0; i < 4; ++i) {
        r[i] = mul(a[i], b[i]) + c[i];
    }
    store(f5_dst(word), desc_mask(desc), r);
    return KR_PICA_OK;
}

// Only the x and y components are compared, each with its own three-bit operation, and the results
// replace cond[0] and cond[1]; no register is written and the write mask is ignored.
unsigned machine::compare_op(std::uint32_t word) {
    const std::uint32_t di = f1_desc(word);
    if (di >= d_.descriptor_count) {
        return KR_PICA_INVALID;
    }
    const std::uint32_t desc = d_.descriptors[di];
    const kr_pica_vec4 a =
        operand(f1_src1(word), offset(f1_index(word)), desc_swizzle1(desc), desc_negate1(desc));
    const kr_pica_vec4 b = operand(f1_src2(word), 0, desc_swizzle2(desc), desc_negate2(desc));
    s_.cond[0] = compare(a[0], b[0], cmp_op_x(word)) ? 1 : 0;
    s_.cond[1] = compare(a[1], b[1], cmp_op_y(word)) ? 1 : 0;
    return KR_PICA_OK;
}

// Each round first resolves frames whose trigger pc has reached, then checks pc and the step
// budget, then executes one word. Steps are counted before execution, so a run that hits the limit
// reports exactly kr_pica_step_limit, and finish records the count on every exit. A pc past the
// code, from a missing END or a jump beyond it, ends the run as invalid.
unsigned machine::run(std::uint32_t main) {
    std::uint32_t pc = main;
    std::uint32_t steps = 0;
    const std::uint32_t count = d_.code_count;
    const auto finish = [&](unsigned rc) {
        s_.steps = steps;
        return rc;
    };

    for (;;) {
        // Frames whose trigger address has been reached end a loop pass, a call or
        // an if-part. Each round decrements a loop count or pops, so this ends.
        while (depth_ != 0 && pc == stack_[depth_ - 1].trigger) {
            frame& top = stack_[depth_ - 1];
            // aL moves by the frame's increment at every trigger, including the last. A loop with
            // count 3, start 10 and step 2 runs four passes with aL 10, 12, 14, 16 and leaves it
            // at 18.
            s_.al = wrap_add(s_.al, top.increment);
            if (top.remaining != 0) {
                --top.remaining;
                pc = top.loop_start;
            } else {
                pc = top.ret;
                --depth_;
            }
        }
        if (pc >= count) {
            return finish(KR_PICA_INVALID);
        }
        if (steps == kr_pica_step_limit) {
            return finish(KR_PICA_STEP_LIMIT);
        }
        ++steps;

        const std::uint32_t word = d_.code[pc];
        const std::uint32_t op = opcode(word);
        std::uint32_t next = pc + 1;

        if (op < op_break) {
            const unsigned rc = arithmetic(op, word);
            if (rc != KR_PICA_OK) {
                return finish(rc);
            }
        } else if (op >= op_madi) {
            const unsigned rc = multiply_add(word);
            if (rc != KR_PICA_OK) {
                return finish(rc);
            }
        } else if (op >= op_cmp) {
            const unsigned rc = compare_op(word);
            if (rc != KR_PICA_OK) {
                return finish(rc);
            }
        } else {
            const std::uint32_t t = flow_target(word);
            const std::uint32_t n = flow_count(word);
            bool taken = false;
            switch (op) {
            case op_nop:
                break;
            case op_end:
                // Any out-of-range uniform read earlier in the run turns a reached END into
                // KR_PICA_INVALID.
                return finish(access_error_ ? KR_PICA_INVALID : KR_PICA_OK);
            case op_break:
            case op_breakc:
                // BREAK always leaves and BREAKC when its condition holds. Execution resumes after
                // the innermost loop's body without stepping aL, and a break with no loop frame
                // left is invalid.
                if (op == op_break || condition(word)) {
                    // Leave every if and call frame inside the innermost loop too.
                    for (;;) {
                        if (depth_ == 0) {
                            return finish(KR_PICA_INVALID);
                        }
                        const frame f = stack_[--depth_];
                        if (f.loop) {
                            next = f.ret;
                            break;
                        }
                    }
                }
                break;
            case op_call:
            case op_callc:
            case op_callu:
                taken = op == op_call ||
                        (op == op_callc ? condition(word) : s_.bool_uniform[flow_bool(word)] != 0);
                if (taken) {
                    // The trigger t + n is one past the procedure's last word, and the frame
                    // returns to the word after the call. With n = 0 the trigger equals t, so the
                    // frame is popped at once without running a word.
                    if (!push({t + n, next, 0, 0, 0, false})) {
                        return finish(KR_PICA_STACK_OVERFLOW);
                    }
                    next = t;
                }
                break;
            case op_ifu:
            case op_ifc:
                // An if must jump forward; t equal to pc is refused too.
                if (t <= pc) {
                    return finish(KR_PICA_INVALID);
                }
                taken = op == op_ifc ? condition(word) : s_.bool_uniform[flow_bool(word)] != 0;
                if (taken) {
                    // The then-part runs up to t; the else-part after it is skipped.
                    if (!push({t, t + n, 0, 0, 0, false})) {
                        return finish(KR_PICA_STACK_OVERFLOW);
                    }
                } else {
                    // Not taken: execution starts at t, the else-part, and a frame ending at t + n
                    // is still pushed so both branches use one slot. An IFU at word 3 with t 6 and
                    // n 1 runs words 4-5 then jumps to 7 when taken, or runs word 6 and goes on to
                    // 7 when not.
                    if (!push({t + n, t + n, 0, 0, 0, false})) {
                        return finish(KR_PICA_STACK_OVERFLOW);
                    }
                    next = t;
                }
                break;
            case op_loop: {
                // The body runs from the word after LOOP through t, so trigger and return are both
                // t + 1. t equal to pc gives an empty body: the trigger equals loop_start, so the
                // frame handling above steps aL through every pass without running a word.
                if (t < pc) {
                    return finish(KR_PICA_INVALID);
                }
                // flow_int picks i0 to i3; x is the pass count minus one, y aL's start, and z the
                // step, read as int8 so 255 steps by -1.
                const auto& i = s_.int_uniform[flow_int(word)];
                s_.al = i[1];
                const frame f{t + 1, t + 1, next, i[0], static_cast<std::int8_t>(i[2]), true};
                if (!push(f)) {
                    return finish(KR_PICA_STACK_OVERFLOW);
                }
                break;
            }
            case op_emit:
            case op_setemit:
                return finish(KR_PICA_UNSUPPORTED);
            case op_jmpc:
                if (condition(word)) {
                    next = t;
                }
                break;
            case op_jmpu:
                // Taken when the bool uniform differs from the invert bit: set with invert clear,
                // or clear with invert set.
                if ((s_.bool_uniform[flow_bool(word)] != 0) != (flow_invert(word) != 0)) {
                    next = t;
                }
                break;
            default:
                return finish(KR_PICA_INVALID); // unreachable: 0x20-0x2D are all listed
            }
        }
        pc = next;
    }
}

} // namespace

// The record is zeroed before decoding and again after a failure, so callers never see part of an
// input. A null pointer with length 0 passes on as an empty span and fails as truncated.
unsigned kr_dvlb_decode(const std::uint8_t* bytes, std::size_t length, kr_dvlb* dvlb) {
    if (dvlb == nullptr) {
        return KR_PICA_INVALID;
    }
    std::memset(dvlb, 0, sizeof *dvlb);
    if (bytes == nullptr && length != 0) {
        return KR_PICA_INVALID;
    }
    const unsigned rc = decode(kr_bytes(bytes, length), *dvlb);
    if (rc != KR_PICA_OK) {
        std::memset(dvlb, 0, sizeof *dvlb);
    }
    return rc;
}

std::uint32_t kr_pica_float24(std::uint32_t value) {
    const std::uint32_t sign = f24_sign(value) << 31;
    const std::uint32_t exponent = f24_exponent(value);
    const std::uint32_t mantissa = f24_mantissa(value) << 7;
    if (f24_magnitude(value) == 0) {
        return sign;
    }
    if (exponent == 0x7F) {
        return sign | 0xFFu << 23 | mantissa;
    }
    return sign | (exponent + 64) << 23 | mantissa;
}

// Applies constants in record order, so a later constant for the same register wins; other types
// and registers past each bank are skipped. A bool takes the low byte of the first value, an int
// unpacks the first value's four bytes into x to w from the lowest byte, and a float converts each
// of its four values from float24.
void kr_pica_constants(const kr_dvle* entry, kr_pica_state* state) {
    if (entry == nullptr || state == nullptr) {
        return;
    }
    const std::uint32_t count = entry->constant_count < kr_pica_constant_limit
                                    ? entry->constant_count
                                    : kr_pica_constant_limit;
    for (std::uint32_t i = 0; i < count; ++i) {
        const kr_dvle_constant& c = entry->constants[i];
        if (c.type == bool_constant && c.reg < kr_pica_bool_uniform_count) {
            state->bool_uniform[c.reg] = (c.values[0] & 0xFFu) != 0 ? 1 : 0;
        } else if (c.type == int_constant && c.reg < kr_pica_int_uniform_count) {
            for (std::size_t k = 0; k < 4; ++k) {
                state->int_uniform[c.reg][k] = static_cast<std::uint8_t>(c.values[0] >> (8 * k));
            }
        } else if (c.type == float_constant && c.reg < kr_pica_float_uniform_count) {
            for (std::size_t k = 0; k < 4; ++k) {
                state->float_uniform[c.reg][k] = std::bit_cast<float>(kr_pica_float24(c.values[k]));
            }
        }
    }
}

// Compares the stored name up to its NUL or the record's full size, and returns the first register
// of the first uniform whose name matches exactly.
std::uint32_t kr_pica_uniform(const kr_dvle* entry, const char* name) {
    if (entry == nullptr || name == nullptr) {
        return kr_pica_no_uniform;
    }
    const std::string_view wanted(name);
    const std::uint32_t count =
        entry->uniform_count < kr_pica_uniform_limit ? entry->uniform_count : kr_pica_uniform_limit;
    for (std::uint32_t i = 0; i < count; ++i) {
        const kr_dvle_uniform& u = entry->uniforms[i];
        const std::string_view stored(u.name.data(), strnlen(u.name.data(), u.name.size()));
        if (stored == wanted) {
            return u.first;
        }
    }
    return kr_pica_no_uniform;
}

// Registers in the state other than steps are not cleared, so a run starts from what the caller
// and any earlier run left there. The entry's main is not checked here; a main past the code fails
// on run's first pc check.
unsigned kr_pica_run(const kr_dvlb* dvlb, const kr_dvle* entry, kr_pica_state* state) {
    if (state == nullptr) {
        return KR_PICA_INVALID;
    }
    state->steps = 0;
    // A record filled by hand could claim more words than it holds.
    if (dvlb == nullptr || entry == nullptr || dvlb->code_count > kr_pica_code_limit ||
        dvlb->descriptor_count > kr_pica_descriptor_limit) {
        return KR_PICA_INVALID;
    }
    machine m(*dvlb, *state);
    return m.run(entry->main);
}

// Codes past the table give a fixed fallback string instead of indexing out of range.
const char* kr_pica_result_string(unsigned code) {
    return code < std::size(messages) ? messages[code] : "unknown result";
}
