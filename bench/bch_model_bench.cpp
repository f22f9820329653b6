// BCH model decoding speed on a large generated model (100,000 vertices in 50
// meshes, four attributes each), against a copy of the file and against a plain
// loop that converts the same vertex buffers and index lists into the same
// arrays with no checks at all. Every benchmark reports file bytes and vertices
// per second.
#include "bench/ratios.h"
#include "formats/bch_model.h"
#include "tests/support/bch_writer.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace kr_test;

// Fifty meshes of 2,000 vertices each give the 100,000 vertices that `s.vertices` and the
// vertices-per-second rate count.
constexpr std::uint32_t meshes = 50;
constexpr std::uint32_t vertices_per_mesh = 2000;
// Byte layout that `bench_plain_convert` hard-codes: position floats at 0..11, texcoord shorts at
// 12..15, colour bytes at 16..19, normal bytes at 20..22, and one pad byte to reach 24.
constexpr std::uint32_t stride = 24; // f32 x 3, s16 x 2, u8 x 4, s8 x 3, padding

// Built once in `main` and shared by pointer with every benchmark; `image` keeps the layout marks
// that the plain loop needs to find buffers in `file`.
struct sample {
    byte_vec file;
    bch_image image;
    std::uint32_t vertices = 0;
    std::uint32_t indices = 0;
};

// Every vertex sits on a 50-wide grid: x = v % 50 and y = v / 50, so vertex 1999 is at (49, 39),
// and position z is the mesh number.
sample make_sample() {
    bch_model_desc model;
    model.nodes = {"root"};
    for (std::uint32_t k = 0; k < meshes; ++k) {
        bch_mesh_desc mesh;
        bch_attribute pos{bch_position, bch_type::f32, 3, 1, {}};
        bch_attribute uv{bch_texcoord0, bch_type::s16, 2, 1.0f / 1024, {}};
        bch_attribute colour{bch_colour, bch_type::u8, 4, 1.0f / 255, {}};
        bch_attribute normal{bch_normal, bch_type::s8, 3, 1.0f / 127, {}};
        for (std::uint32_t v = 0; v < vertices_per_mesh; ++v) {
            const float x = static_cast<float>(v % 50);
            const float y = static_cast<float>(v / 50);
            pos.values.insert(pos.values.end(), {x, y, static_cast<float>(k)});
            uv.values.insert(uv.values.end(), {x * 20, y * 20});
            // The largest colour values are 49 * 5 = 245 and 39 * 5 = 195, so both stay inside the
            // u8 range.
            colour.values.insert(colour.values.end(), {255, x * 5, y * 5, 255});
            normal.values.insert(normal.values.end(), {0, 0, 127});
        }
        mesh.attributes = {pos, uv, colour, normal};
        bch_submesh_desc sub;
        // The bound v + 51 < 2000 keeps the highest index v + 51 inside the mesh, so v runs
        // 0..1948: 1,949 quads of 6 indices, which is 11,694 per mesh.
        for (std::uint32_t v = 0; v + 51 < vertices_per_mesh; ++v) {
            sub.indices.insert(sub.indices.end(), {v, v + 1, v + 50, v + 1, v + 51, v + 50});
        }
        mesh.submeshes = {sub};
        model.meshes.push_back(mesh);
    }
    sample s;
    // Plans the file layout and records its marks, then serialises that plan into the bytes that
    // every benchmark reads.
    s.image = bch_plan({model});
    s.file = bch_bytes(s.image);
    s.vertices = meshes * vertices_per_mesh;
    // Every mesh gets an identical index list, so the first mesh's count times 50 gives the total
    // of 584,700.
    s.indices = static_cast<std::uint32_t>(meshes * model.meshes[0].submeshes[0].indices.size());
    return s;
}

// Bytes are counted as file size per iteration, and items as vertices, so items per second is
// vertices per second.
void set_rates(benchmark::State& state, const sample& s) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(s.file.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * s.vertices);
}

// Floor for the decoder: each iteration allocates and copies the whole file, and `DoNotOptimize`
// and `ClobberMemory` keep the copy from being elided.
void bench_memcpy(benchmark::State& state, const sample* s) {
    for (auto _ : state) {
        byte_vec copy(s->file.size());
        std::memcpy(copy.data(), s->file.data(), s->file.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, *s);
}

// The least work that yields the decoder's arrays: known layout, no checks.
void bench_plain_convert(benchmark::State& state, const sample* s) {
    // The data-section offset plus mesh k's vertex-buffer mark gives the absolute start of that
    // mesh's vertices in `file`; model 0 is the only model.
    const std::uint32_t data = bch_section_offset(s->image, bch_data);
    const bch_model_marks& marks = s->image.marks.models[0];
    for (auto _ : state) {
        std::vector<float> positions, texcoords, colours, normals;
        std::vector<std::uint32_t> indices;
        // Reserving the final sizes up front means the timed inserts never reallocate.
        positions.reserve(3 * s->vertices);
        texcoords.reserve(2 * s->vertices);
        colours.reserve(4 * s->vertices);
        normals.reserve(3 * s->vertices);
        indices.reserve(s->indices);
        for (std::uint32_t k = 0; k < meshes; ++k) {
            const std::uint8_t* base = s->file.data() + data + marks.vertex_buffers[k];
            for (std::uint32_t v = 0; v < vertices_per_mesh; ++v) {
                const std::uint8_t* p = base + v * stride;
                float f[3];
                std::memcpy(f, p, 12);
                positions.insert(positions.end(), f, f + 3);
                std::int16_t uv[2];
                std::memcpy(uv, p + 12, 4);
                // The divisors 1024, 255 and 127 undo the scales given to the attributes in
                // `make_sample`.
                texcoords.push_back(uv[0] / 1024.0f);
                texcoords.push_back(uv[1] / 1024.0f);
                for (int c = 0; c < 4; ++c) {
                    colours.push_back(p[16 + c] / 255.0f);
                }
                for (int c = 0; c < 3; ++c) {
                    // The byte is cast to int8 first, so 0x81 reads as -127 and not 129.
                    normals.push_back(static_cast<std::int8_t>(p[20 + c]) / 127.0f);
                }
            }
            // Indices are read as 2-byte values from mesh k's first (and only) submesh list.
            const std::uint8_t* list = s->file.data() + data + marks.index_buffers[k][0];
            // 584,700 / 50 = 11,694 indices per mesh.
            const std::size_t count = s->indices / meshes;
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t index = 0;
                std::memcpy(&index, list + 2 * i, 2);
                // The offset rebases each index into the concatenated arrays: index 5 of mesh 3
                // becomes 6,005.
                indices.push_back(index + k * vertices_per_mesh);
            }
        }
        benchmark::DoNotOptimize(positions.data());
        benchmark::DoNotOptimize(indices.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, *s);
}

void bench_decode(benchmark::State& state, const sample* s, bool skinned) {
    kr_bch_model m;
    const auto decode = skinned ? kr_bch_model_decode_skinned : kr_bch_model_decode;
    // Run once before timing; a failed decode or wrong counts skips the benchmark instead of
    // timing a broken path.
    if (decode(s->file.data(), s->file.size(), 0, &m) != kr_bch_model_ok ||
        m.vertex_count != s->vertices || m.index_count != s->indices) {
        state.SkipWithError("the sample model does not decode");
        return;
    }
    for (auto _ : state) {
        const int rc = decode(s->file.data(), s->file.size(), 0, &m);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(m.positions.data());
        // Freed every iteration, so each decode starts from empty output and its allocations are
        // part of the timing.
        kr_bch_model_free(&m);
    }
    set_rates(state, *s);
}

} // namespace

int main(int argc, char** argv) {
    // The sample must outlive `kr_bench_main`, because every registration holds a pointer to it.
    const sample s = make_sample();
    std::printf("model: %zu bytes, %u vertices, %u indices in %u meshes\n", s.file.size(),
                s.vertices, s.indices, meshes);
    benchmark::RegisterBenchmark("memcpy", bench_memcpy, &s);
    benchmark::RegisterBenchmark("plain_convert", bench_plain_convert, &s);
    benchmark::RegisterBenchmark("bch_decode", bench_decode, &s, false);
    benchmark::RegisterBenchmark("bch_decode_skinned", bench_decode, &s, true);
    // Each pair names two benchmarks registered above, and the strings must match those names
    // exactly.
    return kr_bench_main(argc, argv,
                         {{"bch_decode", "plain_convert"},
                          {"bch_decode", "memcpy"},
                          {"bch_decode_skinned", "plain_convert"}});
}
