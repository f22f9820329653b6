// The shader interpreter against plain C++ on a skinning-style vertex program:
// position and normal through the weighted sum of four bone matrices picked by
// per-vertex indices (MOVA and a0-relative reads), the kind of program battle
// models run for every vertex of every frame. Both sides compute the same
// arithmetic in the same order, and their results are compared before timing.
//
// Rates are vertices per second. The ratio tool reads the "bytes" rate, so one
// vertex is counted as one byte there.
#include "bench/ratios.h"
#include "gpu/pica_shader.h"
#include "tests/support/dvlb_writer.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace kr_test;

// Every timed iteration skins all 4,096 vertices.
constexpr std::size_t vertex_count = 4096;
// 20 bones of 3 rows each fill float uniforms c0..c59.
constexpr std::size_t bone_count = 20;
// Multiplying the bone numbers by c95 turns them into first-row register offsets: bone 7 becomes
// 21, so its rows are c21..c23.
constexpr unsigned three_reg = 95; // (3, 3, 3, 3): rows per bone
constexpr unsigned one_reg = 94;   // (1, 1, 1, 1)

// The four fields feed input registers v0..v3 in this order.
struct vertex {
    std::array<float, 4> position; // w = 1
    std::array<float, 4> normal;   // w = 0
    std::array<float, 4> bones;    // four bone numbers, as floats
    std::array<float, 4> weights;  // summing to 1
};

struct skinned {
    std::array<float, 4> position;
    std::array<float, 3> normal;
};

// `prepared` holds the palette in its float uniforms. `program` is null and `reference` is empty
// when the program fails to decode.
struct scene {
    std::vector<vertex> vertices;
    std::array<std::array<std::array<float, 4>, 3>, bone_count> palette; // 3 rows per bone
    std::unique_ptr<kr_dvlb> program;
    kr_pica_state prepared{};
    std::vector<skinned> reference;
};

// The program, with bones at c0 onwards.
byte_vec skinning_program() {
    // Each name is the index of a descriptor in the list below, in order, so `all4` is 0 and `w`
    // is 11; instructions pick their descriptor by that index.
    enum : std::uint8_t { all4, a0xy, a0zw, x, y, z, wx, wy, wz, ww, xyz, w };
    dvlb_desc d;
    d.descriptors = {
        pica_descriptor({}),
        pica_descriptor({.mask = "xy"}),
        pica_descriptor({.mask = "xy", .swizzle = {"zwzw", "xyzw", "xyzw"}}),
        pica_descriptor({.mask = "x"}),
        pica_descriptor({.mask = "y"}),
        pica_descriptor({.mask = "z"}),
        pica_descriptor({.mask = "xyz", .swizzle = {"xxxx", "xyzw", "xyzw"}}),
        pica_descriptor({.mask = "xyz", .swizzle = {"yyyy", "xyzw", "xyzw"}}),
        pica_descriptor({.mask = "xyz", .swizzle = {"zzzz", "xyzw", "xyzw"}}),
        pica_descriptor({.mask = "xyz", .swizzle = {"wwww", "xyzw", "xyzw"}}),
        pica_descriptor({.mask = "xyz"}),
        pica_descriptor({.mask = "w"}),
    };
    // Inputs v0..v3 match the `vertex` fields; temporaries r0..r4 hold the bone row offsets, one
    // bone's position and normal, and the two weighted sums.
    const std::uint8_t pos = pica_in(0), nrm = pica_in(1), idx = pica_in(2), wgt = pica_in(3);
    const std::uint8_t rows = pica_temp(0), p = pica_temp(1), n = pica_temp(2),
                       sum_p = pica_temp(3), sum_n = pica_temp(4);
    std::vector<std::uint32_t>& code = d.code;
    // For the bone whose first row is at c0 plus a0.x or a0.y, three DP4s write p.x, p.y and p.z,
    // and three DP3s write n.x, n.y and n.z; DP3 ignores the normal's w.
    const auto bone = [&](pica_rel rel) {
        const std::uint8_t row_mask[3] = {x, y, z};
        for (unsigned r = 0; r < 3; ++r) {
            code.push_back(pica_arith(pica_op::dp4, p, pica_c(r), pos, row_mask[r], rel));
        }
        for (unsigned r = 0; r < 3; ++r) {
            code.push_back(pica_arith(pica_op::dp3, n, pica_c(r), nrm, row_mask[r], rel));
        }
    };
    // rows = bone numbers * 3, component by component.
    code.push_back(pica_arith(pica_op::mul, rows, pica_c(three_reg), idx, all4));
    // MOVA loads a0.x and a0.y from rows.xy, selecting the first two bones.
    code.push_back(pica_arith(pica_op::mova, pica_out(0), rows, idx, a0xy));
    bone(pica_rel::a0x);
    // The first bone's weighted result is assigned with MUL and later bones are added with MAD,
    // the order `skin_plain` repeats so the results match bit for bit.
    code.push_back(pica_arith(pica_op::mul, sum_p, wgt, p, wx));
    code.push_back(pica_arith(pica_op::mul, sum_n, wgt, n, wx));
    bone(pica_rel::a0y);
    code.push_back(pica_mad(sum_p, wgt, p, sum_p, wy));
    code.push_back(pica_mad(sum_n, wgt, n, sum_n, wy));
    // The `a0zw` descriptor swizzles rows as zwzw, so this MOVA loads a0 with the third and fourth
    // bones.
    code.push_back(pica_arith(pica_op::mova, pica_out(0), rows, idx, a0zw));
    bone(pica_rel::a0x);
    code.push_back(pica_mad(sum_p, wgt, p, sum_p, wz));
    code.push_back(pica_mad(sum_n, wgt, n, sum_n, wz));
    bone(pica_rel::a0y);
    code.push_back(pica_mad(sum_p, wgt, p, sum_p, ww));
    code.push_back(pica_mad(sum_n, wgt, n, sum_n, ww));
    // o0.xyz takes the position sum, o0.w takes 1 from c94, and o1.xyz takes the normal sum.
    code.push_back(pica_arith(pica_op::mov, pica_out(0), sum_p, pos, xyz));
    code.push_back(pica_arith(pica_op::mov, pica_out(0), pica_c(one_reg), pos, w));
    code.push_back(pica_arith(pica_op::mov, pica_out(1), sum_n, pos, xyz));
    code.push_back(pica_flow(pica_op::end));

    dvle_desc e;
    // The entry ends after the last instruction, so each run executes the whole program.
    e.end = static_cast<std::uint32_t>(code.size());
    e.constants = {dvle_float_constant(three_reg, 3, 3, 3, 3),
                   dvle_float_constant(one_reg, 1, 1, 1, 1)};
    // Output mask 0xF keeps all four components of o0, and mask 0x7 keeps xyz of o1.
    e.outputs = {{0, 0, 0xF}, {1, 1, 0x7}};
    // The "bones" uniform spans c0 through c3 * 20 - 1 = c59.
    e.uniforms = {{"bones", dvle_float_reg(0), dvle_float_reg(3 * bone_count - 1)}};
    d.entries = {e};
    return dvlb_build(d);
}

// The same arithmetic in plain C++, in the interpreter's order of operations.
void skin_plain(const scene& s, std::vector<skinned>& out) {
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        const vertex& v = s.vertices[i];
        std::array<float, 3> p{}, n{};
        for (std::size_t k = 0; k < 4; ++k) {
            // Bone numbers are whole numbers stored as floats, so the cast recovers the palette
            // index exactly.
            const auto& m = s.palette[static_cast<std::size_t>(v.bones[k])];
            const float wk = v.weights[k];
            for (std::size_t r = 0; r < 3; ++r) {
                // The sums run left to right over the same four products as DP4; the normal uses
                // only three, as DP3 does.
                const float dp = m[r][0] * v.position[0] + m[r][1] * v.position[1] +
                                 m[r][2] * v.position[2] + m[r][3] * v.position[3];
                const float dn =
                    m[r][0] * v.normal[0] + m[r][1] * v.normal[1] + m[r][2] * v.normal[2];
                // The first bone assigns and later bones compute weight * d + previous, matching
                // the MUL then MAD order of the program.
                p[r] = k == 0 ? wk * dp : wk * dp + p[r];
                n[r] = k == 0 ? wk * dn : wk * dn + n[r];
            }
        }
        out[i].position = {p[0], p[1], p[2], 1.0f};
        out[i].normal = n;
    }
}

// Returns false when a run fails.
bool skin_interpreted(const scene& s, kr_pica_state& state, std::vector<skinned>& out) {
    // One state serves every vertex and only its inputs are replaced; this is sound because each
    // temporary and a0 is written in the program before it is read.
    const kr_dvle* entry = &s.program->entries[0];
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        const vertex& v = s.vertices[i];
        state.input[0] = v.position;
        state.input[1] = v.normal;
        state.input[2] = v.bones;
        state.input[3] = v.weights;
        // Stops at the first failing run, leaving the later entries of `out` unchanged.
        if (kr_pica_run(s.program.get(), entry, &state) != KR_PICA_OK) {
            return false;
        }
        out[i].position = state.output[0];
        out[i].normal = {state.output[1][0], state.output[1][1], state.output[1][2]};
    }
    return true;
}

// As the vertex-program binding does it: a fresh copy of the prepared state per vertex.
bool skin_interpreted_fresh(const scene& s, std::vector<skinned>& out) {
    const kr_dvle* entry = &s.program->entries[0];
    kr_pica_state state;
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        const vertex& v = s.vertices[i];
        // The whole prepared state, uniforms included, is copied for every vertex; this copy is
        // the only difference from `skin_interpreted`.
        state = s.prepared;
        state.input[0] = v.position;
        state.input[1] = v.normal;
        state.input[2] = v.bones;
        state.input[3] = v.weights;
        if (kr_pica_run(s.program.get(), entry, &state) != KR_PICA_OK) {
            return false;
        }
        out[i].position = state.output[0];
        out[i].normal = {state.output[1][0], state.output[1][1], state.output[1][2]};
    }
    return true;
}

// Exact float equality, component by component, over the length of `a`; this relies on both sides
// doing the same operations in the same order.
bool same_results(const std::vector<skinned>& a, const std::vector<skinned>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            if (a[i].position[k] != b[i].position[k]) {
                return false;
            }
        }
        for (std::size_t k = 0; k < 3; ++k) {
            if (a[i].normal[k] != b[i].normal[k]) {
                return false;
            }
        }
    }
    return true;
}

scene make_scene() {
    scene s;
    std::uint32_t seed = 0x5EED1234;
    const auto next = [&] {
        // Linear congruential step; the top 24 bits divided by 2^24 give a float in [0, 1).
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f; // [0, 1)
    };
    for (auto& bone : s.palette) {
        for (auto& row : bone) {
            for (float& f : row) {
                // Palette entries fall in [-1, 1).
                f = next() * 2.0f - 1.0f;
            }
        }
    }
    s.vertices.resize(vertex_count);
    for (vertex& v : s.vertices) {
        v.position = {next() * 4 - 2, next() * 4 - 2, next() * 4 - 2, 1.0f};
        v.normal = {next() - 0.5f, next() - 0.5f, next() - 0.5f, 0.0f};
        float total = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // next() is below 1, so next() * 20 truncates to a bone number from 0 to 19.
            v.bones[k] = static_cast<float>(static_cast<std::size_t>(next() * bone_count));
            // Adding 0.05 keeps every weight positive; dividing by `total` makes the four weights
            // sum to about 1.
            v.weights[k] = next() + 0.05f;
            total += v.weights[k];
        }
        for (float& wk : v.weights) {
            wk /= total;
        }
    }

    const byte_vec bytes = skinning_program();
    s.program = std::make_unique<kr_dvlb>();
    // On decode failure the scene is returned with a null program and no reference, and both
    // interpreter benchmarks then skip.
    if (kr_dvlb_decode(bytes.data(), bytes.size(), s.program.get()) != KR_PICA_OK) {
        s.program.reset();
        return s;
    }
    // After the entry's constants are set, bone b's row r goes to float uniform 3b + r, so bone 2
    // row 1 lands in c7, matching the MOVA offsets.
    kr_pica_constants(&s.program->entries[0], &s.prepared);
    for (std::size_t b = 0; b < bone_count; ++b) {
        for (std::size_t r = 0; r < 3; ++r) {
            s.prepared.float_uniform[3 * b + r] = s.palette[b][r];
        }
    }
    s.reference.resize(vertex_count);
    skin_plain(s, s.reference);
    return s;
}

void set_rate(benchmark::State& state) {
    // Both rates count vertices: items directly, and bytes at one per vertex.
    const auto done =
        static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(vertex_count);
    state.SetItemsProcessed(done);
    state.SetBytesProcessed(done); // one "byte" per vertex, for the ratio report
}

void bench_plain(benchmark::State& state, const scene* s) {
    // Output is allocated once, outside the timed loop, on both sides.
    std::vector<skinned> out(vertex_count);
    for (auto _ : state) {
        skin_plain(*s, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void bench_interpreter(benchmark::State& state, const scene* s) {
    if (!s->program) {
        state.SkipWithError("the program does not decode");
        return;
    }
    std::vector<skinned> out(vertex_count);
    // The copy is made once, and the same state is reused by the check and by every timed
    // iteration.
    kr_pica_state machine = s->prepared;
    if (!skin_interpreted(*s, machine, out) || !same_results(out, s->reference)) {
        state.SkipWithError("the interpreter does not reproduce the plain results");
        return;
    }
    for (auto _ : state) {
        const bool ok = skin_interpreted(*s, machine, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void bench_interpreter_fresh(benchmark::State& state, const scene* s) {
    if (!s->program) {
        state.SkipWithError("the program does not decode");
        return;
    }
    std::vector<skinned> out(vertex_count);
    // The fresh-state path is checked against the plain reference before timing, just like the
    // reused-state path.
    if (!skin_interpreted_fresh(*s, out) || !same_results(out, s->reference)) {
        state.SkipWithError("the interpreter does not reproduce the plain results");
        return;
    }
    for (auto _ : state) {
        const bool ok = skin_interpreted_fresh(*s, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

} // namespace

int main(int argc, char** argv) {
    const scene s = make_scene(); // kept alive until the benchmarks have run
    std::printf("skinning: %zu vertices, %zu bones, %u instructions per vertex\n", vertex_count,
                bone_count, s.program ? static_cast<unsigned>(s.program->code_count) : 0u);
    benchmark::RegisterBenchmark("skinning/plain_cpp", bench_plain, &s);
    benchmark::RegisterBenchmark("skinning/interpreter", bench_interpreter, &s);
    benchmark::RegisterBenchmark("skinning/interpreter_fresh_state", bench_interpreter_fresh, &s);
    // How many times longer the interpreter takes than plain C++.
    return kr_bench_main(argc, argv,
                         {{"skinning/plain_cpp", "skinning/interpreter"},
                          {"skinning/plain_cpp", "skinning/interpreter_fresh_state"}});
}
