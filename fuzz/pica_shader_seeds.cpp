// Writes the shader fuzz target's seeds: small binaries generated with the DVLB
// writer that reach every instruction form and every flow-control path, plus the
// real corpus binaries when they are present.
// Usage: fuzz_seeds_pica_shader OUT_DIR [CORPUS_DIR]
#include "tests/support/dvlb_writer.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace kr_test;
namespace fs = std::filesystem;

namespace {

// The END flow-control word, which stops a run; each generated main program reaches one.
const std::uint32_t end_word = pica_flow(pica_op::end);

// Four operand descriptors shared by every seed, so descriptor indices 0 to 3 are all valid;
// arithmetic cycles through them with desc % 4, and together they vary the write mask, each source
// swizzle and the negate bits.
std::vector<std::uint32_t> descriptors() {
    return {
        pica_descriptor({}), pica_descriptor({.mask = "xz", .swizzle = {"wzyx", "yyyy", "xxyy"}}),
        pica_descriptor({.mask = "yw", .negate = {true, false, true}}),
        pica_descriptor(
            {.mask = "x", .swizzle = {"zxwy", "wwww", "zzzz"}, .negate = {false, true, false}})};
}

// A vertex entry running code[main..] with the usual uniforms, constants and outputs.
dvle_desc vertex_entry(std::uint32_t main, std::uint32_t end) {
    dvle_desc e;
    e.main = main;
    e.end = end;
    e.input_mask = 0x7;
    e.output_mask = 0x3;
    // c95 and c94 are the float uniforms most generated instructions read, and the float, int and
    // bool records reach each branch of the decoder's constant table and of kr_pica_constants.
    e.constants = {dvle_float_constant(95, 0.0f, 1.0f, 0.5f, 2.0f),
                   dvle_float_constant(94, -1.5f, 3.25f, 0.125f, 8.0f),
                   dvle_int_constant(0, 3, 10, 2, 0), dvle_int_constant(1, 1, 0, 1, 0),
                   dvle_bool_constant(10, true)};
    e.outputs = {{0, 0, 0xF}, {2, 1, 0xF}};
    // Four named uniform records, one float range per matrix and table and one bool and one int
    // range, give the decoder a symbol table to slice and a name to copy for each.
    e.uniforms = {{"mvp", dvle_float_reg(0), dvle_float_reg(3)},
                  {"table", dvle_float_reg(4), dvle_float_reg(27)},
                  {"flags", dvle_bool_reg(0), dvle_bool_reg(2)},
                  {"loops", dvle_int_reg(0), dvle_int_reg(1)}};
    return e;
}

// Wraps a code vector as a program with one vertex entry whose main is word 0 and whose end is the
// code size, so the whole vector belongs to that entry.
dvlb_desc one_entry(std::vector<std::uint32_t> code) {
    dvlb_desc d;
    d.code = std::move(code);
    d.descriptors = descriptors();
    d.entries = {vertex_entry(0, static_cast<std::uint32_t>(d.code.size()))};
    return d;
}

// Covers each format-1 opcode the runner computes, each writing a different temporary, then the 1i
// forms, MAD, MADI, CMP, MOVA and both address-register relative reads; LITP is left to the
// unsupported seed because it stops a run.
std::vector<std::uint32_t> arithmetic() {
    std::vector<std::uint32_t> code;
    const pica_op ops[] = {pica_op::add, pica_op::dp3, pica_op::dp4, pica_op::dph,
                           pica_op::dst, pica_op::ex2, pica_op::lg2, pica_op::mul,
                           pica_op::sge, pica_op::slt, pica_op::flr, pica_op::max,
                           pica_op::min, pica_op::rcp, pica_op::rsq, pica_op::mov};
    std::uint8_t desc = 0;
    for (pica_op op : ops) {
        code.push_back(pica_arith(op, pica_temp(desc), pica_c(95), pica_in(0), desc % 4));
        ++desc;
    }
    for (pica_op op : {pica_op::dphi, pica_op::dsti, pica_op::sgei, pica_op::slti}) {
        code.push_back(pica_arith_i(op, pica_out(1), pica_in(1), pica_c(94), 1));
    }
    code.push_back(pica_mad(pica_out(0), pica_in(0), pica_c(94), pica_temp(1), 2));
    code.push_back(pica_madi(pica_temp(15), pica_in(0), pica_temp(1), pica_c(95), 3));
    code.push_back(pica_compare(pica_cmp::lt, pica_cmp::ge, pica_c(94), pica_in(0), 0));
    // MOVA runs before the two relative reads so that a0.x and a0.y hold what it loaded from c95,
    // as far as descriptor 0's write mask lets it write them.
    code.push_back(pica_arith(pica_op::mova, pica_out(0), pica_c(95), pica_in(0), 0));
    code.push_back(pica_arith(pica_op::mov, pica_out(2), pica_c(4), pica_in(0), 0, pica_rel::a0x));
    code.push_back(
        pica_arith_i(pica_op::dphi, pica_out(3), pica_in(2), pica_c(5), 0, pica_rel::a0y));
    code.push_back(pica_flow(pica_op::nop));
    code.push_back(end_word);
    return code;
}

// The runner treats a LOOP target as the last word of the body, so the outer loop covers words 1
// to 5 and the inner loop only word 3; the CMP and BREAKC at words 6 and 7 run after the outer
// loop has ended.
std::vector<std::uint32_t> loops() {
    // loop i0 { add r0, table[aL], r0; loop i1 { add r1 } ; ifu b0 { break } } end
    return {pica_loop(0, 5),
            pica_arith(pica_op::add, pica_temp(0), pica_c(4), pica_temp(0), 0, pica_rel::al),
            pica_loop(1, 3),
            pica_arith(pica_op::add, pica_temp(1), pica_c(95), pica_temp(1), 0),
            pica_flow_bool(pica_op::ifu, 0, 6, 0),
            pica_flow(pica_op::brk),
            pica_compare(pica_cmp::ge, pica_cmp::eq, pica_temp(0), pica_in(0), 0),
            pica_flow_cond(pica_op::breakc, pica_cond::x, true, false),
            pica_arith(pica_op::mov, pica_out(0), pica_temp(0), pica_in(0), 0),
            end_word};
}

// Word 0 calls words 10 and 11; word 11 calls word 12, and that call returns to word 12, which is
// also the outer frame's trigger, so both frames unwind in one pass back to word 1. The last
// procedure ends at the code size, which works because frames are popped before pc is checked
// against it.
std::vector<std::uint32_t> calls() {
    // main: call, callc, callu, ifu/else, ifc, jmpu, jmpc; procedures after END.
    return {pica_flow(pica_op::call, 10, 2),
            pica_flow_cond(pica_op::callc, pica_cond::both, false, false, 12, 1),
            pica_flow_bool(pica_op::callu, 1, 10, 2),
            pica_flow_bool(pica_op::ifu, 2, 6, 1),
            pica_arith(pica_op::add, pica_temp(0), pica_c(95), pica_temp(0), 0),
            pica_arith(pica_op::mul, pica_temp(0), pica_c(95), pica_temp(0), 0),
            pica_arith(pica_op::mov, pica_out(1), pica_temp(0), pica_in(0), 0),
            pica_flow_bool(pica_op::jmpu, 10, 9, 0, true),
            pica_flow_cond(pica_op::jmpc, pica_cond::either, true, true, 9),
            end_word,
            pica_arith(pica_op::add, pica_temp(2), pica_c(95), pica_temp(2), 0),
            pica_flow(pica_op::call, 12, 1),
            pica_arith(pica_op::mul, pica_temp(2), pica_c(94), pica_temp(2), 1)};
}

// Builds depth nested frames: word 0 calls words 2-3, word 2 calls 4-5, and so on, each returning
// to the ADD after its call. For depth 16 the code is 34 words and the innermost frame covers
// words 32 and 33.
std::vector<std::uint32_t> deep_calls(unsigned depth) {
    std::vector<std::uint32_t> code = {pica_flow(pica_op::call, 2, 2), end_word};
    for (unsigned k = 0; k + 1 < depth; ++k) {
        code.push_back(pica_flow(pica_op::call, static_cast<std::uint16_t>(4 + 2 * k), 2));
        code.push_back(pica_arith(pica_op::add, pica_temp(0), pica_c(95), pica_temp(0), 0));
    }
    code.push_back(pica_arith(pica_op::add, pica_temp(0), pica_c(95), pica_temp(0), 0));
    code.push_back(pica_flow(pica_op::nop));
    return code;
}

// Gives each entry its own two-word program, DP4 then END, with main and end bracketing it;
// entries 4, 9, 14 and every fifth after have type 1 instead of 0, and the uniform read cycles
// through c0 to c3.
dvlb_desc many_entries(std::size_t count) {
    dvlb_desc d;
    d.descriptors = descriptors();
    for (std::size_t i = 0; i < count; ++i) {
        const auto main = static_cast<std::uint32_t>(d.code.size());
        d.code.push_back(pica_arith(pica_op::dp4, pica_out(0), pica_c(static_cast<unsigned>(i % 4)),
                                    pica_in(0), 0));
        d.code.push_back(end_word);
        dvle_desc e = vertex_entry(main, main + 2);
        e.type = i % 5 == 4 ? 1 : 0;
        d.entries.push_back(e);
    }
    return d;
}

void put(const fs::path& dir, const std::string& name, const byte_vec& bytes) {
    write_file(dir / name, bytes);
}

} // namespace

// Exits 2 on a usage error and 1 when OUT_DIR cannot be created; the corpus copy only reports
// through ec, so a missing CORPUS_DIR/shaders/bin leaves just the generated seeds.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds_pica_shader OUT_DIR [CORPUS_DIR]\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s\n", out.c_str());
        return 1;
    }

    put(out, "arithmetic", dvlb_build(one_entry(arithmetic())));
    put(out, "loops", dvlb_build(one_entry(loops())));
    put(out, "calls", dvlb_build(one_entry(calls())));
    put(out, "calls16", dvlb_build(one_entry(deep_calls(16))));
    put(out, "calls17", dvlb_build(one_entry(deep_calls(17))));
    // SETEMIT is the first word, so a run stops on it; the EMIT and LITP words after it are only
    // decoded unless mutation moves them forward.
    put(out, "unsupported",
        dvlb_build(one_entry({pica_flow(pica_op::setemit), pica_flow(pica_op::emit),
                              pica_arith(pica_op::litp, pica_out(0), pica_c(0), pica_in(0), 0),
                              end_word})));
    put(out, "entries3", dvlb_build(many_entries(3)));
    put(out, "entries16", dvlb_build(many_entries(16)));

    // A long uniform name, cut when decoded.
    dvlb_desc named = one_entry({end_word});
    named.entries[0].uniforms.push_back({std::string(60, 'q'), 0x20, 0x21});
    put(out, "long_name", dvlb_build(named));

    if (argc > 2) {
        const fs::path bin = fs::path(argv[2]) / "shaders" / "bin";
        // Corpus files are copied after the generated seeds with overwrite_existing, so one with
        // the same name replaces a generated seed.
        if (fs::is_directory(bin, ec)) {
            for (const auto& e : fs::directory_iterator(bin, ec)) {
                if (e.is_regular_file()) {
                    fs::copy_file(e.path(), out / e.path().filename(),
                                  fs::copy_options::overwrite_existing, ec);
                }
            }
        }
    }
    std::printf("seeds written to %s\n", out.c_str());
    return 0;
}
